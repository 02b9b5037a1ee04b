#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "helpers.hpp"
#include "ov/util/siphash.hpp"
#include "ov/core/options.hpp"

using namespace ovt;

namespace {
std::vector<std::string> ids_of(const std::vector<std::pair<std::string, Bytes>>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.first);
  return out;
}
}  // namespace

TEST(CoreIndexes, LabelReads) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("n2", enc({{"type", Value("A")}, {"labels", Value(Array{Value("A"), Value("B"), Value::u64(1)})}})).ok());
  ASSERT_TRUE(g.add_node("n1", enc({{"node_type", Value("A")}})).ok());
  ASSERT_TRUE(g.add_node("n3", enc({{"type", Value("Person")}, {"labels", Value("C")}})).ok());
  ASSERT_TRUE(g.add_node("n4", raw({0x91, 0x01})).ok());
  EXPECT_EQ(ids_of(g.nodes_with_label("A", 0)), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(ids_of(g.nodes_with_label("B", 0)), (std::vector<std::string>{"n2"}));
  EXPECT_TRUE(g.nodes_with_label("person", 0).empty());
  EXPECT_TRUE(g.nodes_with_label("C", 0).empty());
  EXPECT_EQ(ids_of(g.nodes_with_label("A", 1)), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(g.nodes_with_label("", 0).size(), 4u);
  EXPECT_EQ(g.nodes_with_label("", 2).size(), 2u);
  ASSERT_TRUE(g.label_index_cache().has_value());
  g.remove_node("n1");  // removed after the build, before any invalidation
  EXPECT_EQ(ids_of(g.nodes_with_label("A", 0)), (std::vector<std::string>{"n2"}));
  mark_graph_changed(g);
  EXPECT_FALSE(g.label_index_cache().has_value());
}

TEST(CoreIndexes, LabelIndexBuiltAcrossAChangeIsNotKept) {
  // A build long enough for a change to land in the middle of it; whatever
  // the timing, a kept index must show the change.
  DoxalGraph g;
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(g.add_node("n" + std::to_string(i), enc({{"type", Value("A")}, {"pad", Value(std::string(64, 'x'))}})).ok());
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started = true;
    (void)g.nodes_with_label("A", 1);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // Late nodes land in every shard, so a build caught midway has seen
    // some of them and missed others.
    auto w = g.lock_write();
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(add_node_locked(w.ctx, "late" + std::to_string(i), make_buf(enc({{"type", Value("A")}}))).ok());
  }
  mark_graph_changed(g);
  reader.join();
  auto all = g.nodes_with_label("A", 0);
  EXPECT_EQ(all.size(), 21000u);
}

TEST(CoreIndexes, PropertyIndexSettingsAndValueTexts) {
  const CoreOptions saved = core_options();
  set_core_options({.max_indexed_properties = max_indexed_properties_from("2"),
                    .indexed_properties = indexed_properties_from(" a , b,, c ")});
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("i", enc({{"a", Value::u64(3)}, {"b", Value(true)}})).ok());
  ASSERT_TRUE(g.add_node("f", enc({{"a", Value::f64(3.0)}, {"b", Value(Array{})}})).ok());
  EXPECT_EQ(*g.nodes_with_property_value("a", "3"), std::vector<std::string>{"i"});
  EXPECT_EQ(g.property_index_cache()->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*g.nodes_with_property_value("a", "3.0"), std::vector<std::string>{"f"});
  EXPECT_EQ(*g.nodes_with_property_value("b", "true"), std::vector<std::string>{"i"});
  EXPECT_TRUE(g.nodes_with_property_value("a", "nothing")->empty());
  EXPECT_FALSE(g.nodes_with_property_value("c", "x"));
  EXPECT_FALSE(g.nodes_with_property_value("zz", "x"));
  for (const char* m : {"0", "-3", "word"}) EXPECT_EQ(max_indexed_properties_from(m), 32u) << m;
  EXPECT_EQ(max_indexed_properties_from(std::nullopt), 32u);
  EXPECT_EQ(max_indexed_properties_from(" +7 "), 7u);
  set_core_options(saved);
  invalidate_read_caches(g);
  EXPECT_EQ(*g.nodes_with_property_value("zz", "x"), std::vector<std::string>{});

  struct Case { Value v; std::optional<std::string> text; };
  for (const auto& c : std::vector<Case>{{Value(false), "false"}, {Value::i64(-4), "-4"}, {Value::f64(1e16), "1e+16"},
                                         {Value::f64(1500), "1500.0"}, {Value::f64(1.5e-7), "1.5e-7"},
                                         {Value("t"), "t"}, {Value(), std::nullopt}, {Value(Object{}), std::nullopt}})
    EXPECT_EQ(index_value_text(c.v), c.text);
}

