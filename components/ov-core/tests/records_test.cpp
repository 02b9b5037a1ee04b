#include "helpers.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/util/siphash.hpp"

using namespace ovt;

namespace {
Bytes rel(const char* r) { return enc({{"relationship", Value(r)}}); }
std::string hex16(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}
}  // namespace

TEST(CoreSummary, ContentIdsAndMerging) {
  DoxalGraph g;
  for (const char* id : {"a", "b"}) ASSERT_TRUE(g.add_node(id, enc({})).ok());
  auto id1 = g.create_summary_node(1, {"b", "a", "ghost", "a"}, {{"keep", Value::u64(1)}});
  auto id2 = g.create_summary_node(1, {"ghost", "a", "b"}, {{"summary_level", Value::u64(9)}});
  EXPECT_EQ(id1, id2);
  // digest: level LE, then each sorted id + 0xFF
  std::string stream = std::string("\x01\x00\x00\x00", 4) + "a\xff" + "b\xff" + "ghost\xff";
  EXPECT_EQ(id1, "summary:L1:" + hex16(ov::util::siphash13(0, 0, stream)));
  auto p = props_of(g, id1);
  EXPECT_EQ(p.at("keep"), Value::u64(1));
  EXPECT_EQ(p.at("summary_level"), Value::u64(1));
  EXPECT_EQ(p.at("summary_child_count"), Value::u64(3));
  EXPECT_EQ(p.at("type"), Value("SummaryNode"));
  EXPECT_EQ(g.get_edge_properties(id1, "a").size(), 1u);  // second call adds no edge
  EXPECT_EQ(g.summary_children(id1), (std::vector<std::string>{"a", "b"}));
  // Creating the ghost later adds no edge.
  ASSERT_TRUE(g.add_node("ghost", enc({})).ok());
  EXPECT_EQ(g.summary_children(id1).size(), 2u);

  auto empty = g.create_summary_node(7, {}, {});
  EXPECT_EQ(empty, "summary:L7:" + hex16(ov::util::siphash13(0, 0, std::string("\x07\x00\x00\x00", 4))));
  EXPECT_NE(g.create_summary_node(2, {"a", "b"}, {}), g.create_summary_node(3, {"a", "b"}, {}));

  // Fixed id, caller type, self child, non-text id.
  auto fixed = g.create_summary_node(1, {"S", "a"}, {{"id", Value("S")}, {"type", Value("Mine")}});
  EXPECT_EQ(fixed, "S");
  EXPECT_EQ(props_of(g, "S").count("id"), 0u);
  EXPECT_EQ(props_of(g, "S").at("type"), Value("Mine"));
  EXPECT_EQ(g.summary_children("S"), std::vector<std::string>{"a"});
  auto nt = g.create_summary_node(4, {"a"}, {{"id", Value::u64(5)}});
  EXPECT_EQ(nt.rfind("summary:L4:", 0), 0u);
  EXPECT_EQ(props_of(g, nt).count("id"), 0u);

  auto lvl1 = g.summaries_at_level(1);
  EXPECT_EQ(lvl1, std::vector<std::string>{id1});  // "S" carries another type
  ASSERT_TRUE(g.compare_and_set_node_fields(id1, {}, {{"summary_level", Value::f64(1)}}));
  mark_graph_changed(g);
  EXPECT_TRUE(g.summaries_at_level(1).empty());
  EXPECT_TRUE(g.summary_children("nope").empty());
  // An edge typed through "type" counts.
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"type", Value("SUMMARIZES")}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"type", Value("SUMMARIZES")}})).ok());
  EXPECT_EQ(g.summary_children("a"), std::vector<std::string>{"b"});
}

