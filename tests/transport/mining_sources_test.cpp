// Mining inputs read from the graph itself: transactions and sequences from
// a label's nodes and their neighbours, documents from a text property, and
// the host graph of subgraph mining.
#include <gtest/gtest.h>

#include "mining_props.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/mining/ops.hpp"

namespace mi = ov::server::mining;
namespace m = ov::method;
using ov::codec::Json;

namespace {

using mining_test::props;
ov::codec::Bytes typed(const char* type) { return props({{"type", Json::string(type)}}); }
ov::codec::Bytes relation(const char* r) { return props({{"relation", Json::string(r)}}); }

std::string text(const mi::Outcome& r) { return r.ok() ? ov::codec::to_json_text(r.value()) : "error: " + r.message(); }

// Two orders: o1 holds milk, bread, bread again and (by another relation)
// a coupon; o2 holds bread then milk.
struct Shop {
  ov::core::DoxalGraph g;
  mi::MiningScope scope{g, "shop", nullptr};
  Shop() {
    for (const char* o : {"o1", "o2"}) EXPECT_TRUE(g.add_node(o, typed("Order")).ok());
    EXPECT_TRUE(g.add_node("milk", typed("Dairy")).ok());
    EXPECT_TRUE(g.add_node("bread", typed("Bakery")).ok());
    EXPECT_TRUE(g.add_node("coupon", typed("Promo")).ok());
    EXPECT_TRUE(g.add_edge("o1", "milk", relation("CONTAINS")).ok());
    EXPECT_TRUE(g.add_edge("o1", "bread", relation("CONTAINS")).ok());
    EXPECT_TRUE(g.add_edge("o1", "bread", relation("CONTAINS")).ok());
    EXPECT_TRUE(g.add_edge("o1", "coupon", relation("USES")).ok());
    EXPECT_TRUE(g.add_edge("o2", "bread", relation("CONTAINS")).ok());
    EXPECT_TRUE(g.add_edge("o2", "milk", relation("CONTAINS")).ok());
  }
};

}  // namespace

TEST(MiningSources, TransactionsAreDistinctSortedItemsOfQualifyingNeighbours) {
  Shop s;
  m::MineAssociateParams p;
  p.source = m::TransactionSource{.node_label = "Order", .relation = std::string("CONTAINS")};
  p.min_support = 1.0;
  p.min_confidence = 1.0;
  EXPECT_EQ(text(mi::handle_mine_associate(s.scope, p)),
            R"({"n_rules":2,"n_transactions":2,"rules":[)"
            R"({"antecedent":["bread"],"confidence":1.0,"consequent":["milk"],"lift":1.0,"support":1.0},)"
            R"({"antecedent":["milk"],"confidence":1.0,"consequent":["bread"],"lift":1.0,"support":1.0}],)"
            R"("written_back":0})");

  // Items named by the neighbours' types; without the relation the coupon counts.
  p.source = m::TransactionSource{.node_label = "Order", .item_field = std::string("label")};
  p.min_support = 0.5;
  auto r = mi::handle_mine_associate(s.scope, p);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(text(r).find(R"({"antecedent":["Promo"],"confidence":1.0,"consequent":["Bakery"])"), std::string::npos)
      << text(r);
}

TEST(MiningSources, SequencesRunFromTheOldestEdgeToTheNewest) {
  Shop s;
  m::MineSequenceParams p;
  p.source = m::SequenceSource{.node_label = "Order", .relation = std::string("CONTAINS")};
  p.min_support = 0.5;
  auto r = mi::handle_mine_sequence(s.scope, p);
  ASSERT_TRUE(r.ok()) << r.message();
  const auto out = text(r);
  // o1 gives milk, bread, bread; o2 bread, milk: "milk then bread" and
  // "bread then milk" each occur in one of the two.
  EXPECT_NE(out.find(R"("items":["milk","bread","bread"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("items":["bread","milk"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("n_sequences":2)"), std::string::npos) << out;
}

TEST(MiningSources, DocumentsAreTheTokensOfATextProperty) {
  ov::core::DoxalGraph g;
  mi::MiningScope scope{g, "docs", nullptr};
  ASSERT_TRUE(g.add_node("d2", props({{"type", Json::string("Doc")}, {"body", Json::string("Beta, ALPHA!")}})).ok());
  ASSERT_TRUE(g.add_node("d1", props({{"type", Json::string("Doc")}, {"body", Json::string("alpha")}})).ok());
  ASSERT_TRUE(g.add_node("d3", props({{"type", Json::string("Doc")}, {"body", Json::string("?!")}})).ok());
  ASSERT_TRUE(g.add_node("d4", props({{"type", Json::string("Doc")}, {"body", Json::uint(4)}})).ok());
  m::MineTextParams p;
  p.source = m::TextSource{.node_label = "Doc", .field = "body"};
  p.top_n = 1;
  auto r = mi::handle_mine_text(scope, p);
  ASSERT_TRUE(r.ok()) << r.message();
  const auto& o = r.value().as_object();
  EXPECT_EQ(o.at("n_docs").as_uint(), 2u);
  const auto& docs = o.at("doc_terms").as_array();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].as_object().at("doc_id").as_string(), "d1");
  EXPECT_EQ(docs[1].as_object().at("doc_id").as_string(), "d2");
  EXPECT_EQ(docs[1].as_object().at("terms").as_array()[0].as_object().at("term").as_string(), "beta");
}

TEST(MiningSources, SubgraphHostIsTheTypedNodesAndTheirEdges) {
  ov::core::DoxalGraph g;
  mi::MiningScope scope{g, "g", nullptr};
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(g.add_node(n, typed("P")).ok());
  ASSERT_TRUE(g.add_node("x", typed("Q")).ok());
  ASSERT_TRUE(g.add_edge("a", "b", relation("knows")).ok());
  ASSERT_TRUE(g.add_edge("b", "c", relation("knows")).ok());
  ASSERT_TRUE(g.add_edge("c", "a", relation("knows")).ok());
  ASSERT_TRUE(g.add_edge("a", "x", relation("owns")).ok());
  m::MineSubgraphParams motif{.label = std::string("P"), .algorithm = m::SubgraphAlgorithm::Motif};
  EXPECT_EQ(text(mi::handle_mine_subgraph(scope, motif)),
            R"({"algorithm":"motif","motifs":{"directed_cycle3":1,"triangle":1,"wedge":0},"n_host_edges":3,)"
            R"("n_host_nodes":3,"written_back":0})");

  m::MineSubgraphParams gspan{.label = std::nullopt, .min_support = 0.5, .max_edges = 1, .writeback = true};
  auto r = mi::handle_mine_subgraph(scope, gspan);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value().as_object().at("n_host_edges").as_uint(), 4u);
  const auto& patterns = r.value().as_object().at("patterns").as_array();
  ASSERT_EQ(patterns.size(), 1u);  // P -knows-> P, three of four edges
  EXPECT_EQ(ov::codec::to_json_text(patterns[0].as_object().at("edges")), R"([{"from":0,"label":"knows","to":1}])");
  EXPECT_EQ(r.value().as_object().at("written_back").as_uint(), 1u);
}
