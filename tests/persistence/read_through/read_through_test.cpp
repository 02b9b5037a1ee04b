// Lazy opening and read-through against a real shard-file backend in a
// temporary directory: whole and paged opens through the registry's hook,
// nodes read from the store on a memory miss, the bound on resident graphs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "ov/stream/residency.hpp"
#include "ov/util/file_key.hpp"
#include "ov/util/log.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/read_through/read_through.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ks = ov::kvs_store;
namespace reg = ov::core::registry;
namespace pr = ov::server::persistence;
using ov::core::Bytes;
using pr::KvsBackend;

namespace {

struct LogCapture {
  LogCapture() {
    ov::log::set_sink([this](ov::log::Level lvl, std::string_view target, std::string_view msg) {
      std::lock_guard l(mu);
      lines.push_back({lvl, std::string(target), std::string(msg)});
    });
  }
  ~LogCapture() { ov::log::set_sink([](ov::log::Level, std::string_view, std::string_view) {}); }
  std::vector<std::string> warnings() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& e : lines)
      if (e.level == ov::log::Level::Warn && e.target == pr::kReadThroughLogTarget) out.push_back(e.msg);
    return out;
  }
  struct Line {
    ov::log::Level level;
    std::string target, msg;
  };
  std::mutex mu;
  std::vector<Line> lines;
};

struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

std::string props(int i) { return std::string("\x81\xa1i") + static_cast<char>(i & 0x7f); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ReadThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ORVANE_ENCRYPTION_KEY");
    ::unsetenv("ORVANE_LAZY_OPEN_PAGE_SIZE");
    ::unsetenv("ORVANE_MAX_RESIDENT_GRAPHS");
    auto r = KvsBackend::open(dir_.string(), {}, 1024, 2);
    ASSERT_TRUE(r.ok()) << r.message();
    b_ = *r;
    pr::install_read_through(reg_, b_);
  }
  void TearDown() override {
    stop_writers();
    b_.reset();
  }
  void stop_writers() {
    if (b_ && !stopped_) b_->shutdown_shard_writers();
    stopped_ = true;
  }
  // Stores a graph of `nodes` nodes n0.. and a chain of `edges` edges, and
  // registers it in the registry without loading it.
  void store(const std::string& name, int nodes, int edges, std::string semantic = {}, bool catalogue = true) {
    ks::GraphDump d;
    d.graph = ov::util::sanitize_file_component(name);
    d.name = name;
    for (int i = 0; i < nodes; ++i) d.content.nodes.emplace_back("n" + std::to_string(i), props(i));
    for (int i = 0; i < edges; ++i)
      d.content.edges.emplace_back("n" + std::to_string(i), "n" + std::to_string((i + 1) % nodes), "\x80");
    d.content.semantic = std::move(semantic);
    auto r = b_->checkpoint_dumps({d});
    ASSERT_TRUE(r.ok()) << r.message();
    if (catalogue) reg_.register_catalog_entry(name, reg::GraphType::Global, std::nullopt);
  }
  pr::WithRegistryWrite with_write() {
    return [this](const std::function<void(reg::GraphRegistry&)>& fn) {
      std::lock_guard l(mu_);
      fn(reg_);
    };
  }
  std::shared_ptr<ov::core::DoxalGraph> resident(const std::string& name) {
    const auto* e = reg_.get_graph_entry(name);
    return e ? e->graph : nullptr;
  }
  bool is_resident(const std::string& name) { return resident(name) != nullptr; }
  static std::shared_ptr<ov::core::ReadThroughSource> source_of(ov::core::DoxalGraph& g) {
    return g.read_through_source();
  }

  ov::util::testing::TempDir tmp_{"read-through"};
  const fs::path dir_ = tmp_.path;
  std::shared_ptr<KvsBackend> b_;
  bool stopped_ = false;
  reg::GraphRegistry reg_;
  std::mutex mu_;
  ov::stream::GraphResidency residency_;
};

}  // namespace