TEST(CoreSummary, CompactionOnlyTouchesJsonTextNodes) {
  DoxalGraph g;
  auto json = [](const char* t) {
    std::string s = std::string("{\"type\": \"") + t + "\", \"file\": \"x\"}";
    return Bytes(s.begin(), s.end());
  };
  ASSERT_TRUE(g.add_node("f1", json("function")).ok());
  {
    std::string spaced = " \n{\"type\":\"function\"}";  // JSON text may start with white space
    ASSERT_TRUE(g.add_node("f2", Bytes(spaced.begin(), spaced.end())).ok());
  }
  ASSERT_TRUE(g.add_node("F", json("Function")).ok());
  ASSERT_TRUE(g.add_node("m", enc({{"type", Value("function")}})).ok());
  ASSERT_TRUE(g.add_edge("m", "f1", rel("x")).ok());
  EXPECT_TRUE(g.compact_nodes_by_type("function", 2).empty());
  auto removed = g.compact_nodes_by_type("function", 1);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_FALSE(g.has_node("f1"));
  EXPECT_TRUE(g.has_node("m"));
  EXPECT_TRUE(g.has_node("F"));
  EXPECT_EQ(g.edge_count(), 0u);
  auto b = *g.get_node_properties("summary:function:2");
  EXPECT_EQ(std::string(b.begin(), b.end()),
            "{\"compacted_count\":2,\"original_type\":\"function\",\"type\":\"function_summary\"}");
}

TEST(CoreConsolidate, SpanEdgesAndMarks) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("E1", enc({{"tx_from", Value::u64(5)}, {"tx_to", Value::u64(9)}})).ok());
  ASSERT_TRUE(g.add_node("E2", enc({{"tx_from", Value::u64(3)}, {"tx_to", Value::u64(7)}})).ok());
  ASSERT_TRUE(g.add_node("X", enc({})).ok());
  ASSERT_TRUE(g.add_node("Y", enc({})).ok());
  ASSERT_TRUE(g.add_edge("X", "E1", rel("knows")).ok());
  ASSERT_TRUE(g.add_edge("X", "E2", rel("knows")).ok());  // identical bytes: one copy
  ASSERT_TRUE(g.add_edge("E1", "Y", enc({{"relationship", Value("likes")}, {"w", Value::u64(2)}})).ok());
  ASSERT_TRUE(g.add_edge("E2", "Y", enc({{"relationship", Value("likes")}, {"w", Value::u64(1)}})).ok());
  ASSERT_TRUE(g.add_edge("E1", "E2", rel("inner")).ok());
  ASSERT_TRUE(g.add_edge("X", "E1", enc({{"note", Value("a")}})).ok());
  ASSERT_TRUE(g.add_edge("X", "E2", enc({{"note", Value("b")}})).ok());

  auto sid = g.consolidate_episodes({"E2", "E1", "ghost", "E1"}, {{"topic", Value("t")}});
  std::string stream = std::string("E1\xff") + "E2\xff" + "ghost\xff";
  EXPECT_EQ(sid, "semantic:" + hex16(ov::util::siphash13(0, 0, stream)));
  auto p = props_of(g, sid);
  EXPECT_EQ(p.at("type"), Value("SemanticMemory"));
  EXPECT_EQ(p.at("consolidated_from_count"), Value::u64(3));
  EXPECT_EQ(p.at("tx_from"), Value::u64(3));
  EXPECT_EQ(p.at("tx_to"), Value::u64(9));
  EXPECT_EQ(p.at("topic"), Value("t"));
  // X -> S: one "knows" and two untyped copies.
  EXPECT_EQ(g.get_edge_properties("X", sid).size(), 3u);
  auto likes = g.get_edge_properties(sid, "Y");
  ASSERT_EQ(likes.size(), 1u);
  EXPECT_EQ(likes[0], enc({{"relationship", Value("likes")}, {"w", Value::u64(1)}}));  // sorts first
  EXPECT_TRUE(g.get_edge_properties(sid, "E2").size() == 1u);  // only the CONSOLIDATES link
  EXPECT_EQ(props_of(g, "E1").at("consolidated"), Value(true));
  EXPECT_EQ(props_of(g, "E2").at("consolidated_into"), Value(sid));

  // Second run: no new consolidation edge or typed copy; untyped copies again.
  g.consolidate_episodes({"E1", "E2", "ghost"}, {});
  EXPECT_EQ(g.get_edge_properties("X", sid).size(), 5u);
  EXPECT_EQ(g.get_edge_properties(sid, "Y").size(), 1u);
  EXPECT_EQ(g.get_edge_properties(sid, "E1").size(), 1u);
}

