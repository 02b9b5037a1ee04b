#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "ov/core/graph.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::doxal;
using doxal_test::Graph;
using Ids = std::set<std::string>;

namespace {
// m1 depends on x; m2 depends on m1.
GraphTmsIndex chain_index() {
  Graph g;
  g.node("m1", R"({"invalidation_deps":["x"]})").node("m2", R"({"invalidation_deps":["m1"]})");
  GraphTmsIndex idx;
  idx.register_from_provenance(g.view, "m1");
  idx.register_from_provenance(g.view, "m2");
  return idx;
}
}  // namespace

TEST(DoxalInvalidation, RegisterFromProvenance) {
  Graph g;
  g.node("n", R"({"invalidation_deps":["a","b",7]})").node("c").node("act1").node("act2");
  g.edge("n", "c", "derived_from").edge("n", "act1", "GENERATED_BY").edge("n", "act2", "GENERATED_BY");
  g.edge("n", "zz", "DERIVED_FROMX");
  GraphTmsIndex idx;
  const Materialization& m = idx.register_from_provenance(g.view, "n");
  EXPECT_EQ(m.depends_on, (Ids{"a", "act1", "act2", "b", "c"}));
  ASSERT_TRUE(m.generating_activity);
  EXPECT_TRUE(*m.generating_activity == "act1" || *m.generating_activity == "act2");
  EXPECT_EQ(m.status, MaterializationStatus::Fresh);
  for (const char* d : {"a", "b", "c"}) EXPECT_EQ(idx.dependents.at(d), Ids{"n"});

  Graph bare;
  bare.node("lonely");
  const Materialization& l = idx.register_from_provenance(bare.view, "lonely");
  EXPECT_TRUE(l.depends_on.empty());
  EXPECT_FALSE(l.generating_activity);
  EXPECT_FALSE(idx.register_node_provenance(bare.view, "other"));
  EXPECT_FALSE(idx.status_of("other"));

  // Re-registration after "a" was dropped: back-reference gone, entry kept, Fresh again.
  idx.on_change({ChangeKind::Removed, "n"});
  EXPECT_EQ(idx.status_of("n"), MaterializationStatus::Retracted);
  Graph g2;
  g2.node("n", R"({"invalidation_deps":["b"]})");
  idx.register_from_provenance(g2.view, "n");
  EXPECT_TRUE(idx.dependents.at("a").empty());
  EXPECT_EQ(idx.status_of("n"), MaterializationStatus::Fresh);
}

TEST(DoxalInvalidation, OnChange) {
  GraphTmsIndex idx = chain_index();
  EXPECT_EQ(idx.on_change({ChangeKind::Updated, "x"}), (Ids{"m1", "m2"}));
  EXPECT_EQ(idx.stale_ids(), (Ids{"m1", "m2"}));
  EXPECT_TRUE(idx.on_change({ChangeKind::Updated, "x"}).empty());
  EXPECT_EQ(idx.on_change({ChangeKind::Removed, "m1"}), Ids{"m1"});
  EXPECT_EQ(idx.status_of("m1"), MaterializationStatus::Retracted);
  EXPECT_EQ(idx.status_of("m2"), MaterializationStatus::Stale);
  EXPECT_TRUE(idx.on_change({ChangeKind::Updated, "x"}).empty());
  EXPECT_EQ(idx.status_of("m1"), MaterializationStatus::Retracted);
  EXPECT_TRUE(idx.on_change({ChangeKind::Updated, "nobody"}).empty());

  // Updated on a fresh materialization itself stales it.
  GraphTmsIndex fresh = chain_index();
  EXPECT_EQ(fresh.on_change({ChangeKind::Updated, "m1"}), (Ids{"m1", "m2"}));

  // Cycle m1 <-> m2.
  Graph c;
  c.node("m1", R"({"invalidation_deps":["m2"]})").node("m2", R"({"invalidation_deps":["m1"]})");
  GraphTmsIndex cyc;
  cyc.register_from_provenance(c.view, "m1");
  cyc.register_from_provenance(c.view, "m2");
  EXPECT_EQ(cyc.transitive_dependents("m1"), (Ids{"m1", "m2"}));
  EXPECT_EQ(cyc.on_change({ChangeKind::Updated, "m1"}), (Ids{"m1", "m2"}));

  // Edge ids as dependencies.
  Graph e;
  e.node("d", R"({"invalidation_deps":["a->b"]})");
  GraphTmsIndex ei;
  ei.register_from_provenance(e.view, "d");
  EXPECT_EQ(ei.on_change({ChangeKind::Removed, "a->b"}), Ids{"d"});
}

