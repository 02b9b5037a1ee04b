// The rules every mining handler shares, on small graphs: row gathering,
// node type, attribute and relation rules, neighbours, and the claim writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "mining_props.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "server/handlers/mining/frame.hpp"

namespace mi = ov::server::mining;
using ov::codec::Json;

namespace {

using mining_test::props;

Json node_json(const ov::core::DoxalGraph& g, const std::string& id) {
  auto p = g.get_node_properties(id);
  if (!p) return Json();
  ov::codec::Reader r(ov::codec::ByteView(p->data(), p->size()));
  return ov::codec::read_json(r).value();
}

void embed(ov::core::DoxalGraph& g, const std::string& id, std::vector<float> v) {
  auto lk = g.embeddings_for_write();
  ASSERT_TRUE(ov::core::registry::add_embedding(lk.value, id, std::move(v)).ok());
}

}  // namespace

TEST(MiningFrame, NodeTypeAttributeAndEdgeTypeRules) {
  const struct {
    Json::Object props;
    std::optional<std::string> type;
  } cases[] = {
      {{{"type", Json::uint(3)}, {"node_type", Json::string("Doc")}}, "Doc"},
      {{{"label", Json::array({Json::string("A")})}}, std::nullopt},
      {{{"label", Json::string("L")}, {"node_type", Json::string("N")}, {"type", Json::string("T")}}, "T"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = props(c.props);
    EXPECT_EQ(mi::node_type_from_properties(ov::codec::ByteView(b.data(), b.size())), c.type);
  }
  const std::uint8_t junk[] = {0xc1};
  EXPECT_EQ(mi::node_type_from_properties(ov::codec::ByteView(junk, 1)), std::nullopt);
  EXPECT_EQ(mi::edge_type_from_properties(ov::codec::ByteView(junk, 1)), "_");

  ov::core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("n", props({{"type", Json::string("Item")}, {"size", Json::uint(7)},
                                     {"ok", Json::boolean(true)}, {"tags", Json::array()}}))
                  .ok());
  EXPECT_EQ(mi::node_attribute_text(g, "n", std::nullopt), "n");
  EXPECT_EQ(mi::node_attribute_text(g, "n", std::string("label")), "Item");
  EXPECT_EQ(mi::node_attribute_text(g, "n", std::string("prop:size")), "7");
  EXPECT_EQ(mi::node_attribute_text(g, "n", std::string("ok")), "true");
  EXPECT_EQ(mi::node_attribute_text(g, "n", std::string("tags")), std::nullopt);
  EXPECT_EQ(mi::node_attribute_text(g, "missing", std::string("label")), std::nullopt);
}

