#include "helpers.hpp"
#include "ov/core/options.hpp"

using namespace ovt;

TEST(CoreRecord, NewRecordIsEmptyDirtyAndQuiet) {
  auto g = DoxalGraph::create();
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_EQ(g->change_count(), 0u);
  EXPECT_TRUE(g->is_dirty());
  EXPECT_FALSE(g->change_notifier().enabled());
  EXPECT_TRUE(g->get_ledger().empty());
  EXPECT_EQ(g->index_hooks().builtin_hooks.size(), 4u);
}

TEST(CoreRecord, ResultCacheCapacitySetting) {
  struct Case { const char* text; std::optional<std::uint64_t> want; };
  for (auto c : std::vector<Case>{{"", std::nullopt}, {" 5", std::nullopt}, {"-5", std::nullopt},
                                  {"5x", std::nullopt}, {"18446744073709551616", std::nullopt},
                                  {"18446744073709551615", UINT64_MAX}, {"+42", 42}, {"0", 0}, {"+", std::nullopt}})
    EXPECT_EQ(parse_cache_capacity(c.text), c.want) << c.text;
  EXPECT_EQ(result_cache_capacity_from("junk"), 256u);
  EXPECT_EQ(result_cache_capacity_from(std::nullopt), 256u);
  EXPECT_EQ(result_cache_capacity_from("+42"), 42u);
  const CoreOptions saved = core_options();
  set_core_options({.result_cache_capacity = 42});
  EXPECT_EQ(DoxalGraph().result_cache().capacity(), 42u);
  set_core_options(saved);
  EXPECT_EQ(DoxalGraph().result_cache().capacity(), 256u);
}

TEST(CoreRecord, StableIndexesAreReusedLastInFirstOut) {
  DoxalGraph g;
  for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(g.add_node(id, {}).ok());
  g.remove_node("b");
  g.remove_node("d");
  EXPECT_EQ(g.topology().node_map.at("a"), 0u);
  EXPECT_EQ(g.topology().node_map.at("c"), 2u);
  ASSERT_TRUE(g.add_node("x", {}).ok());
  ASSERT_TRUE(g.add_node("y", {}).ok());
  ASSERT_TRUE(g.add_node("z", {}).ok());
  EXPECT_EQ(g.topology().node_map.at("x"), 3u);  // most recently vacated
  EXPECT_EQ(g.topology().node_map.at("y"), 1u);
  EXPECT_EQ(g.topology().node_map.at("z"), 4u);  // none vacant: a new index
}

TEST(CoreRecord, ForkCopiesContentExactlyAndIndependently) {
  auto g = DoxalGraph::create();
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(g->add_node(id, enc({{"n", Value(id)}})).ok());
  ASSERT_TRUE(g->add_edge("a", "b", raw({0x80})).ok());
  ASSERT_TRUE(g->add_edge("a", "b", raw({0x81, 0xa1, 0x77, 0x01})).ok());
  g->remove_node("c");
  {
    auto lk = g->embeddings_for_write();
    semantic_store_insert_row(lk.value, "a", {1, 2});
  }
  mark_graph_changed(*g);
  struct L : GraphChangeListener { void on_graph_changed(std::uint64_t) override {} };
  auto l = std::make_shared<L>();
  register_change_listener(g->change_notifier(), l);

  auto f = fork_graph(*g);
  EXPECT_EQ(f->change_count(), 0u);
  EXPECT_TRUE(f->is_dirty());
  EXPECT_FALSE(f->change_notifier().enabled());
  EXPECT_EQ(f->topology().node_map, g->topology().node_map);
  EXPECT_EQ(f->topology().graph.free_node_head(), 2u);
  EXPECT_EQ(f->get_ledger(), g->get_ledger());
  EXPECT_EQ(f->get_edge_properties("a", "b"), g->get_edge_properties("a", "b"));
  EXPECT_EQ(f->embeddings().value.ids, std::vector<std::string>{"a"});
  // The buffers are shared, not copied.
  EXPECT_EQ(f->node_properties().get("a")->get(), g->node_properties().get("a")->get());
  ASSERT_TRUE(f->add_node("c2", {}).ok());
  EXPECT_EQ(f->topology().node_map.at("c2"), 2u);
  EXPECT_FALSE(g->has_node("c2"));
  g->remove_edge("a", "b");
  EXPECT_EQ(f->edge_count(), 2u);
}