TEST(DoxalInvalidation, GraphsAreIsolated) {
  Graph g;
  g.node("m", R"({"invalidation_deps":["x"]})");
  TruthMaintenanceHook hook(std::nullopt);
  hook.register_materialization("g1", g.view, "m");
  hook.register_materialization("g2", g.view, "m");
  EXPECT_EQ(hook.stale_dependents("g1", {ChangeKind::Updated, "x"}), Ids{"m"});
  EXPECT_EQ(hook.materialization_status("g1", "m"), MaterializationStatus::Stale);
  EXPECT_EQ(hook.materialization_status("g2", "m"), MaterializationStatus::Fresh);
  EXPECT_TRUE(hook.stale_materializations("g2").empty());
  EXPECT_TRUE(hook.stale_dependents("g3", {ChangeKind::Updated, "x"}).empty());
  EXPECT_FALSE(hook.materialization_status("g3", "m"));
}

// The index file as the hook has always written it: a map of graph names
// to {"materializations", "dependents"}, keys and sets in byte order.
TEST(DoxalInvalidation, PersistedFormGoldenBytes) {
  auto mat = [](std::string id, std::set<std::string> deps, std::optional<std::string> act,
                MaterializationStatus st) { return Materialization{id, std::move(deps), std::move(act), st}; };
  TruthMaintenance empty;
  TruthMaintenance one;
  one.graphs["g"].materializations["mat"] = mat("mat", {"doc"}, std::nullopt, MaterializationStatus::Fresh);
  one.graphs["g"].dependents["doc"] = {"mat"};
  TruthMaintenance order;
  auto& o = order.graphs["team:b"];
  for (const char* id : {"a", "B", "ab"}) o.materializations[id] = mat(id, {}, std::nullopt, MaterializationStatus::Stale);
  o.materializations["r"] = mat("r", {"x", "act"}, "act", MaterializationStatus::Retracted);
  o.dependents["x"] = {"r"};
  o.dependents["act"] = {"r"};
  order.graphs["A"] = {};
  struct Golden {
    const TruthMaintenance* tms;
    const char* hex;
  } const golden[] = {
      {&empty, "80"},
      {&one,
       "81a16782b06d6174657269616c697a6174696f6e7381a36d6174"
       "84a26964a36d6174aa646570656e64735f6f6e91a3646f63b367656e65726174696e675f6163746976697479c0a6737461747573a5"
       "4672657368aa646570656e64656e747381a3646f6391a36d6174"},
      {&order,
       "82a14182b06d6174657269616c697a6174696f6e7380aa646570656e64656e747380a67465616d3a6282b06d6174657269616c69"
       "7a6174696f6e7384a14284a26964a142aa646570656e64735f6f6e90b367656e65726174696e675f6163746976697479c0a67374"
       "61747573a55374616c65a16184a26964a161aa646570656e64735f6f6e90b367656e65726174696e675f6163746976697479c0a6"
       "737461747573a55374616c65a2616284a26964a26162aa646570656e64735f6f6e90b367656e65726174696e675f616374697669"
       "7479c0a6737461747573a55374616c65a17284a26964a172aa646570656e64735f6f6e92a3616374a178b367656e65726174696e"
       "675f6163746976697479a3616374a6737461747573a9526574726163746564aa646570656e64656e747382a361637491a172a178"
       "91a172"},
  };
  for (const auto& g : golden) {
    auto bytes = encode_tms_index(*g.tms);
    EXPECT_EQ(ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), g.hex);
    auto back = decode_tms_index(ov::codec::ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, *g.tms);
  }
}

TEST(DoxalInvalidation, PersistedForm) {
  TruthMaintenance tms;
  tms.graphs["g"] = chain_index();
  tms.graphs["g"].on_change({ChangeKind::Updated, "x"});
  Graph act;
  act.node("p").edge("p", "run", "GENERATED_BY");
  tms.graphs["h"].register_from_provenance(act.view, "p");

  auto bytes = encode_tms_index(tms);
  auto back = decode_tms_index(ov::codec::ByteView(bytes.data(), bytes.size()));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, tms);

  auto v = ov::core::decode_value(ov::core::view_of(bytes));
  const auto* rec = v->find("g")->find("materializations")->find("m1");
  EXPECT_EQ(rec->find("status")->as_string(), "Stale");
  EXPECT_TRUE(rec->find("generating_activity")->is_null());

  // Records given as arrays of their fields.
  auto arr = doxal_test::mp(
      R"({"g":{"materializations":{"m":["m",["x"],null,"Retracted"]},"dependents":{"x":["m"]}}})");
  auto a = decode_tms_index(ov::codec::ByteView(arr.data(), arr.size()));
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->graphs.at("g").status_of("m"), MaterializationStatus::Retracted);

  for (const char* bad : {R"([1])", R"({"g":{"materializations":{"m":{"id":"m"}},"dependents":{}}})",
                          R"({"g":{"materializations":{},"dependents":{"x":[1]}}})",
                          R"({"g":{"materializations":{"m":["m",[],null,"Bogus"]},"dependents":{}}})"}) {
    auto b = doxal_test::mp(bad);
    EXPECT_FALSE(decode_tms_index(ov::codec::ByteView(b.data(), b.size())).ok()) << bad;
  }
  ov::codec::Bytes trunc(bytes.begin(), bytes.begin() + bytes.size() / 2);
  EXPECT_FALSE(decode_tms_index(ov::codec::ByteView(trunc.data(), trunc.size())).ok());
}

