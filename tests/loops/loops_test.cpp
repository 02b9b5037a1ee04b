// Background-loop ticks over a small registry and a scripted backend: what
// each loop may drop from memory, and when.
#include "ov/stream/metrics.hpp"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <set>

#include "ov/core/graph.hpp"
#include "ov/core/registry/registry.hpp"
#include "ov/stream/residency.hpp"
#include "server/loops/loops.hpp"
#include "server/loops/warmup.hpp"
#include "ov/core/semantic_store.hpp"
#include <unistd.h>
#include <filesystem>
#include "server/state/graph_ops.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::server;
using ov::core::DoxalGraph;

namespace {
// Stores nothing by itself: the test says which nodes read back as stored
// and whether checkpoints succeed.
class ScriptedBackend : public persistence::PersistenceBackend {
 public:
  std::set<std::string> stored;  // "graphkey/node"
  bool checkpoint_ok = true;
  int checkpoints = 0;
  bool stopped = false;

  ov::Result<uint64_t> load_all_graphs(const StateHandle&) override { return uint64_t{0}; }
  ov::Result<uint64_t> load_graph_catalog(const StateHandle&) override { return uint64_t{0}; }
  ov::Result<uint64_t> checkpoint(const StateHandle&) override {
    ++checkpoints;
    if (!checkpoint_ok) return ov::Error("disk full");
    return uint64_t{1};
  }
  void record(std::string_view, const persistence::Method&) override {}
  ov::Status record_durable(std::string_view, const persistence::Method&) override { return {}; }
  ov::Status register_graph(std::string_view, std::string_view, persistence::GraphType) override { return {}; }
  ov::Status purge_graph(std::string_view) override { return {}; }
  ov::Result<std::optional<std::string>> read_node_async(std::string_view g, std::string_view n) override {
    return read_node(g, n);
  }
  ov::Result<std::optional<std::string>> read_node(std::string_view g, std::string_view n) override {
    if (stored.count(std::string(g) + "/" + std::string(n))) return std::optional<std::string>("x");
    return std::optional<std::string>();
  }
  ov::Result<std::optional<persistence::GraphContent>> read_graph_dump(std::string_view) override {
    return std::optional<persistence::GraphContent>();
  }
  ov::Result<std::optional<persistence::GraphPage>> read_graph_dump_page(std::string_view,
                                                                          const std::optional<persistence::PageCursor>&,
                                                                          uint64_t) override {
    return std::optional<persistence::GraphPage>();
  }
  ov::Status commit_crossmodal(std::string_view, const std::vector<const persistence::Method*>&,
                               const std::vector<persistence::CrossmodalEmbedding>&,
                               const std::vector<persistence::CrossmodalBlobRef>&,
                               const std::vector<persistence::CrossmodalMeasurement>&) override {
    return {};
  }
  void shutdown_shard_writers() override { stopped = true; }
  persistence::KvsBackend* as_kvs() override { return nullptr; }
};

// The core registry (which starts with "__commons__") as the loops see it.
class CoreRegistryView : public GraphRegistryView {
 public:
  ov::core::registry::GraphRegistry reg;
  std::vector<GraphEntryRef> collect_graph_entries() const override {
    std::vector<GraphEntryRef> out;
    for (const auto* e : reg.collect_graph_entries()) out.push_back({e->name, e->graph});
    return out;
  }
};

struct Fixture {
  std::shared_ptr<CoreRegistryView> registry = std::make_shared<CoreRegistryView>();
  std::shared_ptr<DoxalGraph> add(const std::string& name, int nodes) {
    auto& reg = registry->reg;
    if (!reg.is_known_graph(name)) {
      EXPECT_TRUE(reg.create_graph(name, ov::core::registry::GraphType::Global, std::nullopt).ok());
    }
    auto g = reg.get_graph_entry(name)->graph;
    for (int i = 0; i < nodes; ++i) EXPECT_TRUE(g->add_node("n" + std::to_string(i), {0x80}).ok());
    return g;
  }
  std::shared_ptr<ScriptedBackend> backend;
  StateHandle state;
  Fixture(bool with_backend, bool authoritative) {
    ServerState s;
    s.registry = registry;
    if (with_backend) {
      backend = std::make_shared<ScriptedBackend>();
      s.backend = backend;
    }
    s.authoritative = authoritative;
    s.residency = std::make_shared<ov::stream::GraphResidency>();
    state = make_state_handle(std::move(s));
  }
};
}  // namespace

TEST(GraphOps, EvictionOrderAndEstimate) {
  auto g = DoxalGraph::create();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g->add_node("n" + std::to_string(i), {1, 2}).ok());
  EXPECT_EQ(estimated_memory_bytes(*g), 5u * (2 + 2 + 64));
  EXPECT_TRUE(lru_eviction_candidates(*g, 5).empty());
  EXPECT_EQ(lru_eviction_candidates(*g, 3), (std::vector<std::string>{"n0", "n1"}));
  EXPECT_EQ(lru_eviction_candidates(*g, 0).size(), 5u);
  EXPECT_EQ(evict_lru_nodes(*g, 3), 2u);
  EXPECT_EQ(g->node_count(), 3u);
  EXPECT_FALSE(g->has_node("n0"));
  EXPECT_EQ(hibernate_graph(*g), 3u);
  EXPECT_EQ(hibernate_graph(*g), 0u);
}