TEST(ReadThroughSettings, UnsignedOrZero) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 0}, {"", 0},     {"abc", 0},  {"-5", 0},     {"+", 0},   {"99999999999999999999", 0},
      {"2x", 0},    {" 200 ", 200}, {"+200", 200}, {"\t7\n", 7}, {"0", 0}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, want] : cases) {
    EnvVar a("ORVANE_LAZY_OPEN_PAGE_SIZE", text);
    EnvVar b("ORVANE_MAX_RESIDENT_GRAPHS", text);
    EXPECT_EQ(pr::lazy_open_page_size(), want) << (text ? text : "<unset>");
    EXPECT_EQ(pr::max_resident_graphs(), want) << (text ? text : "<unset>");
  }
}

TEST_F(ReadThroughTest, WholeOpenLoadsStoredGraphUnderItsFileKey) {
  const std::string name = "team/\xc3\xbc x";  // stored under "team___x"
  store(name, 3, 2, "semantic-bytes");
  ASSERT_FALSE(is_resident(name));

  auto hook = pr::make_lazy_open_hook(b_);
  auto d = hook->materialize(name);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nodes.size(), 3u);
  EXPECT_EQ(d->nodes[1], (std::pair<std::string, Bytes>{"n1", bytes(props(1))}));
  EXPECT_EQ(d->edges.size(), 2u);
  EXPECT_EQ(d->semantic_store, bytes("semantic-bytes"));

  auto r = pr::open_catalogued_graph(reg_, residency_, name, true);
  ASSERT_TRUE(r.resident);
  EXPECT_FALSE(r.next);
  auto g = resident(name);
  ASSERT_EQ(g, r.graph);
  EXPECT_EQ(g->list_nodes().size(), 3u);
  EXPECT_EQ(g->list_edges().size(), 2u);
  EXPECT_TRUE(residency_.has_last_use(name));

  // Wholly in memory: no read-through source, so the store takes the
  // graph's whole-graph writes as complete (removals included).
  EXPECT_EQ(source_of(*g), nullptr);
  auto src = (*pr::make_read_through_factory(b_))(name);
  auto* rt = dynamic_cast<pr::BackendReadThrough*>(src.get());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->graph_fname(), "team___x");
  EXPECT_EQ(rt->debug_string(), "BackendReadThrough { graph_fname: \"team___x\" }");

  // Opening again is a no-op on the resident graph.
  auto again = pr::open_catalogued_graph(reg_, residency_, name, true);
  EXPECT_EQ(again.graph, g);
  EXPECT_FALSE(pr::open_catalogued_graph(reg_, residency_, "never-registered", true).resident);
}