TEST(MiningFrame, RelationTestAndNeighbourDirections) {
  ov::core::DoxalGraph g;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(g.add_node(n, props({})).ok());
  // "relation" holds another text, "type" the one asked for: it matches.
  ASSERT_TRUE(g.add_edge("a", "b", props({{"relation", Json::string("x")}, {"type", Json::string("R")}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", props({})).ok());
  ASSERT_TRUE(g.add_edge("c", "a", props({{"rel", Json::string("S")}})).ok());

  EXPECT_TRUE(mi::has_edge_with_relation(g, "a", "b", "out", "R"));
  EXPECT_FALSE(mi::has_edge_with_relation(g, "a", "b", "in", "R"));
  EXPECT_TRUE(mi::has_edge_with_relation(g, "b", "a", "any", "R"));
  EXPECT_TRUE(mi::has_edge_with_relation(g, "a", "c", "in", "S"));
  EXPECT_FALSE(mi::has_edge_with_relation(g, "a", "c", "out", "S"));

  // One entry per parallel edge for "out"; "any" sorted and distinct.
  EXPECT_EQ(mi::neighbors_by_direction(g, "a", "out"), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(mi::neighbors_by_direction(g, "a", "in"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(mi::neighbors_by_direction(g, "a", "any"), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(mi::neighbors_by_direction(g, "zz", "any").empty());
}

TEST(MiningFrame, GatheringPrecedenceAndRowsOfLabelledNodes) {
  ov::core::DoxalGraph g;
  mi::MiningScope s{g, "g", nullptr};
  for (const char* n : {"d", "b", "a", "c"}) ASSERT_TRUE(g.add_node(n, props({{"type", Json::string("V")}})).ok());
  embed(g, "a", {1, 2});
  embed(g, "c", {3, 4});
  embed(g, "d", {5, 6});  // "b" has no embedding

  const ov::method::VectorSource all{.node_label = "V", .limit = 0};
  auto rows = mi::gather_feature_rows(s, {}, nullptr, std::nullopt, all);
  EXPECT_EQ(rows.ids, (std::vector<std::string>{"a", "c", "d"}));  // by id, the node without one left out
  EXPECT_EQ(rows.rows, (ov::compute::FeatureRows{{1, 2}, {3, 4}, {5, 6}}));

  // The limit applies to the labelled nodes, before those without an embedding drop out.
  const ov::method::VectorSource two{.node_label = "V", .limit = 2};
  EXPECT_EQ(mi::gather_feature_rows(s, {}, nullptr, std::nullopt, two).ids, (std::vector<std::string>{"a"}));

  // Explicit rows win and carry no ids; values come next.
  auto explicit_rows = mi::gather_feature_rows(s, {{9}}, nullptr, std::nullopt, all);
  EXPECT_TRUE(explicit_rows.ids.empty());
  const std::vector<double> values{7, 8};
  EXPECT_EQ(mi::gather_feature_rows(s, {}, &values, std::nullopt, all).rows, (ov::compute::FeatureRows{{7}, {8}}));
  // A plan's result nodes, read as their embeddings; a present plan that
  // yields nothing leaves zero rows even beside a source.
  const auto scan = [](const char* label) {
    return ov::method::Plan{.ops = {ov::method::Op::make_Scan({.label = label})}};
  };
  auto planned = mi::gather_feature_rows(s, {}, nullptr, scan("V"), std::nullopt);
  std::vector<std::string> sorted_ids = planned.ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(sorted_ids, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(planned.rows.size(), planned.ids.size());
  EXPECT_TRUE(mi::gather_feature_rows(s, {}, nullptr, scan("Nothing"), all).rows.empty());
  EXPECT_EQ(mi::row_key(rows.ids, 1), "c");
  EXPECT_EQ(mi::row_key({}, 12), "12");
  EXPECT_EQ(mi::vector_input_key(std::nullopt), "vectors:explicit");
  EXPECT_EQ(mi::vector_input_key(all), "vectors:V");
}

TEST(MiningFrame, ClaimsClampConfidenceAndSkipEdgesToMissingSubjects) {
  ov::core::DoxalGraph g;
  mi::MiningScope s{g, std::string(), nullptr};  // as in log replay: no truth-maintenance registration
  ASSERT_TRUE(g.add_node("subject:1", props({})).ok());
  const struct {
    const char* subject;
    double confidence;
    const char* stored;
  } cases[] = {{"subject:1", 1.7, "1.0"}, {"subject:2", -0.2, "0.0"}, {"subject:3", NAN, "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    mi::record_mining_claim(s, c.subject, "cluster", c.confidence, "vectors:explicit");
    const auto claim =
        mi::mining_node_id("claim", mi::DigestInput().text("claim").sep().text("cluster").sep().text(c.subject));
    const auto evidence = mi::mining_node_id(
        "evidence",
        mi::DigestInput().text("evidence").sep().text("cluster").sep().text(c.subject).sep().text("vectors:explicit"));
    auto co = node_json(g, claim);
    ASSERT_EQ(co.type(), Json::Type::Object);
    EXPECT_EQ(ov::codec::to_json_text(co.as_object().at("confidence")), c.stored);
    EXPECT_EQ(ov::codec::to_json_text(node_json(g, evidence).as_object().at("confidence")), c.stored);
    EXPECT_EQ(ov::codec::to_json_text(co.as_object().at("invalidation_deps")),
              "[\"" + std::string(c.subject) + "\",\"" + evidence + "\"]");
    // subject -> claim only when the subject exists; evidence -> claim always.
    EXPECT_EQ(g.has_edge(c.subject, claim), std::string(c.subject) == "subject:1");
    EXPECT_TRUE(g.has_edge(evidence, claim));
  }
  // One activity for one kind over one input.
  const auto activity =
      mi::mining_node_id("activity", mi::DigestInput().text("activity").sep().text("cluster").sep().text("vectors:explicit"));
  EXPECT_EQ(node_json(g, activity).as_object().at("type").as_string(), "Activity");
  EXPECT_EQ(g.node_count(), 1u + 3u * 2u + 1u);
}