TEST(MemcapTick, DropsOnlyWhatIsStored) {
  {  // no backend, not authoritative: nothing durable, nothing dropped
    Fixture f(false, false);
    auto g = f.add("a", 120);
    auto out = memcap_tick(f.state, 100);
    EXPECT_EQ(out.evicted, 0u);
    EXPECT_EQ(out.kept, 20u);
    EXPECT_EQ(g->node_count(), 120u);
  }
  {  // not authoritative, a store that cannot read dropped nodes back: the
     // next checkpoint would delete them from disk too, so nothing is dropped
    Fixture f(true, false);
    auto g = f.add("a", 120);
    auto out = memcap_tick(f.state, 100);
    EXPECT_EQ(out.evicted, 0u);
    EXPECT_EQ(out.kept, 20u);
    EXPECT_EQ(g->node_count(), 120u);
  }
  {  // authoritative: only nodes whose record reads back
    Fixture f(true, true);
    auto g = f.add("t:a b", 120);
    for (int i = 5; i < 20; ++i) f.backend->stored.insert("t_a_b/n" + std::to_string(i));
    auto out = memcap_tick(f.state, 100);
    EXPECT_EQ(out.evicted, 15u);
    EXPECT_EQ(out.kept, 5u);
    EXPECT_EQ(g->node_count(), 105u);
    EXPECT_EQ(f.backend->checkpoints, 0);
  }
  {  // authoritative without backend: nothing
    Fixture f(false, true);
    auto g = f.add("a", 120);
    EXPECT_EQ(memcap_tick(f.state, 100).evicted, 0u);
    EXPECT_EQ(g->node_count(), 120u);
  }
}

TEST(BudgetTick, TenantsAndCommons) {
  EXPECT_EQ(tenant_of("acme:a"), "acme");
  EXPECT_EQ(tenant_of("beta"), "beta");
  EXPECT_EQ(tenant_of(":x"), "");
  {  // within budget: nothing happens
    Fixture f(true, false);
    auto g = f.add("acme:a", 10);
    auto out = budget_tick(f.state, {1'000'000, 1'000'000, 15});
    EXPECT_EQ(out.evicted + out.hibernated, 0u);
    EXPECT_EQ(g->node_count(), 10u);
  }
  {  // over budget, authoritative: smallest graph first, only stored nodes, commons kept
    Fixture f(true, true);
    auto commons = f.add("__commons__", 1);
    auto big = f.add("acme:big", 20);
    auto small = f.add("acme:small", 5);
    for (int i = 0; i < 5; ++i) f.backend->stored.insert("acme_small/n" + std::to_string(i));
    // Two tenants ("__commons__" and "acme"); acme must shed the small graph only.
    uint64_t budget = estimated_memory_bytes(*big) + 10;
    auto out = budget_tick(f.state, {2 * budget, budget, 15});
    EXPECT_EQ(out.evicted, 5u);
    EXPECT_EQ(small->node_count(), 0u);
    EXPECT_EQ(big->node_count(), 20u);
    EXPECT_EQ(commons->node_count(), 1u);
  }
  {  // over budget, not authoritative, a store that cannot read nodes back: kept
    Fixture f(true, false);
    auto small = f.add("acme:small", 5);
    auto out = budget_tick(f.state, {1, 1, 15});
    EXPECT_EQ(out.evicted + out.hibernated, 0u);
    EXPECT_EQ(small->node_count(), 5u);
  }
  {  // over budget without any backend: nothing is dropped
    Fixture f(false, false);
    auto g = f.add("acme:a", 50);
    auto out = budget_tick(f.state, {1, 1, 15});
    EXPECT_EQ(out.evicted + out.hibernated, 0u);
    EXPECT_EQ(g->node_count(), 50u);
  }
}

TEST(ColdOffloadTick, OnlyIdleDurableGraphs) {
  // Authoritative with a store offloads; without one, nothing leaves memory.
  for (bool with_backend : {false, true}) {
    Fixture f(with_backend, true);
    auto a = f.add("a", 3);
    auto commons = f.add("__commons__", 3);
    auto fresh = f.add("never-touched", 3);
    auto residency = f.state->read([](const ServerState& s) { return s.residency; });
    residency->touch_graph("a");
    residency->touch_graph("__commons__");
    uint64_t n = cold_offload_tick(f.state, std::chrono::nanoseconds(0));
    EXPECT_EQ(n, with_backend ? 1u : 0u);
    EXPECT_EQ(a->node_count(), with_backend ? 0u : 3u);
    EXPECT_EQ(commons->node_count(), 3u);
    EXPECT_EQ(fresh->node_count(), 3u);
    EXPECT_EQ(residency->is_graph_offloaded("a"), with_backend);
    // An offloaded graph is not emptied again until touched.
    EXPECT_EQ(cold_offload_tick(f.state, std::chrono::nanoseconds(0)), 0u);
  }
}

