// Memory lifecycle writes through the mutation gateway: results, fallbacks
// for unusable property blobs, and replay after a restart.
#include <gtest/gtest.h>

#include <regex>

#include "ov/codec/msgpack.hpp"
#include "mutation_fixture.hpp"

using ov::core::Object;
using ov::core::Value;
using ov::method::Method;
using ov::server::transport::Bytes;
using ov::server::transport::Json;
using transport_test::mp;
using transport_test::result_as;

namespace {

struct Fixture : transport_test::MutationFixture {
  explicit Fixture(std::string name) : MutationFixture(std::move(name), 7) {}
  void node(const std::string& id, const Object& props) {
    ASSERT_TRUE(g->add_node(id, mp(Value(props))).ok());
  }
};

// A map whose single value nests `depth` arrays.
Bytes deep_map(int depth) {
  Bytes b{0x81, 0xa1, 'k'};
  b.insert(b.end(), depth, 0x91);
  b.push_back(0xc0);
  return b;
}

}  // namespace

TEST(MutationMemory, SummaryAndConsolidationKeepOnlyMapProperties) {
  struct Case {
    const char* name;
    Bytes blob;
    bool titled;
  };
  const Case cases[] = {
      {"map", mp(Value(Object{{"title", Value("t")}})), true},
      {"empty bytes", {}, false},
      {"not msgpack", {0xc1}, false},
      {"array", {0x91, 0x01}, false},
      {"nested past the budget", deep_map(1100), false},
  };
  const std::regex summary_id("summary:L2:[0-9a-f]{16}");
  const std::regex semantic_id("semantic:[0-9a-f]{16}");
  for (const auto& c : cases) {
    Fixture f(std::string("mem-summary-") + c.name);
    f.node("a", {});
    f.node("b", {});
    auto r = f.run(Method::make_CreateSummaryNode({.level = 2, .child_ids = {"a", "b"}, .props_msgpack = c.blob}));
    const auto& sid = result_as<std::string>(r);
    EXPECT_TRUE(std::regex_match(sid, summary_id)) << c.name << ": " << sid;
    EXPECT_EQ(r.id, 7u);
    ASSERT_TRUE(f.g->has_node(sid)) << c.name;
    EXPECT_EQ(f.props(sid).count("title"), c.titled ? 1u : 0u) << c.name;
    EXPECT_EQ(f.g->summary_children(sid), (std::vector<std::string>{"a", "b"})) << c.name;

    auto s = f.run(Method::make_Consolidate({.episodic_ids = {"a", "b"}, .semantic_props_msgpack = c.blob}));
    const auto& cid = result_as<std::string>(s);
    EXPECT_TRUE(std::regex_match(cid, semantic_id)) << c.name << ": " << cid;
    ASSERT_TRUE(f.g->has_node(cid)) << c.name;
    EXPECT_EQ(f.props(cid).count("title"), c.titled ? 1u : 0u) << c.name;
  }
}

TEST(MutationMemory, ImportanceWritesUseTheRequestClockAndReportWhatChanged) {
  Fixture f("mem-importance");
  f.node("hot", {{"importance", Value::f64(1.0)}, {"last_access_ms", Value::u64(1000)}});
  f.node("cold", {{"importance", Value::f64(0.1)}, {"last_access_ms", Value::u64(1000)}});
  f.node("plain", {});

  EXPECT_TRUE(result_as<bool>(f.run(Method::make_Reinforce({.node_id = "plain", .now_ms = 5000, .weight = 0.5}))));
  EXPECT_EQ(f.props("plain").at("last_access_ms").as_uint(), 5000u);
  EXPECT_DOUBLE_EQ(f.props("plain").at("importance").as_float(), 1.5);
  EXPECT_FALSE(result_as<bool>(f.run(Method::make_Reinforce({.node_id = "ghost", .now_ms = 1, .weight = 1}))));

  // One half-life after the last access halves the importance.
  EXPECT_TRUE(result_as<bool>(f.run(Method::make_DecayNode({.node_id = "hot", .now_ms = 3000, .half_life_ms = 2000}))));
  EXPECT_DOUBLE_EQ(f.props("hot").at("importance").as_float(), 0.5);
  EXPECT_FALSE(result_as<bool>(f.run(Method::make_DecayNode({.node_id = "ghost", .now_ms = 3000, .half_life_ms = 1}))));
  auto n = f.run(Method::make_DecayMemories({.now_ms = 3000, .half_life_ms = 2000, .ids = {"hot", "cold", "ghost"}}));
  EXPECT_EQ(result_as<std::uint64_t>(n), 2u);

  // Eviction names what it affected, in id order; a soft evict keeps the node.
  auto e = f.run(Method::make_EvictBelow({.ids = {"hot", "cold", "ghost"}, .threshold = 0.3, .delete_ = false}));
  EXPECT_EQ(result_as<std::vector<std::string>>(e), (std::vector<std::string>{"cold"}));
  EXPECT_TRUE(f.g->has_node("cold"));
  auto hard = f.run(Method::make_EvictBelow({.ids = {"hot"}, .threshold = 10, .delete_ = true}));
  EXPECT_EQ(result_as<std::vector<std::string>>(hard), (std::vector<std::string>{"hot"}));
  EXPECT_FALSE(f.g->has_node("hot"));
}