TEST(CoreIndexes, IncrementalIndexSetting) {
  struct Case { const char* text; bool want; };
  for (auto c : std::vector<Case>{{nullptr, true}, {" Off ", false}, {"0", false}, {"NO", false}, {"false", false},
                                  {"2", true}, {"", true}, {"on", true}})
    EXPECT_EQ(incremental_index_from(c.text ? std::optional<std::string_view>(c.text) : std::nullopt), c.want)
        << (c.text ? c.text : "unset");
}

TEST(CoreIndexes, HookFanOutAndSemanticStoreHook) {
  auto g = DoxalGraph::create();
  {
    auto lk = g->embeddings_for_write();
    semantic_store_insert_row(lk.value, "x", {1, 0});
    semantic_store_insert_row(lk.value, "y", {0, 1});
  }
  struct Counting : SecondaryIndexHook {
    bool wants;
    int* calls;
    Counting(bool w, int* c) : wants(w), calls(c) {}
    bool wants_change_sets() const override { return wants; }
    BatchOutcome apply_batch(DoxalGraph&, const ChangeSet&) override {
      ++*calls;
      return {BatchOutcome::Kind::Failed, "nope"};
    }
  };
  int calls = 0;
  register_index_hook(*g, std::make_unique<Counting>(false, &calls));
  EXPECT_FALSE(g->index_hooks().wants_change_sets.load());
  register_index_hook(*g, std::make_unique<Counting>(true, &calls));
  EXPECT_TRUE(g->index_hooks().wants_change_sets.load());
  EXPECT_EQ(run_index_hooks(*g, ChangeSet{}), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(calls, 0);
  ChangeSet cs;
  cs.nodes_removed = {"x", "absent"};
  EXPECT_EQ(run_index_hooks(*g, cs), (std::pair<std::uint64_t, std::uint64_t>{1, 5}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(g->embeddings().value.ids, std::vector<std::string>{"y"});

  IndexQuery q{IndexQuery::Kind::Label, "A", {}};
  EXPECT_TRUE(g->index_hooks().builtin_hooks[0]->can_answer(q));
  EXPECT_FALSE(g->index_hooks().builtin_hooks[1]->can_answer(q));
  EXPECT_FALSE(g->index_hooks().builtin_hooks[2]->can_answer(q));
}

TEST(CoreChange, MarkCountsNotifiesAndPrunesListeners) {
  DoxalGraph g;
  struct Rec : GraphChangeListener {
    std::vector<std::uint64_t>* log;
    int tag;
    Rec(std::vector<std::uint64_t>* l, int t) : log(l), tag(t) {}
    void on_graph_changed(std::uint64_t v) override { log->push_back(v * 10 + std::uint64_t(tag)); }
  };
  std::vector<std::uint64_t> log;
  auto first = std::make_shared<Rec>(&log, 1);
  auto middle = std::make_shared<Rec>(&log, 2);
  auto third = std::make_shared<Rec>(&log, 3);
  register_change_listener(g.change_notifier(), first);
  register_change_listener(g.change_notifier(), middle);
  register_change_listener(g.change_notifier(), third);
  g.clear_dirty();
  mark_graph_changed(g);
  middle.reset();
  mark_graph_changed(g);
  EXPECT_EQ(log, (std::vector<std::uint64_t>{11, 12, 13, 21, 23}));
  EXPECT_EQ(g.change_notifier().listener_count(), 2u);
  EXPECT_TRUE(g.is_dirty());
  EXPECT_EQ(g.change_count(), 2u);
  first.reset();
  third.reset();
  mark_graph_changed(g);
  EXPECT_FALSE(g.change_notifier().enabled());
}

TEST(CoreResultCache, LeastRecentlyUsedEviction) {
  ResultCache c(2);
  ResultCacheKey a{1, 0, 0, 0}, b{2, 0, 0, 0}, d{3, 0, 0, 0};
  c.put(a, raw({1}));
  c.put(b, raw({2}));
  EXPECT_EQ(*c.get(a), raw({1}));
  c.put(d, raw({3}));
  EXPECT_FALSE(c.get(b));
  EXPECT_TRUE(c.get(a));
  EXPECT_TRUE(c.get(d));
  c.put(a, raw({9}));  // replace in a full cache evicts nothing
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(*c.get(a), raw({9}));
  std::uint64_t clk = c.clock();
  EXPECT_FALSE(c.get(ResultCacheKey{1, 0, 0, 1}));  // word 4 counts
  EXPECT_EQ(c.clock(), clk + 1);
  EXPECT_EQ(c.hits(), 4u);
  EXPECT_EQ(c.misses(), 2u);

  ResultCache off(0);
  off.put(a, raw({1}));
  EXPECT_FALSE(off.get(a));
  EXPECT_EQ(off.misses(), 1u);

  auto k1 = result_cache_key("cypher", "MATCH (n) RETURN n");
  auto k2 = result_cache_key("sparql", "MATCH (n) RETURN n");
  EXPECT_NE(k1, k2);
  EXPECT_NE(k1.first, k1.second);
  // The hashed stream: seed (8 bytes LE), scope, 0xFF, query length (8 bytes LE), query.
  std::string q = "MATCH (n) RETURN n";
  std::string stream = std::string("\x15\x7c\x4a\x7f\xb9\x79\x37\x9e", 8) + "cypher" + std::string(1, '\xff') +
                       std::string(1, char(q.size())) + std::string(7, '\0') + q;
  EXPECT_EQ(k1.second, ov::util::siphash13(0, 0, stream));
  EXPECT_EQ(k1.first, ov::util::siphash13(0, 0, std::string(8, '\0') + stream.substr(8)));
}

TEST(CoreSemanticStore, ConstructorsAndRemoval) {
  auto s = semantic_store_from_parts(0, {"a", "b", "a"}, std::vector<float>(12, 1.0f));
  EXPECT_EQ(s.dim, 4u);
  EXPECT_EQ(s.slot_of.at("a"), 2u);
  EXPECT_EQ(semantic_store_from_parts(0, {}, {1, 2}).dim, 0u);

  auto t = semantic_store_new({{"x", {1, 2}}, {"e", {}}, {"y", {3, 4}}, {"bad", {1, NAN}}, {"x", {5, 6}}});
  EXPECT_EQ(t.ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(t.data, (std::vector<float>{5, 6, 3, 4}));
  auto u = semantic_store_new({{"x", {1, 2}}, {"y", {3, 4, 5}}});
  EXPECT_EQ(u.dim, 3u);
  EXPECT_EQ(u.ids, std::vector<std::string>{"y"});

  auto r = semantic_store_new({{"p", {1}}, {"q", {2}}, {"s", {3}}});
  EXPECT_FALSE(semantic_store_remove(r, "zz"));
  EXPECT_TRUE(semantic_store_remove(r, "p"));
  EXPECT_EQ(r.ids, (std::vector<std::string>{"s", "q"}));
  EXPECT_EQ(r.data, (std::vector<float>{3, 2}));
  EXPECT_EQ(r.slot_of.at("s"), 0u);
  EXPECT_FLOAT_EQ(r.norms[0], 3.0f);
  // Ragged stores taken from a snapshot never read out of bounds.
  auto ragged = semantic_store_from_parts(2, {"a", "b", "c"}, {1, 2, 3});
  EXPECT_TRUE(semantic_store_remove(ragged, "a"));
  EXPECT_TRUE(semantic_store_remove(ragged, "c"));
  EXPECT_TRUE(semantic_store_remove(ragged, "b"));
  EXPECT_EQ(ragged.count(), 0u);
}