TEST(CoreRecord, ClearKeepsCounterListenersAndHooks) {
  auto g = DoxalGraph::create();
  ASSERT_TRUE(g->add_node("a", {}).ok());
  ASSERT_TRUE(g->add_node("b", {}).ok());
  ASSERT_TRUE(g->add_edge("a", "b", {}).ok());
  {
    auto lk = g->embeddings_for_write();
    semantic_store_insert_row(lk.value, "a", {1});
  }
  g->result_cache().put({1, 2, 3, 0}, raw({1}));
  mark_graph_changed(*g);
  register_index_hook(*g, std::make_unique<SecondaryIndexHook>());
  clear_graph(*g);
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_EQ(g->edge_count(), 0u);
  EXPECT_TRUE(g->get_ledger().empty());
  EXPECT_EQ(g->embeddings().value.count(), 0u);
  EXPECT_EQ(g->result_cache().size(), 0u);
  EXPECT_EQ(g->change_count(), 1u);
  EXPECT_EQ(g->index_hooks().registered_hooks.size(), 1u);
  ASSERT_TRUE(g->add_node("n", {}).ok());
  EXPECT_EQ(g->topology().node_map.at("n"), 0u);
}

TEST(CorePrimitives, LedgerLinesGolden) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", raw({0x81, 0xa1, 0x61, 0x01})).ok());
  ASSERT_TRUE(g.add_node("b", {}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({0x80})).ok());
  EXPECT_TRUE(g.compare_and_set_node_fields("a", {}, {{"z", Value::f64(1.5)}}));
  EXPECT_EQ(g.invalidate_edge("a", "b", "r", 5, 6), 0u);
  g.remove_edge("a", "b");
  g.remove_node("b");
  g.remove_node("missing");
  g.remove_edge("a", "missing");
  EXPECT_EQ(g.get_ledger(), (std::vector<std::string>{
                                "ADD_NODE|a|81a16101",
                                "ADD_NODE|b|",
                                "ADD_EDGE|a|b|80",
                                "CAS_NODE|a|82a16101a17acb3ff8000000000000",
                                "REMOVE_EDGE|a|b",
                                "REMOVE_NODE|b",
                            }));
}

TEST(CorePrimitives, AddEdgeErrorsAndUnsafeIds) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", {}).ok());
  struct Case { const char* s; const char* t; const char* msg; };
  for (auto c : std::vector<Case>{{"x", "y", "Source node 'x' not found"},
                                  {"x", "a", "Source node 'x' not found"},
                                  {"a", "y", "Target node 'y' not found"}}) {
    auto st = g.add_edge(c.s, c.t, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.msg);
  }
  for (const char* bad : {"a|b", "line\nbreak", "cr\r"}) {
    auto st = g.add_node(bad, {});
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.message(), unsafe_id_message(bad));
  }
  EXPECT_EQ(g.get_ledger().size(), 1u);
  EXPECT_EQ(g.node_count(), 1u);
}

