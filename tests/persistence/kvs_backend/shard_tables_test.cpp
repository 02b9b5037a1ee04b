// Tables of a shard file: key layout, mutation apply, audit chain, reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "kvs_store/shard_tables.hpp"
#include "ov/codec/json.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ks = ov::kvs_store;
using ov::method::Method;
namespace m = ov::method;
using ov::codec::Json;

namespace {

ov::codec::Bytes mp(const Json& j) {
  ov::codec::Writer w;
  ov::codec::write_json(w, j);
  return w.take();
}
std::string s(const ov::codec::Bytes& b) { return std::string(b.begin(), b.end()); }
Json obj(std::initializer_list<std::pair<const std::string, Json>> l) { return Json::object(Json::Object(l)); }

Method add_node(std::string id, Json props = Json::object()) {
  return Method::make_AddNode(m::AddNodeParams{std::move(id), mp(props)});
}
Method add_edge(std::string a, std::string b) {
  return Method::make_AddEdge(m::AddEdgeParams{std::move(a), std::move(b), mp(Json::object())});
}

class KvsShardTables : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    ov::kvs::Options o;
    o.tables = ks::shard_table_specs();
    store_ = *ov::kvs::Store::open((dir_ / "graph.kvs").string(), o);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Applies (and audits) mutations in one committed transaction.
  ov::Status apply(const std::string& g, const std::vector<Method>& ms, const ov::persist::AtRestKey* key = nullptr) {
    auto txn = store_.begin_write().value();
    auto t = *ks::open_tables(txn);
    ks::ApplyCtx c{txn, t, key, &cache_};
    for (const auto& mm : ms) {
      OV_TRY(ks::check_mutation_keys(g, mm));
      OV_TRY(ks::apply_mutation_to_tables(c, g, mm));
      OV_TRY(ks::append_audit_entry(txn, t, heads_, g, mm));
    }
    return txn.commit();
  }
  std::vector<std::string> edge_rows(const std::string& g) {
    auto txn = store_.begin_read().value();
    auto c = *ks::read_graph_content(txn, nullptr, g);
    std::vector<std::string> out;
    if (c)
      for (auto& [a, b, p] : c->edges) out.push_back(a + ">" + b);
    return out;
  }
  std::vector<std::uint32_t> edge_numbers(const std::string& g, const std::string& a, const std::string& b) {
    auto txn = store_.begin_read().value();
    auto t = *txn.table("edges");
    std::vector<std::uint32_t> out;
    std::string p = ov::kvs::key::Builder().str(g).str(a).str(b).take();
    (void)txn.scan(t, ov::kvs::Range::with_prefix(p), [&](std::string_view k, std::string_view) {
      ov::kvs::key::Reader r(k.substr(p.size()));
      out.push_back(*r.u32());
      return true;
    });
    return out;
  }
  std::optional<std::string> node(const std::string& g, const std::string& id) {
    auto txn = store_.begin_read().value();
    return *ks::read_node(txn, nullptr, g, id);
  }

  ov::util::testing::TempDir tmp_{"kvs-tables"};
  const std::filesystem::path dir_ = tmp_.path;
  ov::kvs::Store store_;
  ks::EdgeNumberCache cache_;
  ks::AuditHeads heads_;
};

}  // namespace

TEST(KvsShardKeys, GraphRowsAreIsolatedFromPrefixNamedGraphs) {
  EXPECT_NE(ks::node_key("a", "bc"), ks::node_key("ab", "c"));
  // The graph prefix of "a" is not a prefix of any key of "ab" or "a1".
  std::string p = ks::graph_prefix("a");
  for (auto k : {ks::node_key("ab", "c"), ks::node_key("a1", ""), ks::edge_key("ab", "", "", 0)})
    EXPECT_NE(k.compare(0, p.size(), p), 0);
  // Component order: shorter text first, numbers numerically.
  EXPECT_LT(ks::seq_key("g", 2), ks::seq_key("g", 10));
  EXPECT_LT(ks::node_key("g", "a"), ks::node_key("g", "ab"));
  EXPECT_LT(ks::node_key("g", "ab"), ks::node_key("g0", ""));
}

