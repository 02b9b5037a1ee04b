#include "helpers.hpp"
#include "ov/core/subgraph_match.hpp"

using namespace ovt;

namespace {
GraphView view(std::vector<std::pair<std::string, Object>> nodes,
               std::vector<std::tuple<std::string, std::string, std::optional<Object>>> edges) {
  GraphView v;
  for (auto& [id, o] : nodes) v.view_add_node(id, enc(o));
  for (auto& [s, t, o] : edges) {
    v.view_add_edge(s, t, o ? enc(*o) : Bytes{});
    if (!o) v.edge_properties.erase(EdgeKey{s, t});
  }
  return v;
}
std::vector<Vf2Assignment> sorted(std::vector<Vf2Assignment> v) {
  std::sort(v.begin(), v.end());
  return v;
}
Object kv(const char* k, Value v) { return Object{{k, std::move(v)}}; }
}  // namespace

TEST(CoreVf2, Matches) {
  GraphView target = view({{"x", kv("kind", Value("a"))}, {"y", {}}, {"z", kv("kind", Value("b"))}},
                          {{"x", "y", kv("w", Value::u64(1))},
                           {"x", "y", kv("w", Value::u64(2))},
                           {"y", "x", std::nullopt},
                           {"y", "z", kv("w", Value::u64(1))}});
  struct Case {
    const char* name;
    GraphView pattern;
    std::vector<Vf2Assignment> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no nodes", view({}, {}), {}});
  cases.push_back({"one empty node", view({{"a", {}}}, {}), {{{"a", "x"}}, {{"a", "y"}}, {{"a", "z"}}}});
  cases.push_back({"property containment", view({{"a", kv("kind", Value("a"))}}, {}), {{{"a", "x"}}}});
  cases.push_back({"float never equals integer", view({{"a", kv("w", Value::f64(1))}}, {}), {}});
  cases.push_back({"directed edge, any properties",
                   view({{"a", {}}, {"b", {}}}, {{"a", "b", std::nullopt}}),
                   {{{"a", "x"}, {"b", "y"}}, {{"a", "y"}, {"b", "x"}}, {{"a", "y"}, {"b", "z"}}}});
  cases.push_back({"edge property needs a parallel edge",
                   view({{"a", {}}, {"b", {}}}, {{"a", "b", kv("w", Value::u64(2))}}),
                   {{{"a", "x"}, {"b", "y"}}}});
  cases.push_back({"two pattern edges need both",
                   view({{"a", {}}, {"b", {}}}, {{"a", "b", kv("w", Value::u64(1))}, {"a", "b", kv("w", Value::u64(2))}}),
                   {{{"a", "x"}, {"b", "y"}}}});
  cases.push_back({"one target edge serves two equal pattern edges",
                   view({{"a", {}}, {"b", {}}}, {{"a", "b", kv("w", Value::u64(1))}, {"a", "b", kv("w", Value::u64(1))}}),
                   {{{"a", "x"}, {"b", "y"}}, {{"a", "y"}, {"b", "z"}}}});
  cases.push_back({"loop requires nothing", view({{"a", kv("kind", Value("b"))}}, {{"a", "a", std::nullopt}}),
                   {{{"a", "z"}}}});
  cases.push_back({"path of three",
                   view({{"a", {}}, {"b", {}}, {"c", kv("kind", Value("b"))}},
                        {{"a", "b", std::nullopt}, {"b", "c", std::nullopt}}),
                   {{{"a", "x"}, {"b", "y"}, {"c", "z"}}}});
  cases.push_back({"injective", view({{"a", kv("kind", Value("a"))}, {"b", kv("kind", Value("a"))}}, {}), {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vf2_subgraph_match(target, c.pattern);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sorted(*r), sorted(c.expected));
  }
}

TEST(CoreVf2, NodesWithoutPropertyEntriesAndUndecodableBytes) {
  GraphView target = view({{"x", {}}}, {});
  target.view_add_node("bad", raw({0xc1}));
  target.view_add_node("bare", {});
  target.node_properties.erase("bare");
  GraphView pattern = view({{"a", {}}}, {});
  pattern.node_properties.erase("a");
  auto r = vf2_subgraph_match(target, pattern);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted(*r), (std::vector<Vf2Assignment>{{{"a", "bare"}}, {{"a", "x"}}}));
  EXPECT_TRUE(properties_match(view_of(enc({})), view_of(enc({{"k", Value::u64(1)}}))));
  EXPECT_FALSE(properties_match(view_of(raw({0xc1})), view_of(enc({}))));
  EXPECT_TRUE(properties_match(view_of(raw({0x01})), view_of(raw({0x01}))));
  // nested maps compare whole
  EXPECT_FALSE(properties_match(view_of(enc({{"m", Value(Object{{"a", Value::u64(1)}})}})),
                                view_of(enc({{"m", Value(Object{{"a", Value::u64(1)}, {"b", Value::u64(2)}})}}))));
}

TEST(CoreVf2, BoundsGiveClearErrors) {
  GraphView target;
  for (int i = 0; i < 30; ++i) target.view_add_node("n" + std::to_string(i), enc({}));
  GraphView pattern = view({{"a", {}}, {"b", {}}, {"c", {}}}, {});
  auto r = vf2_subgraph_match(target, pattern, Vf2Limits{100, 1'000'000, 64});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Subgraph match exceeded 100 results");
  r = vf2_subgraph_match(target, pattern, Vf2Limits{1'000'000, 500, 64});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Subgraph match exceeded 500 search steps");
  r = vf2_subgraph_match(target, pattern, Vf2Limits{1'000'000, 1'000'000, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Pattern graph has 3 nodes; at most 2 are allowed");
  r = vf2_subgraph_match(target, view({{"a", {}}, {"b", {}}}, {}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 30u * 29u);
}

TEST(CoreVf2, WorksOnGraphViews) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("p", enc({{"type", Value("Person")}})).ok());
  ASSERT_TRUE(g.add_node("c", enc({{"type", Value("City")}})).ok());
  ASSERT_TRUE(g.add_edge("p", "c", enc({{"relationship", Value("lives_in")}})).ok());
  DoxalGraph pat;
  ASSERT_TRUE(pat.add_node("who", enc({{"type", Value("Person")}})).ok());
  ASSERT_TRUE(pat.add_node("where", enc({})).ok());
  ASSERT_TRUE(pat.add_edge("who", "where", enc({{"relationship", Value("lives_in")}})).ok());
  auto r = vf2_subgraph_match(build_graph_view(g), build_graph_view(pat));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Vf2Assignment>{{{"where", "c"}, {"who", "p"}}}));
}