TEST(CorePrimitives, ParallelEdgesRemoveTogetherAndReverseStays) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", {}).ok());
  ASSERT_TRUE(g.add_node("a", raw({0x80})).ok());  // replaced, same node
  ASSERT_TRUE(g.add_node("b", {}).ok());
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.topology().graph.node_bound(), 2u);
  EXPECT_EQ(*g.get_node_properties("a"), raw({0x80}));
  ASSERT_TRUE(g.add_edge("a", "b", raw({1})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({2})).ok());
  ASSERT_TRUE(g.add_edge("b", "a", raw({3})).ok());
  EXPECT_EQ(g.get_edge_properties("a", "b"), (std::vector<Bytes>{raw({1}), raw({2})}));
  g.remove_edge("a", "b");
  EXPECT_FALSE(g.has_edge("a", "b"));
  EXPECT_TRUE(g.has_edge("b", "a"));
  EXPECT_TRUE(g.get_edge_properties("a", "b").empty());
  EXPECT_EQ(g.edge_count(), 1u);
  ASSERT_TRUE(g.add_edge("a", "a", raw({4})).ok());
  g.remove_node("a");
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(g.get_edge_properties("a", "a").empty());
  EXPECT_TRUE(g.get_edge_properties("b", "a").empty());
  EXPECT_EQ(g.topology().graph.edge_count(), 0u);
}

TEST(CorePrimitives, LedgerTrimsToHalfPlusOne) {
  MutationLedger l;
  for (int i = 0; i < 100000; ++i) ledger_append(l, std::to_string(i + 1));
  EXPECT_EQ(l.lines.size(), 100000u);
  ledger_append(l, "next");
  EXPECT_EQ(l.lines.size(), 50001u);
  EXPECT_EQ(l.lines.front(), "50001");
  EXPECT_EQ(l.lines.back(), "next");
}

TEST(CorePrimitives, CompareAndSetConditions) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("n", enc({{"x", Value::f64(1.0)}, {"s", Value("t")}})).ok());
  ASSERT_TRUE(g.add_node("arr", raw({0x91, 0x01})).ok());
  struct Case { Object cond; bool want; const char* what; };
  std::vector<Case> cases = {
      {{{"x", Value::u64(1)}}, false, "1 does not equal 1.0"},
      {{{"x", Value::f64(1.0)}}, true, "1.0 equals 1.0"},
      {{{"missing", Value()}}, true, "null matches an absent field"},
      {{{"missing", Value::u64(0)}}, false, "absent is null"},
      {{{"s", Value("t")}, {"x", Value::f64(2)}}, false, "second condition fails"},
  };
  for (const auto& c : cases) EXPECT_EQ(g.compare_and_set_node_fields("n", c.cond, {{"w", Value()}}), c.want) << c.what;
  auto m = props_of(g, "n");
  EXPECT_TRUE(m.at("w").is_null());
  EXPECT_FALSE(g.compare_and_set_node_fields("arr", {}, {{"w", Value()}}));
  EXPECT_FALSE(g.compare_and_set_node_fields("nobody", {}, {{"w", Value()}}));
}

TEST(CorePrimitives, FilteredRemovalAndRelationshipTest) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", enc({{"k", Value::u64(5)}})).ok());
  ASSERT_TRUE(g.add_node("b", enc({})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"relationship", Value("x")}, {"type", Value("y")}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"type", Value("z")}})).ok());
  EXPECT_TRUE(g.has_edge_with_relationship("a", "b", "x"));
  EXPECT_FALSE(g.has_edge_with_relationship("a", "b", "y"));
  EXPECT_TRUE(g.has_edge_with_relationship("a", "b", "z"));
  EXPECT_FALSE(g.has_edge_with_relationship("b", "a", "z"));
  using ov::types::PropertyFilter;
  using ov::types::CompareOp;
  auto w = g.lock_write();
  EXPECT_FALSE(remove_node_if_matches(w.ctx, "a", PropertyFilter::compare("k", CompareOp::Gt, Value::u64(5))));
  EXPECT_TRUE(remove_node_if_matches(w.ctx, "b", PropertyFilter::compare("id", CompareOp::Eq, Value("b"))));
  EXPECT_TRUE(forget_or_remove_node_locked(w.ctx, "a", false));
  EXPECT_TRUE(node_properties_map(g.node_properties(), "a")->at("forgotten").as_bool());
  EXPECT_TRUE(forget_or_remove_node_locked(w.ctx, "a", true));
  EXPECT_FALSE(forget_or_remove_node_locked(w.ctx, "a", true));
}
