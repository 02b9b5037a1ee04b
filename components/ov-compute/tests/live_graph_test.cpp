#include <gtest/gtest.h>

#include "ov/codec/msgpack.hpp"
#include "ov/compute/algorithms.hpp"
#include "ov/compute/live_graph.hpp"
#include "ov/compute/view_kernels.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "test_util.hpp"

namespace ov::compute {
namespace {

using testing::mp;
using testing::mp_map;
using testing::Value;
using ov::types::Array;
using ov::types::Object;

Value op(std::initializer_list<std::pair<const std::string, Value>> kv) { return Value(Object(kv)); }

Object batch(core::DoxalGraph& g, const Array& ops) {
  auto r = batch_update(g, mp(Value(ops)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  auto v = decode_msgpack_value(*r);
  return v->as_object();
}

std::uint64_t count(const Object& o, const char* k) { return o.at(k).as_uint(); }
std::vector<std::string> errors(const Object& o) {
  std::vector<std::string> out;
  for (const auto& e : o.at("errors").as_array()) out.push_back(e.as_string());
  return out;
}

TEST(ComputeBatchUpdate, ResultMapShape) {
  core::DoxalGraph g;
  auto r = batch_update(g, mp(Value(Array{})));
  ASSERT_TRUE(r.ok());
  // Five entries, keys in byte order, shortest integers.
  ov::codec::Writer w;
  w.write_map_header(5);
  for (auto k : {"added_edges", "added_nodes"}) { w.write_str(k); w.write_uint(0); }
  w.write_str("errors");
  w.write_array_header(0);
  for (auto k : {"removed_edges", "removed_nodes"}) { w.write_str(k); w.write_uint(0); }
  EXPECT_EQ(*r, w.bytes());
}

TEST(ComputeBatchUpdate, InvalidInputChangesNothing) {
  core::DoxalGraph g;
  const std::string prefix = "[DoxalGraph::batch_update] invalid MsgPack: ";
  std::vector<Bytes> bad{Bytes{}, mp_map({{"op", Value("add_node")}}), Bytes{0x91, 0xc4, 0x01, 0x00}};
  // Too deep: 1024 nested arrays.
  Bytes deep(1024, 0x91);
  deep.push_back(0xc0);
  bad.push_back(deep);
  for (const auto& b : bad) {
    auto r = batch_update(g, b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind(prefix, 0), 0u) << r.message();
  }
  Bytes ok_depth(1023, 0x91);
  ok_depth.push_back(0xc0);
  EXPECT_TRUE(batch_update(g, ok_depth).ok());
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_TRUE(g.get_ledger().size() == 0);
}

TEST(ComputeBatchUpdate, OperationsInOrder) {
  core::DoxalGraph g;
  auto res = batch(g, {op({{"op", Value("add_node")}, {"id", Value("a")}}),
                       op({{"op", Value("add_edge")}, {"source", Value("a")}, {"target", Value("b")}})});
  EXPECT_EQ(count(res, "added_nodes"), 1u);
  EXPECT_EQ(count(res, "added_edges"), 0u);
  EXPECT_EQ(errors(res), (std::vector<std::string>{"op[1]: Target node 'b' not found"}));
  EXPECT_EQ(*g.get_node_properties("a"), Bytes{0x80});

  res = batch(g, {op({{"op", Value::u64(7)}}), Value("x"), op({{"op", Value("ADD_NODE")}, {"id", Value("z")}}),
                  op({{"op", Value("add_node")}}), op({{"op", Value("add_node")}, {"id", Value("")}}),
                  op({{"op", Value("remove_node")}, {"id", Value("ghost")}}),
                  op({{"op", Value("remove_edge")}, {"source", Value("a")}, {"target", Value("ghost")}})});
  EXPECT_EQ(errors(res), (std::vector<std::string>{"op[0]: unknown operation ''", "op[1]: unknown operation ''",
                                                   "op[2]: unknown operation 'ADD_NODE'"}));
  EXPECT_EQ(count(res, "added_nodes"), 0u);
  EXPECT_EQ(count(res, "removed_nodes"), 1u);
  EXPECT_EQ(count(res, "removed_edges"), 1u);
  EXPECT_EQ(g.node_count(), 1u);

  // Replacing properties; keys stored sorted and the last repeated key wins.
  Bytes props_op;
  {
    ov::codec::Writer w;
    w.write_array_header(1);
    w.write_map_header(3);
    w.write_str("op"); w.write_str("add_node");
    w.write_str("id"); w.write_str("a");
    w.write_str("properties");
    w.write_map_header(3);
    w.write_str("z"); w.write_uint(1);
    w.write_str("b"); w.write_uint(2);
    w.write_str("z"); w.write_uint(3);
    props_op = w.take();
    props_op.push_back(0xff);  // trailing bytes are ignored
  }
  auto pr = batch_update(g, props_op);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(count(decode_msgpack_value(*pr)->as_object(), "added_nodes"), 1u);
  EXPECT_EQ(*g.get_node_properties("a"), mp_map({{"b", Value::u64(2)}, {"z", Value::u64(3)}}));

  res = batch(g, {op({{"op", Value("add_node")}, {"id", Value("b")}}),
                  op({{"op", Value("add_edge")}, {"source", Value("a")}, {"target", Value("b")},
                      {"properties", Value::u64(5)}}),
                  op({{"op", Value("remove_node")}, {"id", Value("a")}}),
                  op({{"op", Value("add_edge")}, {"source", Value("a")}, {"target", Value("b")}})});
  EXPECT_EQ(count(res, "added_edges"), 1u);
  EXPECT_EQ(errors(res), (std::vector<std::string>{"op[3]: Source node 'a' not found"}));

  // An id the graph store refuses (it would break ledger lines) is reported, not counted.
  res = batch(g, {op({{"op", Value("add_node")}, {"id", Value("x|y")}})});
  EXPECT_EQ(count(res, "added_nodes"), 0u);
  EXPECT_EQ(errors(res), (std::vector<std::string>{"op[0]: Node id 'x|y' must not contain '|' or a line break"}));
  EXPECT_FALSE(g.has_node("x|y"));
}

TEST(ComputePruneByLifecycle, SelectsByScoreAndAge) {
  const std::uint64_t now = 1'000'000;
  core::DoxalGraph g;
  auto add = [&](const char* id, Bytes props) { ASSERT_TRUE(g.add_node(id, std::move(props)).ok()); };
  add("noscore", mp_map({}));
  add("low", mp_map({{"score", Value::f64(0.1)}}));
  add("textscore", mp_map({{"score", Value("0.1")}}));
  add("old", mp_map({{"created_at", Value::u64(now - 500)}}));
  add("future", mp_map({{"created_at", Value::u64(now + 500)}, }));
  add("negative", mp_map({{"created_at", Value::i64(-5)}}));
  add("archived", mp_map({{"score", Value::u64(0)}, {"created_at", Value::u64(1)}, {"lifecycle_state", Value("archived")}}));
  add("Archived", mp_map({{"score", Value::u64(0)}, {"lifecycle_state", Value("Archived")}}));
  add("garbage", Bytes{0xc1});
  ASSERT_TRUE(g.add_edge("low", "old", Bytes{0x80}).ok());
  ASSERT_TRUE(g.add_edge("low", "old", Bytes{0x80}).ok());
  ASSERT_TRUE(g.add_edge("old", "noscore", Bytes{0x80}).ok());

  // Score rule only (age disabled).
  auto r = prune_by_lifecycle_at(g, 0, 0.5, now);
  EXPECT_EQ(r.nodes_removed, 2u);  // low, Archived
  EXPECT_EQ(r.nodes_archived, 2u);
  EXPECT_EQ(r.edges_removed, 1u);  // the pair low->old, once
  EXPECT_FALSE(g.has_node("low"));
  EXPECT_TRUE(g.has_node("archived"));
  EXPECT_TRUE(g.has_node("garbage"));

  // Age rule: only "old" is too old.
  r = prune_by_lifecycle_at(g, 100, 0.0, now);
  EXPECT_EQ(r.nodes_removed, 1u);
  EXPECT_EQ(r.edges_removed, 1u);
  EXPECT_FALSE(g.has_node("old"));
  EXPECT_TRUE(g.has_node("future"));
  EXPECT_TRUE(g.has_node("negative"));

  // A missing score counts as 1.0.
  r = prune_by_lifecycle_at(g, 0, 1.5, now);
  EXPECT_TRUE(!g.has_node("noscore") && !g.has_node("textscore"));
  EXPECT_TRUE(g.has_node("archived"));

  core::DoxalGraph empty;
  r = prune_by_lifecycle(empty, 10, 1.0);
  EXPECT_EQ(r.nodes_removed + r.edges_removed + r.nodes_archived, 0u);
}

TEST(ComputePruneByLifecycle, EdgeBetweenTwoSelectedCountsOnce) {
  core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", mp_map({{"score", Value::u64(0)}})).ok());
  ASSERT_TRUE(g.add_node("b", mp_map({{"score", Value::u64(0)}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", Bytes{0x80}).ok());
  auto r = prune_by_lifecycle_at(g, 0, 0.5, 10);
  EXPECT_EQ(r.nodes_removed, 2u);
  EXPECT_EQ(r.edges_removed, 1u);
  EXPECT_EQ(r.nodes_archived, 2u);
}

Object props_of(const core::DoxalGraph& g, const std::string& id) {
  return decode_msgpack_value(*g.get_node_properties(id))->as_object();
}

TEST(ComputeInferencePasses, ClosureWritesTypesAndEdges) {
  core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("tom", mp_map({{"type", Value("Cat")}})).ok());
  ASSERT_TRUE(g.add_node("a", mp_map({})).ok());
  ASSERT_TRUE(g.add_node("b", mp_map({})).ok());
  ASSERT_TRUE(g.add_node("bin", Bytes{0x81, 0xa4, 't', 'y', 'p', 'e', 0xc4, 0x01, 0x00}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", mp_map({{"type", Value("knows")}})).ok());
  ASSERT_TRUE(g.add_edge("a", "ghost_target_is_not_a_node", Bytes{}).ok() == false);

  auto none = run_closure_inference(g, {}, {}, {}, {}, {});
  EXPECT_TRUE(none.empty());

  auto out = run_closure_inference(g, {{"Cat", "Mammal"}, {"Mammal", "Animal"}}, {}, {"knows"}, {}, {});
  std::vector<InferredTriple> want{{"tom", "type", "Mammal", kClosureInferenceTag},
                                   {"tom", "type", "Animal", kClosureInferenceTag},
                                   {"b", "knows", "a", kClosureInferenceTag}};
  EXPECT_EQ(out, want);
  EXPECT_EQ(props_of(g, "tom").at("inferred_type"), Value("Animal"));
  EXPECT_TRUE(g.has_edge("b", "a"));
  auto recs = g.get_edge_properties("b", "a");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], mp_map({{"inferred", Value(true)}, {"type", Value("knows")}}));
  {
    auto guard = g.lock_write();
    auto bi = guard.ctx.topology.index_of("b");
    auto ai = guard.ctx.topology.index_of("a");
    auto e = guard.ctx.topology.graph.find_edge(*bi, *ai);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(guard.ctx.topology.graph.edge_weight(*e), "b:a");
  }
  // A second run finds the edge already known but derives the types again.
  auto again = run_closure_inference(g, {{"Cat", "Mammal"}, {"Mammal", "Animal"}}, {}, {"knows"}, {}, {});
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(g.get_edge_properties("b", "a").size(), 1u);
}

TEST(ComputeInferencePasses, ImpliedEdgeWithMissingEndOrExistingEdge) {
  core::DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", mp_map({})).ok());
  ASSERT_TRUE(g.add_node("b", mp_map({})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", mp_map({{"type", Value("p")}})).ok());
  ASSERT_TRUE(g.add_edge("b", "a", mp_map({})).ok());  // untyped reverse edge
  auto out = run_closure_inference(g, {}, {}, {"p"}, {}, {});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(g.get_edge_properties("b", "a").size(), 2u);
  EXPECT_EQ(*g.in_degree("a"), 1u);  // no second topology edge
  // An implied edge to a non-node: the record is written, no topology edge.
  g.edge_properties().upsert(core::EdgeKey{"a", "ghost"}, [](core::EdgePropList& l) {
    l.push_back(core::make_buf(mp_map({{"type", Value("q")}})));
  });
  auto out2 = run_closure_inference(g, {}, {}, {"q"}, {}, {});
  ASSERT_EQ(out2.size(), 1u);
  EXPECT_EQ(out2[0].subject, "ghost");
  EXPECT_EQ(g.get_edge_properties("ghost", "a").size(), 1u);
  EXPECT_FALSE(g.has_node("ghost"));
}

TEST(ComputeInferencePasses, DomainRange) {
  core::DoxalGraph g;
  for (auto id : {"x", "y", "z"}) ASSERT_TRUE(g.add_node(id, mp_map({})).ok());
  ASSERT_TRUE(g.add_node("t", mp_map({{"inferred_types", Value("oops")}})).ok());
  ASSERT_TRUE(g.add_edge("x", "y", mp_map({{"type", Value("owns")}})).ok());
  ASSERT_TRUE(g.add_edge("x", "z", mp_map({{"type", Value("owns")}})).ok());
  ASSERT_TRUE(g.add_edge("t", "y", mp_map({{"type", Value("owns")}})).ok());
  auto out = run_domain_range_inference(g, {{"owns", "Owner"}}, {{"owns", "Thing"}});
  EXPECT_EQ(out.size(), 6u);
  std::size_t domain = 0;
  for (auto& t : out) {
    EXPECT_EQ(t.predicate, "rdf:type");
    if (t.inference_type == "domain_inference") ++domain;
  }
  EXPECT_EQ(domain, 3u);
  EXPECT_EQ(props_of(g, "x").at("inferred_types"), Value(Array{Value("Owner")}));
  EXPECT_EQ(props_of(g, "y").at("inferred_types"), Value(Array{Value("Thing")}));
  EXPECT_EQ(props_of(g, "t").at("inferred_types"), Value("oops"));
  // Repeating gives the same triples again; the arrays stay unique.
  EXPECT_EQ(run_domain_range_inference(g, {{"owns", "Owner"}}, {{"owns", "Thing"}}).size(), 6u);
  EXPECT_EQ(props_of(g, "x").at("inferred_types"), Value(Array{Value("Owner")}));
}

TEST(ComputeInferencePasses, PropertyChains) {
  core::DoxalGraph g;
  for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(g.add_node(id, mp_map({})).ok());
  for (auto [s, t] : std::vector<std::pair<const char*, const char*>>{{"a", "b"}, {"b", "c"}, {"c", "d"}})
    ASSERT_TRUE(g.add_edge(s, t, mp_map({{"type", Value("parent")}})).ok());
  auto out = run_property_chain_inference(g, {{"parent", "parent", "grandparent"}});
  std::vector<InferredTriple> want{{"a", "grandparent", "c", "property_chain"},
                                   {"b", "grandparent", "d", "property_chain"}};
  std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.subject < y.subject; });
  EXPECT_EQ(out, want);
  EXPECT_EQ(g.get_edge_properties("a", "c")[0],
            mp_map({{"chain", Value(true)}, {"inferred", Value(true)}, {"type", Value("grandparent")}}));
  EXPECT_TRUE(g.has_edge("a", "c"));
  EXPECT_FALSE(g.has_edge("a", "d"));
  EXPECT_TRUE(run_property_chain_inference(g, {{"parent", "parent", "grandparent"}}).empty());
}

TEST(ComputeGraphViewBridge, MatchesContainerOrder) {
  core::DoxalGraph g;
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(g.add_node(id, mp_map({{"id", Value(id)}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", mp_map({{"weight", Value::u64(3)}})).ok());
  ASSERT_TRUE(g.add_edge("a", "c", Bytes{0x80}).ok());
  g.remove_node("b");
  ASSERT_TRUE(g.add_node("d", mp_map({})).ok());
  ASSERT_TRUE(g.add_edge("d", "a", Bytes{0x80}).ok());
  auto in = from_graph_view(core::build_graph_view(g));
  EXPECT_EQ(in.node_count(), 3u);
  auto a = *in.index_of("a");
  EXPECT_EQ(in.nodes[a].out_edges.size(), 1u);
  EXPECT_EQ(in.id_of(in.target_of(in.nodes[a].out_edges[0])), "c");
  EXPECT_EQ(in.nodes[a].in_edges.size(), 1u);
  ASSERT_NE(in.node_properties_of(a), nullptr);
  EXPECT_EQ(*in.node_properties_of(a), mp_map({{"id", Value("a")}}));
  EXPECT_NE(in.first_edge_blob("d", "a"), nullptr);
  EXPECT_EQ(weakly_connected_components(in).size(), 1u);
  auto topo = topological_order(in);
  ASSERT_TRUE(topo.ok());
  EXPECT_EQ(topo->front(), "d");
  // The view overloads run the same kernels.
  const auto view = core::build_graph_view(g);
  EXPECT_EQ(*topological_order(view), *topo);
  EXPECT_EQ(graph_view_pagerank(view, 0.85, 30), graph_view_pagerank(in, 0.85, 30));
  EXPECT_EQ(minimum_spanning_forest(view).size(), 2u);
}

}  // namespace
}  // namespace ov::compute