TEST(CoreConsolidate, OpenSpansAndFixedIds) {
  struct Case {
    const char* name;
    Object e2;
    bool has_to;
  } cases[] = {
      {"missing tx_to", {{"tx_from", Value::u64(1)}}, false},
      {"empty map", {}, false},
      {"float tx_to", {{"tx_to", Value::f64(4)}}, false},
      {"negative tx_to", {{"tx_to", Value::i64(-4)}}, false},
      {"all integers", {{"tx_to", Value::u64(4)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoxalGraph g;
    ASSERT_TRUE(g.add_node("E1", enc({{"tx_from", Value::u64(2)}, {"tx_to", Value::u64(3)}})).ok());
    ASSERT_TRUE(g.add_node("E2", enc(c.e2)).ok());
    auto sid = g.consolidate_episodes({"E1", "E2", "ghost"}, {});
    auto p = props_of(g, sid);
    EXPECT_EQ(p.at("tx_from").as_uint(), c.e2.count("tx_from") ? 1u : 2u);
    EXPECT_EQ(p.count("tx_to") == 1, c.has_to);
  }
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("E1", enc({{"tx_to", Value::u64(3)}})).ok());
  auto sid = g.consolidate_episodes({"E1"}, {{"id", Value("E1")}, {"tx_to", Value::u64(100)}});
  EXPECT_EQ(sid, "E1");
  EXPECT_EQ(props_of(g, "E1").at("tx_to"), Value::u64(100));
  EXPECT_EQ(props_of(g, "E1").count("consolidated"), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  auto e = g.consolidate_episodes({}, {});
  EXPECT_EQ(e, "semantic:" + hex16(ov::util::siphash13(0, 0, "")));
  EXPECT_EQ(props_of(g, e).at("consolidated_from_count"), Value::u64(0));
}

TEST(CoreDiff, NodesAndPairs) {
  DoxalGraph a;
  ASSERT_TRUE(a.add_node("same", enc({{"k", Value::u64(1)}})).ok());
  ASSERT_TRUE(a.add_node("wide", enc({{"k", Value::u64(1)}})).ok());
  ASSERT_TRUE(a.add_node("mine", {}).ok());
  ASSERT_TRUE(a.add_edge("same", "wide", {}).ok());
  ASSERT_TRUE(a.add_edge("same", "wide", {}).ok());
  ASSERT_TRUE(a.add_edge("mine", "same", {}).ok());
  DoxalGraph b;
  ASSERT_TRUE(b.add_node("same", enc({{"k", Value::u64(1)}})).ok());
  ASSERT_TRUE(b.add_node("wide", raw({0x81, 0xa1, 'k', 0xcd, 0x00, 0x01})).ok());  // same map, wider int
  ASSERT_TRUE(b.add_node("theirs", {}).ok());
  ASSERT_TRUE(b.add_edge("same", "wide", enc({{"x", Value::u64(1)}})).ok());
  ASSERT_TRUE(b.add_edge("wide", "same", {}).ok());
  ASSERT_TRUE(b.add_edge("theirs", "same", {}).ok());
  auto text = a.diff_against(build_graph_view(b));
  auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
  EXPECT_TRUE(has("\"edges_removed\":[[\"mine\",\"same\"]]")) << text;
  EXPECT_TRUE(has("\"nodes_added\":[\"theirs\"]")) << text;
  EXPECT_TRUE(has("\"nodes_modified\":[\"wide\"]")) << text;
  EXPECT_TRUE(has("\"nodes_removed\":[\"mine\"]")) << text;
  EXPECT_TRUE(has("[\"wide\",\"same\"]") && has("[\"theirs\",\"same\"]")) << text;
  EXPECT_EQ(text.rfind("{\"edges_added\":[", 0), 0u);
  EXPECT_EQ(a.diff_against(build_graph_view(a)),
            "{\"edges_added\":[],\"edges_removed\":[],\"nodes_added\":[],\"nodes_modified\":[],\"nodes_removed\":[]}");
  // A property entry present on one side only counts as modified.
  GraphView v = build_graph_view(a);
  v.node_properties.erase("mine");
  EXPECT_NE(a.diff_against(v).find("\"nodes_modified\":[\"mine\"]"), std::string::npos);
}