TEST(KvsShardKeys, GraphMetaBytesAndLenientDecode) {
  std::string meta = ks::encode_graph_meta("g1", ks::GraphType::Global);
  const unsigned char want[] = {0x82, 0xAA, 'g', 'r', 'a', 'p', 'h', '_', 't', 'y', 'p', 'e', 0xA6, 'G',
                                'l',  'o',  'b', 'a', 'l', 0xA4, 'n', 'a', 'm', 'e', 0xA2, 'g', '1'};
  EXPECT_EQ(meta, std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_EQ(ks::decode_graph_meta(meta), std::make_pair(std::string("g1"), ks::GraphType::Global));
  EXPECT_EQ(ks::decode_graph_meta(ks::encode_graph_meta("t", ks::GraphType::Team)).second, ks::GraphType::Team);
  struct Case {
    std::string bytes;
    std::string name;
  } cases[] = {{"", ""},
               {s(mp(obj({{"graph_type", Json::string("Nope")}, {"name", Json::string("x")}}))), "x"},
               {s(mp(obj({{"graph_type", Json::string("Team")}}))), ""},
               {s(mp(Json::array())), ""}};
  for (const auto& c : cases) {
    auto [name, type] = ks::decode_graph_meta(c.bytes);
    EXPECT_EQ(name, c.name);
    if (c.bytes.find("Team") == std::string::npos) {
      EXPECT_EQ(type, ks::GraphType::Global);
    }
  }
}

TEST_F(KvsShardTables, ParallelEdgesNumberingAndRestartScan) {
  ASSERT_TRUE(apply("g", {add_edge("a", "b"), add_edge("a", "b"), add_edge("a", "b")}).ok());
  EXPECT_EQ(edge_numbers("g", "a", "b"), (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(apply("g", {Method::make_RemoveEdge(m::RemoveEdgeParams{"a", "b"})}).ok());
  EXPECT_TRUE(edge_numbers("g", "a", "b").empty());
  ASSERT_TRUE(apply("g", {add_edge("a", "b")}).ok());
  EXPECT_EQ(edge_numbers("g", "a", "b"), (std::vector<std::uint32_t>{0}));
  // A fresh writer (empty cache) continues after the highest stored number.
  {
    auto txn = store_.begin_write().value();
    auto t = *ks::open_tables(txn);
    ASSERT_TRUE(txn.put(t.edges, ks::edge_key("g", "x", "y", 0), "").ok());
    ASSERT_TRUE(txn.put(t.edges, ks::edge_key("g", "x", "y", 5), "").ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  cache_.clear();
  ASSERT_TRUE(apply("g", {add_edge("x", "y")}).ok());
  EXPECT_EQ(edge_numbers("g", "x", "y"), (std::vector<std::uint32_t>{0, 5, 6}));
}

TEST_F(KvsShardTables, RemoveNodeTakesItsIncomingAndOutgoingEdges) {
  ASSERT_TRUE(apply("g", {add_node("a"), add_node("b"), add_node("c"), add_edge("a", "b"), add_edge("b", "c"),
                          add_edge("a", "c")})
                  .ok());
  ASSERT_TRUE(apply("g", {Method::make_RemoveNode(m::RemoveNodeParams{"b"})}).ok());
  EXPECT_FALSE(node("g", "b"));
  EXPECT_EQ(edge_rows("g"), (std::vector<std::string>{"a>c"}));
  // A later edge between a re-added pair starts numbering again.
  ASSERT_TRUE(apply("g", {add_node("b"), add_edge("a", "b")}).ok());
  EXPECT_EQ(edge_numbers("g", "a", "b"), (std::vector<std::uint32_t>{0}));
}

TEST_F(KvsShardTables, CompareAndSetWritesOnlyWhenTheConditionHolds) {
  ASSERT_TRUE(apply("g", {add_node("n", obj({{"x", Json::uint(1)}, {"y", Json::uint(3)}}))}).ok());
  auto cas = [](Json cond, Json upd) {
    return Method::make_CompareAndSetNodeFields(m::CompareAndSetNodeFieldsParams{"n", mp(cond), mp(upd)});
  };
  // Condition fails: the row stays.
  ASSERT_TRUE(apply("g", {cas(obj({{"x", Json::uint(9)}}), obj({{"x", Json::uint(7)}}))}).ok());
  EXPECT_EQ(*node("g", "n"), s(mp(obj({{"x", Json::uint(1)}, {"y", Json::uint(3)}}))));
  // Condition holds: merged.
  ASSERT_TRUE(apply("g", {cas(obj({{"x", Json::uint(1)}}), obj({{"x", Json::uint(2)}}))}).ok());
  EXPECT_EQ(*node("g", "n"), s(mp(obj({{"x", Json::uint(2)}, {"y", Json::uint(3)}}))));
  // An absent field matches a null condition, as in memory.
  ASSERT_TRUE(apply("g", {cas(obj({{"z", Json::null()}}), obj({{"z", Json::uint(4)}}))}).ok());
  EXPECT_EQ(*node("g", "n"), s(mp(obj({{"x", Json::uint(2)}, {"y", Json::uint(3)}, {"z", Json::uint(4)}}))));
  // A missing node is never created by a compare-and-set.
  ASSERT_TRUE(apply("g", {Method::make_CompareAndSetNodeFields(
                             m::CompareAndSetNodeFieldsParams{"zz", mp(Json::object()), mp(obj({{"x", Json::uint(1)}}))})})
                  .ok());
  EXPECT_FALSE(node("g", "zz"));
}

TEST_F(KvsShardTables, BatchUpdateUsesTheInMemoryVocabulary) {
  Json ops = Json::array({
      obj({{"op", Json::string("add_node")}, {"id", Json::string("a")}}),
      obj({{"op", Json::string("add_node")}, {"id", Json::string("b")}, {"properties", obj({{"k", Json::uint(1)}})}}),
      obj({{"op", Json::string("add_edge")}, {"source", Json::string("a")}, {"target", Json::string("b")}}),
      obj({{"op", Json::string("add_edge")}, {"source", Json::string("a")}, {"target", Json::string("nope")}}),
      obj({{"op", Json::string("ADD_NODE")}, {"id", Json::string("c")}}),
      obj({{"op", Json::string("add_node")}, {"id", Json::uint(5)}}),
      Json::uint(7),
      obj({{"op", Json::string("add_node")}, {"id", Json::string("d")}}),
      obj({{"op", Json::string("remove_node")}, {"id", Json::string("d")}}),
  });
  ASSERT_TRUE(apply("g", {Method::make_BatchUpdate(m::BatchUpdateParams{mp(ops)})}).ok());
  EXPECT_EQ(*node("g", "a"), s(mp(Json::object())));
  EXPECT_EQ(*node("g", "b"), s(mp(obj({{"k", Json::uint(1)}}))));
  EXPECT_FALSE(node("g", "c"));
  EXPECT_FALSE(node("g", "d"));
  EXPECT_EQ(edge_rows("g"), (std::vector<std::string>{"a>b"}));
  Json rm = Json::array({obj({{"op", Json::string("remove_edge")}, {"source", Json::string("a")}, {"target", Json::string("b")}})});
  ASSERT_TRUE(apply("g", {Method::make_BatchUpdate(m::BatchUpdateParams{mp(rm)})}).ok());
  EXPECT_TRUE(edge_rows("g").empty());
  // Undecodable operations apply nothing and are no error.
  ASSERT_TRUE(apply("g", {Method::make_BatchUpdate(m::BatchUpdateParams{{0xc1}})}).ok());
}

TEST_F(KvsShardTables, ClearGraphKeepsCatalogueAndAuditButDropsEmbeddings) {
  ASSERT_TRUE(apply("g", {add_node("a"), add_edge("a", "a")}).ok());
  {
    auto txn = store_.begin_write().value();
    auto t = *ks::open_tables(txn);
    ASSERT_TRUE(txn.put(t.semantic, ks::graph_key("g"), "vec").ok());
    ASSERT_TRUE(txn.put(t.meta, ks::graph_key("g"), ks::encode_graph_meta("g", ks::GraphType::Agent)).ok());
    ASSERT_TRUE(txn.put(t.ledger, ks::seq_key("g", 0), "line").ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  ASSERT_TRUE(apply("g", {Method::make_ClearGraph()}).ok());
  auto txn = store_.begin_read().value();
  auto c = *ks::read_graph_content(txn, nullptr, "g");
  ASSERT_TRUE(c);  // the catalogue row keeps the graph known
  EXPECT_TRUE(c->nodes.empty() && c->edges.empty() && c->ledger.empty() && c->semantic.empty());
  EXPECT_EQ((*ks::read_catalog(txn)).size(), 1u);
  auto rep = *ks::verify_audit_chain(txn, "g");
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(rep.entries, 3u);
}

TEST_F(KvsShardTables, LongIdsAreRefusedBeforeAnythingIsWritten) {
  std::string big(600, 'x');
  auto st = ks::check_mutation_keys("g", add_node(big));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("id too long"), std::string::npos);
  EXPECT_FALSE(ks::check_mutation_keys("g", add_edge("a", big)).ok());
  EXPECT_FALSE(ks::check_mutation_keys(big, Method::make_ClearGraph()).ok());
  EXPECT_TRUE(ks::check_mutation_keys("g", add_node(std::string(400, 'y'))).ok());
}

TEST(KvsAuditChain, Descriptors) {
  struct Case {
    Method m;
    std::optional<std::string> want;
  } cases[] = {
      {add_node("p1"), "ADD_NODE|p1"},
      {add_edge("a", "b"), "ADD_EDGE|a|b"},
      {Method::make_BrokerAckTag(m::BrokerAckTagParams{42}), "BROKER_ACK_TAG|42"},
      {Method::make_ClearGraph(), "CLEAR_GRAPH"},
      {Method::make_CompareAndSetNodeFields(m::CompareAndSetNodeFieldsParams{"n", {}, {}}), "CAS_NODE|n"},
      {add_node("a|b"), "ADD_NODE|a|b"},
      {Method::make_GetNodes(), std::nullopt},
      {Method::make_Ping(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::audit_descriptor(c.m), c.want);
  m::InvalidateEdgeParams inv;
  inv.source_id = "s";
  inv.target_id = "t";
  EXPECT_EQ(ks::audit_descriptor(Method::make_InvalidateEdge(inv)), "INVALIDATE_EDGE|s|t");
}

TEST_F(KvsShardTables, ChainLinksContinueAfterRestartAndFailOnCorruptTail) {
  ASSERT_TRUE(apply("g", {add_node("a"), add_node("b")}).ok());
  heads_.clear();  // a new writer reads the tail from the table
  ASSERT_TRUE(apply("g", {add_node("c")}).ok());
  {
    auto txn = store_.begin_read().value();
    auto t = *txn.table("audit_chain");
    auto e0 = **txn.get(t, ks::seq_key("g", 0));
    auto e1 = **txn.get(t, ks::seq_key("g", 1));
    auto e2 = **txn.get(t, ks::seq_key("g", 2));
    EXPECT_EQ(e0.substr(0, 32), std::string(32, '\0'));
    EXPECT_EQ(e1.substr(0, 32), e0.substr(32, 32));
    EXPECT_EQ(e2.substr(0, 32), e1.substr(32, 32));
    EXPECT_EQ(e2.substr(64), "ADD_NODE|c");
    EXPECT_EQ((*ks::verify_audit_chain(txn, "g")).entries, 3u);
  }
  {
    auto txn = store_.begin_write().value();
    auto t = *txn.open_table("audit_chain");
    ASSERT_TRUE(txn.put(t, ks::seq_key("g", 3), std::string(63, 'z')).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  heads_.clear();
  auto st = apply("g", {add_node("d")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "corrupt audit tail entry");
}

TEST_F(KvsShardTables, VerifyReportsTheFirstFault) {
  ASSERT_TRUE(apply("g", {add_node("a"), add_node("b"), add_node("c"), add_node("d")}).ok());
  ASSERT_TRUE(apply("g1", {add_node("x")}).ok());
  auto mutate = [&](const std::function<void(ov::kvs::WriteTxn&, const ov::kvs::Table&)>& f) {
    auto txn = store_.begin_write().value();
    auto t = *txn.open_table("audit_chain");
    f(txn, t);
    ASSERT_TRUE(txn.commit().ok());
  };
  auto verify = [&] {
    auto txn = store_.begin_read().value();
    return *ks::verify_audit_chain(txn, "g");
  };
  auto ok = verify();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.entries, 4u);  // g1's entries are not read
  EXPECT_EQ(ok.detail, "chain verified");
  // One byte of the text of entry 2.
  mutate([](auto& txn, auto& t) {
    auto v = **txn.get(t, ks::seq_key("g", 2));
    v.back() ^= 1;
    ASSERT_TRUE(txn.put(t, ks::seq_key("g", 2), v).ok());
  });
  auto br = verify();
  EXPECT_FALSE(br.ok);
  EXPECT_EQ(br.entries, 2u);
  EXPECT_EQ(br.first_broken_seq, 2u);
  EXPECT_EQ(br.detail, "hash-chain break at seq 2 (entry mutated or chain altered)");
  // A gap before it wins.
  mutate([](auto& txn, auto& t) { ASSERT_TRUE(*txn.del(t, ks::seq_key("g", 1))); });
  auto gap = verify();
  EXPECT_EQ(gap.detail, "sequence gap: expected seq 1, found 2");
  EXPECT_EQ(gap.first_broken_seq, 2u);
  EXPECT_EQ(gap.entries, 1u);
  mutate([](auto& txn, auto& t) { ASSERT_TRUE(txn.put(t, ks::seq_key("g", 1), std::string(63, 'q')).ok()); });
  auto shortv = verify();
  EXPECT_EQ(shortv.detail, "corrupt entry (too short to hold chain hashes)");
  EXPECT_EQ(shortv.first_broken_seq, 1u);
  EXPECT_EQ(shortv.entries, 1u);
  // Report encoding: five entries, nil when ok.
  ks::AuditVerifyReport r{"g", true, 3, std::nullopt, "chain verified"};
  std::string enc = ks::encode_audit_verify_report(r);
  ASSERT_FALSE(enc.empty());
  EXPECT_EQ(static_cast<unsigned char>(enc[0]), 0x85);
  EXPECT_NE(enc.find('\xc0'), std::string::npos);
}