TEST(MutationMemory, MaintainAnswersTheTwoElementReport) {
  Fixture f("mem-maintain");
  auto empty = f.run(Method::make_Maintain({.ids = {}, .now_ms = 10, .half_life_ms = 10, .evict_threshold = 0.5, .delete_ = false}));
  EXPECT_EQ(result_as<Bytes>(empty), (Bytes{0x92, 0x00, 0x90}));

  f.node("m", {{"importance", Value::f64(1.0)}, {"last_access_ms", Value::u64(0)}});
  f.node("n", {{"importance", Value::f64(1.0)}, {"last_access_ms", Value::u64(0)}});
  auto r = f.run(Method::make_Maintain({.ids = {"n", "m"}, .now_ms = 30, .half_life_ms = 10, .evict_threshold = 0.5, .delete_ = true}));
  // [2, ["m", "n"]]
  EXPECT_EQ(result_as<Bytes>(r), (Bytes{0x92, 0x02, 0x92, 0xa1, 'm', 0xa1, 'n'}));
  EXPECT_EQ(f.g->node_count(), 0u);
}

TEST(MutationMemory, SweepTouchLruAndCompactionResults) {
  Fixture f("mem-sweep");
  f.node("x", {});
  f.node("y", {});
  auto sweep = f.run(Method::make_DecaySweep({.half_life_secs = 60, .floor = 0, .prune = false}));
  const auto& obj = result_as<Json>(sweep);
  ASSERT_EQ(obj.type(), Json::Type::Object);
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.as_object()) {
    keys.push_back(k);
    EXPECT_EQ(v.type(), Json::Type::UInt) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"edges_decayed", "edges_pruned", "nodes_decayed", "nodes_pruned"}));

  // Touching stamps the server clock in seconds and counts existing nodes only.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_EQ(result_as<std::uint64_t>(f.run(Method::make_TouchNodes({.node_ids = {"x", "ghost", "y"}}))), 2u);
  const auto touched = f.props("x").at("last_access").as_uint();
  EXPECT_GE(touched, before);
  EXPECT_LE(touched, before + 5);

  auto lru = f.run(Method::make_EvictLRU({.max_nodes = 2}));
  EXPECT_EQ(result_as<Json>(lru), Json::uint(0));
  EXPECT_EQ(f.g->node_count(), 2u);
  auto lru1 = f.run(Method::make_EvictLRU({.max_nodes = 1}));
  EXPECT_EQ(result_as<Json>(lru1), Json::uint(1));
  EXPECT_EQ(f.g->node_count(), 1u);

  // Compaction matches nodes whose properties are JSON text of that type.
  const std::string log_json = R"({"type":"log"})";
  for (const char* id : {"l1", "l2", "l3"}) ASSERT_TRUE(f.g->add_node(id, Bytes(log_json.begin(), log_json.end())).ok());
  auto none = f.run(Method::make_CompactNodesByType({.node_type = "log", .threshold = 3}));
  EXPECT_EQ(result_as<Json>(none), Json::object({{"removed_nodes", Json::array()}}));
  auto some = f.run(Method::make_CompactNodesByType({.node_type = "log", .threshold = 2}));
  const auto& removed = result_as<Json>(some).as_object().at("removed_nodes").as_array();
  std::vector<std::string> ids;
  for (const auto& v : removed) ids.push_back(v.as_string());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_FALSE(f.g->has_node("l1"));
}

TEST(MutationMemory, FailedDurableCommitLeavesNoRecord) {
  Fixture f("mem-durable");
  f.node("a", {});
  f.ctx.durable_commit = true;
  f.backend->fail_durable = "disk full";
  auto r = f.run(Method::make_Reinforce({.node_id = "a", .now_ms = 9, .weight = 1}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("durable commit failed (write not acknowledged): disk full", 0), 0u) << *r.error;
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(f.backend->records.empty());
  f.backend->fail_durable.reset();
  ASSERT_FALSE(f.run(Method::make_Reinforce({.node_id = "a", .now_ms = 9, .weight = 1})).error);
  ASSERT_EQ(f.backend->records.size(), 1u);
  EXPECT_EQ(f.backend->records[0].second, "Reinforce");
}