TEST_F(ReadThroughTest, PagedOpenServesFirstPageThenLoadsTheRest) {
  store("paged", 5, 4);
  EnvVar page("ORVANE_LAZY_OPEN_PAGE_SIZE", " +2 ");
  auto r = pr::open_catalogued_graph(reg_, residency_, "paged", true);
  ASSERT_TRUE(r.resident);
  ASSERT_TRUE(r.next);
  EXPECT_EQ(r.page_size, 2u);
  EXPECT_EQ(r.graph->list_nodes().size() + r.graph->list_edges().size(), 2u);

  EXPECT_NE(source_of(*r.graph), nullptr) << "partial while paging in";

  auto pages = pr::load_remaining_pages(with_write(), "paged", r.graph, *r.next, r.page_size);
  EXPECT_GE(pages, 3u);
  EXPECT_EQ(source_of(*r.graph), nullptr) << "whole once the last page is in";
  std::set<std::string> ids;
  for (auto& [id, p] : r.graph->list_nodes()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_EQ(r.graph->list_edges().size(), 4u);  // no page applied twice

  // A graph that fits one page needs no background loading.
  store("tiny", 1, 0);
  auto t = pr::open_catalogued_graph(reg_, residency_, "tiny", true);
  EXPECT_TRUE(t.resident);
  EXPECT_FALSE(t.next);
  EXPECT_EQ(t.graph->list_nodes().size(), 1u);
  EXPECT_EQ(source_of(*t.graph), nullptr);

  // Nodes taken out of memory while paging in keep the graph partial.
  auto again = pr::open_catalogued_graph(reg_, residency_, "paged", true);
  ASSERT_TRUE(again.resident);
  EXPECT_EQ(again.graph, r.graph);
  reg_.unload_graph("paged");
  auto reopened = pr::open_catalogued_graph(reg_, residency_, "paged", true);
  ASSERT_TRUE(reopened.next);
  auto first_source = source_of(*reopened.graph);
  pr::ensure_read_through(*reopened.graph, "paged", b_);
  EXPECT_EQ(source_of(*reopened.graph), first_source);
  pr::load_remaining_pages(with_write(), "paged", reopened.graph, *reopened.next, reopened.page_size);
  EXPECT_EQ(source_of(*reopened.graph), first_source);
}

TEST_F(ReadThroughTest, PageLoaderStopsWhenItsGraphIsGoneOrOpenedAnew) {
  store("g", 4, 3);
  EnvVar page("ORVANE_LAZY_OPEN_PAGE_SIZE", "1");
  auto first = pr::open_catalogued_graph(reg_, residency_, "g", true);
  ASSERT_TRUE(first.next);

  // Evicted before the loader ran: nothing more is loaded into the old graph.
  ASSERT_TRUE(reg_.unload_graph("g"));
  EXPECT_EQ(pr::load_remaining_pages(with_write(), "g", first.graph, *first.next, 1), 0u);
  EXPECT_EQ(first.graph->list_nodes().size(), 1u);

  // Opened again: the old loader must not feed the new graph.
  auto second = pr::open_catalogued_graph(reg_, residency_, "g", true);
  ASSERT_TRUE(second.next);
  ASSERT_NE(second.graph, first.graph);
  EXPECT_EQ(pr::load_remaining_pages(with_write(), "g", first.graph, *first.next, 1), 0u);
  EXPECT_EQ(second.graph->list_nodes().size(), 1u);
  pr::load_remaining_pages(with_write(), "g", second.graph, *second.next, 1);
  EXPECT_EQ(second.graph->list_nodes().size(), 4u);
  EXPECT_EQ(second.graph->list_edges().size(), 3u);
}

TEST_F(ReadThroughTest, MissingNodesAreReadFromTheStore) {
  store("rt", 2, 0, {}, false);
  ASSERT_TRUE(reg_.create_graph("rt", reg::GraphType::Global, std::nullopt).ok());  // resident, empty
  auto g = resident("rt");
  ASSERT_TRUE(g);
  EXPECT_EQ(source_of(*g), nullptr);
  pr::ensure_read_through(*g, "rt", b_);  // as before nodes leave memory
  ASSERT_NE(source_of(*g), nullptr);
  EXPECT_TRUE(g->list_nodes().empty());
  EXPECT_EQ(g->get_node_properties("n1"), bytes(props(1)));
  EXPECT_EQ(g->get_node_properties("absent"), std::nullopt);

  // A node committed after the graph opened is read through as well.
  ks::GraphDump late;
  late.graph = late.name = "rt";
  late.content.nodes = {{"late", "\x80"}};
  late.complete = false;  // adds to the stored graph
  ASSERT_TRUE(b_->checkpoint_dumps({late}).ok());
  EXPECT_EQ(g->get_node_properties("late"), bytes("\x80"));

  LogCapture logs;
  stop_writers();
  EXPECT_EQ(g->get_node_properties("n0"), std::nullopt);
  auto w = logs.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "read-through miss for node 'n0' in graph 'rt': kvs writer thread is gone");
  auto direct = b_->read_node("rt", "n0");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.message(), "kvs writer thread is gone");
}