TEST(DecayTick, EmptyRegistryStillReports) {
  Fixture f(false, false);
  auto t = decay_tick(f.state, 1000, 604800.0, 0.0, false);
  EXPECT_EQ(t.nodes_decayed + t.edges_decayed + t.nodes_pruned + t.edges_pruned, 0u);
  ServerState none;
  auto t2 = decay_tick(make_state_handle(std::move(none)), 1000, 1.0, 0.0, false);  // no registry wired
  EXPECT_EQ(t2.nodes_decayed, 0u);
}

TEST(IntervalLoop, FirstTickDoesNoWorkAndOverdueTicksCatchUp) {
  boost::asio::io_context io;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto t0 = std::chrono::steady_clock::now();
  const auto period = std::chrono::milliseconds(50);
  boost::asio::co_spawn(io,
                        interval_loop(
                            "test_loop", period,
                            [&]() -> boost::asio::awaitable<void> {
                              starts.push_back(std::chrono::steady_clock::now());
                              // The first working tick overruns two periods.
                              if (starts.size() == 1) std::this_thread::sleep_for(period * 2 + period / 2);
                              co_return;
                            },
                            4),
                        boost::asio::detached);
  io.run();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_GE(starts[0] - t0, period);  // nothing ran at start
  // Ticks 2 and 3 were overdue and ran back to back; tick 4 is on schedule
  // again at start + 4 periods.
  EXPECT_LT(starts[2] - starts[1], period * 4 / 5);
  EXPECT_GE(starts[3] - t0, period * 4);
}

TEST(ServerStateParts, PermitsAndAdmission) {
  ServerState s;
  s.inflight = std::make_shared<PermitPool>(2);
  s.read_lane = std::make_shared<PermitPool>(1);
  s.graph_inflight = std::make_shared<GraphPermitMap>();
  s.per_graph_limit = 1;
  auto w1 = try_admit(s, "g", true);
  ASSERT_TRUE(w1);
  EXPECT_FALSE(try_admit(s, "g", true));  // per-graph limit reached; writes get no lane
  EXPECT_EQ(s.inflight->available(), 1u);  // the refused write gave its global permit back
  const auto lane_before = ov::stream::read_reserved_admitted_total_metric().value();
  auto r1 = try_admit(s, "g", false);     // a read takes the reserved lane
  ASSERT_TRUE(r1);
  EXPECT_EQ(ov::stream::read_reserved_admitted_total_metric().value(), lane_before + 1);
  EXPECT_FALSE(try_admit(s, "g", false));
  auto w2 = try_admit(s, "h", true);
  ASSERT_TRUE(w2);
  EXPECT_EQ(s.inflight->available(), 0u);
  w1.reset();
  r1.reset();
  EXPECT_EQ(s.inflight->available(), 1u);
  EXPECT_EQ(s.read_lane->available(), 1u);
  EXPECT_TRUE(try_admit(s, "g", true));
  EXPECT_EQ(PermitPool(UINT64_MAX).available(), kMaxPermits);
}

TEST(ServerStateParts, WriteGateDrainsBeforeClosing) {
  WriteGate gate;
  auto t = gate.try_enter();
  ASSERT_TRUE(t);
  std::atomic<bool> drained{false};
  std::thread closer([&] {
    gate.close_and_drain();
    drained = true;
  });
  while (!gate.closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.try_enter());  // no new write once closing began
  EXPECT_FALSE(drained.load());
  t.reset();
  closer.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(gate.inside(), 0u);
}

TEST(ServerStateParts, FileSafeNames) {
  EXPECT_EQ(persistence::sanitize_file_component("a/b c"), "a_b_c");
  EXPECT_EQ(persistence::sanitize_file_component("Ok-1.2_x"), "Ok-1.2_x");
  EXPECT_EQ(persistence::sanitize_file_component("caf\xc3\xa9:\xe2\x82\xac"), "caf___");
}

TEST(SemanticWarmup, BuildsPersistsThenReopens) {
  namespace fs = std::filesystem;
  ov::util::testing::TempDir tmp("ov-warmup");
  const fs::path& dir = tmp.path;
  auto g = DoxalGraph::create();
  {
    auto lock = g->embeddings_for_write();
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (int i = 0; i < 4096; ++i)
      rows.push_back({"n" + std::to_string(i), {float(i % 17), float(i % 5), float(i % 3), 1.0f}});
    lock.value = ov::core::semantic_store_new(std::move(rows));
  }
  auto small = DoxalGraph::create();  // below the threshold: untouched
  std::vector<GraphEntryRef> graphs = {{"big graph", g}, {"small", small}};
  EXPECT_EQ(semantic_index_warmup_job(graphs, dir.string()), 1u);
  EXPECT_TRUE(fs::exists(dir / "big_graph.annidx"));
  EXPECT_EQ(semantic_index_warmup_job(graphs, dir.string()), 1u);  // reopened from disk this time
  EXPECT_EQ(semantic_index_warmup_job(graphs, std::nullopt), 1u);
}