TEST(DoxalInvalidation, HookSavesAndReloads) {
  ov::util::testing::TempDir tmp("ov-doxal-tms");
  const auto& dir = tmp.path;
  const auto path = dir / "sub" / "tms_index.msgpack";
  Graph g;
  g.node("m", R"({"invalidation_deps":["x"]})");
  {
    TruthMaintenanceHook hook(path);
    EXPECT_TRUE(hook.register_node_provenance("g", g.view, "m"));
    hook.stale_dependents("g", {ChangeKind::Updated, "x"});
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "tms_index.msgpack.tmp"));
  {
    TruthMaintenanceHook hook(path);
    EXPECT_EQ(hook.materialization_status("g", "m"), MaterializationStatus::Stale);
  }
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "garbage";
  }
  TruthMaintenanceHook empty(path);
  EXPECT_TRUE(empty.snapshot().graphs.empty());
}

// A process killed right after a save, and maybe in the middle of the next
// one, leaves an index that reads back whole: every registration it
// reported saved is there, in order, and nothing is torn.
TEST(DoxalInvalidation, IndexSurvivesKillAfterSave) {
  ov::util::testing::TempDir tmp("ov-doxal-tms-kill");
  const auto path = tmp.path / "tms_index.msgpack";
  constexpr int kNodes = 400;
  constexpr int kSeenBeforeKill = 20;
  Graph g;
  for (int i = 0; i < kNodes; ++i) g.node("m" + std::to_string(i), R"({"invalidation_deps":["x"]})");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    TruthMaintenanceHook hook(path);
    for (int i = 0; i < kNodes; ++i) {
      hook.register_node_provenance("g", g.view, "m" + std::to_string(i));
      const char saved = 1;
      if (::write(fds[1], &saved, 1) != 1) break;
    }
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  int seen = 0;
  char c;
  while (seen < kSeenBeforeKill && ::read(fds[0], &c, 1) == 1) ++seen;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ASSERT_EQ(seen, kSeenBeforeKill);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::ifstream f(path, std::ios::binary);
  ov::codec::Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto decoded = decode_tms_index(ov::codec::ByteView(bytes.data(), bytes.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  TruthMaintenanceHook restarted(path);
  const TruthMaintenance snap = restarted.snapshot();
  const auto& ms = snap.graphs.at("g").materializations;
  ASSERT_GE(ms.size(), static_cast<std::size_t>(kSeenBeforeKill));
  for (std::size_t i = 0; i < ms.size(); ++i) EXPECT_TRUE(ms.count("m" + std::to_string(i))) << i;
}

TEST(DoxalInvalidation, RegisterFromLiveGraph) {
  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("d", doxal_test::mp(R"({"invalidation_deps":["x"]})")).ok());
  ASSERT_TRUE(g->add_node("src", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_node("job", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_node("plain", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_edge("d", "src", doxal_test::mp(R"({"relationship_type":"DERIVED_FROM"})")).ok());
  ASSERT_TRUE(g->add_edge("d", "job", doxal_test::mp(R"({"relationship_type":"GENERATED_BY"})")).ok());
  TruthMaintenanceHook hook(std::nullopt);
  EXPECT_TRUE(hook.register_node_provenance("g", *g, "d"));
  EXPECT_FALSE(hook.register_node_provenance("g", *g, "plain"));
  const auto snap = hook.snapshot();
  const auto& m = snap.graphs.at("g").materializations.at("d");
  EXPECT_EQ(m.depends_on, (Ids{"job", "src", "x"}));
  EXPECT_EQ(m.generating_activity, "job");
  EXPECT_FALSE(snap.graphs.at("g").materializations.count("plain"));
}

TEST(DoxalInvalidation, RegisterManyFromLiveGraphSavesOnce) {
  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("d1", doxal_test::mp(R"({"invalidation_deps":["x"]})")).ok());
  ASSERT_TRUE(g->add_node("d2", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_node("job", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_node("plain", doxal_test::mp("{}")).ok());
  ASSERT_TRUE(g->add_edge("d2", "job", doxal_test::mp(R"({"relationship_type":"GENERATED_BY"})")).ok());
  ov::util::testing::TempDir dir("ov-tms-batch");
  const auto path = dir.path / "tms_index.msgpack";
  TruthMaintenanceHook hook(path);
  EXPECT_EQ(hook.register_node_provenances("g", *g, {"d1", "plain", "d2"}), 2u);
  EXPECT_EQ(hook.register_node_provenances("other", *g, {"plain"}), 0u);
  const auto snap = hook.snapshot();
  EXPECT_EQ(snap.graphs.at("g").materializations.at("d1").depends_on, (Ids{"x"}));
  EXPECT_EQ(snap.graphs.at("g").materializations.at("d2").generating_activity, "job");
  EXPECT_FALSE(snap.graphs.count("other"));
  // What was saved reads back whole.
  EXPECT_EQ(load_tms_index(path), snap);
}