TEST_F(ReadThroughTest, UnstoredGraphOpensEmptyAndWriterLossIsOnlyLogged) {
  LogCapture logs;
  reg_.register_catalog_entry("only in catalogue", reg::GraphType::Team, std::nullopt);
  auto r = pr::open_catalogued_graph(reg_, residency_, "only in catalogue", true);
  ASSERT_TRUE(r.resident);
  EXPECT_TRUE(r.graph->list_nodes().empty());
  EXPECT_TRUE(logs.warnings().empty());  // no stored rows is not an error
  EXPECT_EQ(source_of(*r.graph), nullptr);

  store("w/1", 2, 1);
  store("w/2", 2, 1);
  stop_writers();
  auto whole = pr::open_catalogued_graph(reg_, residency_, "w/1", true);
  ASSERT_TRUE(whole.resident);
  EXPECT_TRUE(whole.graph->list_nodes().empty());
  {
    EnvVar page("ORVANE_LAZY_OPEN_PAGE_SIZE", "1");
    auto paged = pr::open_catalogued_graph(reg_, residency_, "w/2", true);
    ASSERT_TRUE(paged.resident);
    EXPECT_FALSE(paged.next);
    EXPECT_TRUE(paged.graph->list_nodes().empty());
    EXPECT_NE(source_of(*paged.graph), nullptr) << "a failed open may hide stored data";
  }
  EXPECT_NE(source_of(*whole.graph), nullptr) << "a failed open may hide stored data";
  EXPECT_EQ(logs.warnings(),
            (std::vector<std::string>{"lazy-open materialize failed for graph 'w/1': kvs writer thread is gone",
                                      "paged lazy-open materialize_page failed for graph 'w/2': kvs writer thread is gone"}));
}

TEST_F(ReadThroughTest, ResidentBoundEvictsLeastRecentlyUsedAndKeepsData) {
  std::int64_t tick = 0;
  ov::stream::GraphResidency residency(
      [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++tick)); });
  for (auto n : {"a", "b", "c"}) store(n, 3, 2);

  EnvVar bound("ORVANE_MAX_RESIDENT_GRAPHS", "3");
  ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency, "a", true).resident);
  ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency, "b", true).resident);
  residency.touch_graph("a");  // b is now the least recently used
  ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency, "c", true).resident);
  EXPECT_TRUE(is_resident("a"));
  EXPECT_FALSE(is_resident("b"));
  EXPECT_TRUE(is_resident("c"));
  EXPECT_TRUE(is_resident(reg::kCommonsGraph));
  EXPECT_TRUE(reg_.is_known_graph("b"));
  EXPECT_FALSE(residency.has_last_use("b"));

  // Back on next access, with everything it stored; a (older than c) goes.
  auto b = pr::open_catalogued_graph(reg_, residency, "b", true);
  ASSERT_TRUE(b.resident);
  EXPECT_EQ(b.graph->list_nodes().size(), 3u);
  EXPECT_EQ(b.graph->list_edges().size(), 2u);
  EXPECT_FALSE(is_resident("a"));
  EXPECT_EQ(reg_.collect_graph_entries().size(), 3u);
}

TEST_F(ReadThroughTest, ResidentBoundDropsNothingUnlessWritesAreDurable) {
  for (auto n : {"a", "b", "c"}) store(n, 1, 0);
  {
    // No bound: everything stays.
    for (auto n : {"a", "b"}) ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency_, n, true).resident);
    EnvVar bound("ORVANE_MAX_RESIDENT_GRAPHS", "0");
    ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency_, "c", true).resident);
    EXPECT_EQ(reg_.collect_graph_entries().size(), 4u);
  }
  // Not authoritative: memory may hold writes the store lacks, so a bound
  // of 1 still evicts nothing.
  ASSERT_TRUE(resident("a")->add_node("unsaved", bytes("\x80")).ok());
  reg_.register_catalog_entry("d", reg::GraphType::Global, std::nullopt);
  EnvVar bound("ORVANE_MAX_RESIDENT_GRAPHS", "1");
  ASSERT_TRUE(pr::open_catalogued_graph(reg_, residency_, "d", false).resident);
  EXPECT_EQ(reg_.collect_graph_entries().size(), 5u);
  EXPECT_TRUE(resident("a")->get_node_properties("unsaved"));
}
