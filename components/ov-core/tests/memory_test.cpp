#include "helpers.hpp"

using namespace ovt;

TEST(CoreReplay, ReplaysOwnLedgerToTheSameBytes) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", enc({{"k", Value::u64(1)}})).ok());
  ASSERT_TRUE(g.add_node("b", {}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({0x80})).ok());
  EXPECT_TRUE(g.compare_and_set_node_fields("a", {}, {{"z", Value::u64(2)}}));
  auto lines = g.get_ledger();
  DoxalGraph h;
  ASSERT_TRUE(h.apply_ledger(lines).ok());
  EXPECT_EQ(*h.get_node_properties("a"), enc({{"k", Value::u64(1)}}));  // CAS lines are not replayed
  EXPECT_EQ(h.get_edge_properties("a", "b"), (std::vector<Bytes>{raw({0x80})}));
  EXPECT_EQ(h.get_ledger(), (std::vector<std::string>(lines.begin(), lines.begin() + 3)));
  EXPECT_EQ(h.change_count(), 1u);
}

TEST(CoreReplay, LineShapes) {
  DoxalGraph g;
  ASSERT_TRUE(g.apply_ledger({"ADD_NODE|a|", "ADD_NODE|b|", "ADD_EDGE|a|b|", "REMOVE_NODE|a"}).ok());
  EXPECT_EQ(g.node_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.get_ledger().size(), 4u);
  std::uint64_t before = g.change_count();
  ASSERT_TRUE(g.apply_ledger({"ADD_NODE|x", "ADD_EDGE|b|b", "REMOVE_NODE", "add_node|y|", " ADD_NODE|y|", "",
                              "CAS_NODE|b|80", "INVALIDATE_EDGE|b|b|r|1|2", "ADD_EDGE|b|zz|", "REMOVE_NODE|zz"})
                  .ok());
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_EQ(g.get_ledger().size(), 4u);
  EXPECT_EQ(g.change_count(), before);  // nothing acted, nothing moves
  ASSERT_TRUE(g.apply_ledger({"ADD_NODE|k|abc", "ADD_NODE|m|80|ignored", "ADD_NODE|u|8A"}).ok());
  EXPECT_EQ(*g.get_node_properties("k"), raw({0x61, 0x62, 0x63}));  // not hexadecimal: taken as text
  EXPECT_EQ(*g.get_node_properties("m"), raw({0x80}));
  EXPECT_EQ(*g.get_node_properties("u"), raw({0x38, 0x41}));  // upper case is not what the ledger writes
  EXPECT_EQ(g.get_ledger()[4], "ADD_NODE|k|616263");
  ASSERT_TRUE(g.apply_ledger({}).ok());
}

TEST(CoreTouch, SetsConfidenceAndTime) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("n", enc({{"confidence", Value::f64(0.25)}, {"last_access", Value::u64(10)}, {"o", Value("k")}})).ok());
  ASSERT_TRUE(g.add_node("empty", {}).ok());
  ASSERT_TRUE(g.add_node("arr", raw({0x90})).ok());
  EXPECT_EQ(g.touch_nodes({"n", "n", "empty", "arr", "missing"}, 500), 2u);
  auto m = props_of(g, "n");
  EXPECT_EQ(m.at("confidence"), Value::f64(1.0));
  EXPECT_EQ(m.at("last_access"), Value::u64(500));
  EXPECT_EQ(m.at("o"), Value("k"));
  EXPECT_EQ(*g.get_node_properties("arr"), raw({0x90}));
  EXPECT_EQ(g.get_ledger().size(), 3u);
}

TEST(CoreDecay, ConfidenceDecayWorkedExamples) {
  struct Case { Object m; double half; bool decayed; double conf; const char* what; };
  std::vector<Case> cases = {
      {{{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(100)}}, 100, true, 0.4, "one half-life"},
      {{{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(100)}, {"half_life", Value::u64(50)}}, 100, true, 0.2, "own half-life"},
      {{{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(100)}, {"half_life", Value::u64(0)}}, 100, true, 0.4, "zero own"},
      {{{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(100)}, {"half_life", Value::i64(-5)}}, 100, true, 0.4, "negative own"},
      {{{"confidence", Value::f64(3.0)}, {"last_access", Value::u64(100)}}, 100, true, 1.0, "clamped high"},
      {{{"confidence", Value::f64(-0.2)}, {"last_access", Value::u64(100)}}, 100, true, 0.0, "clamped low"},
      {{{"confidence", Value::f64(0.3)}}, 100, false, 0.3, "no time key"},
      {{{"last_access", Value::f64(100)}, {"updated_at", Value::u64(100)}}, 100, true, 0.5, "float time passed over"},
      {{{"last_access", Value::i64(-1)}, {"created_at", Value::u64(100)}}, 100, true, 0.5, "negative time passed over"},
      {{{"last_access", Value::u64(300)}}, 100, false, 1.0, "future start"},
      {{{"last_access", Value::u64(100)}}, 0, false, 1.0, "no half-life"},
      {{}, 100, false, 1.0, "empty map"},
  };
  for (auto& c : cases) {
    auto [d, conf] = apply_confidence_decay(c.m, 200, c.half);
    EXPECT_EQ(d, c.decayed) << c.what;
    EXPECT_DOUBLE_EQ(conf, c.conf) << c.what;
    if (d) {
      EXPECT_EQ(c.m.at("last_access"), Value::u64(200)) << c.what;
      EXPECT_EQ(c.m.at("confidence"), Value::f64(c.conf)) << c.what;
    }
  }
}

TEST(CoreDecay, SweepDecaysPrunesAndMarks) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("n", enc({{"confidence", Value::f64(0.8)}, {"last_access", Value::u64(100)}})).ok());
  ASSERT_TRUE(g.add_node("low", enc({{"confidence", Value::f64(0.1)}})).ok());
  ASSERT_TRUE(g.add_node("eq", enc({{"confidence", Value::f64(0.3)}})).ok());
  ASSERT_TRUE(g.add_node("junk", raw({0x91, 0x00})).ok());
  ASSERT_TRUE(g.add_edge("n", "eq", enc({{"confidence", Value::f64(0.9)}, {"last_access", Value::u64(100)}})).ok());
  ASSERT_TRUE(g.add_edge("n", "eq", enc({{"confidence", Value::f64(0.1)}, {"last_access", Value::u64(100)}})).ok());
  ASSERT_TRUE(g.add_edge("eq", "n", enc({})).ok());
  auto rep = g.decay_sweep(200, 100, 0.3, true);
  EXPECT_EQ(rep, (DecaySweepReport{1, 2, 1, 1}));
  auto m = props_of(g, "n");
  EXPECT_DOUBLE_EQ(num(m, "confidence"), 0.4);
  EXPECT_EQ(m.at("last_access"), Value::u64(200));
  EXPECT_FALSE(g.has_node("low"));
  EXPECT_TRUE(g.has_node("eq"));
  EXPECT_TRUE(g.has_node("junk"));
  EXPECT_FALSE(g.has_edge("n", "eq"));
  EXPECT_TRUE(g.has_edge("eq", "n"));
  EXPECT_EQ(g.change_count(), 1u);
  auto quiet = g.decay_sweep(200, 100, 0.0, true);
  EXPECT_EQ(quiet, DecaySweepReport{});
  EXPECT_EQ(g.change_count(), 1u);
  // With no half-life nothing decays, but items under the floor still go.
  auto rep2 = g.decay_sweep(300, 0, 0.35, true);
  EXPECT_EQ(rep2, (DecaySweepReport{0, 0, 1, 0}));
  EXPECT_FALSE(g.has_node("eq"));
}

TEST(CoreImportance, DecayReinforceEvict) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("m", enc({{"importance", Value::f64(1.0)}, {"last_decay_ms", Value::u64(1000)}})).ok());
  ASSERT_TRUE(g.add_node("acc", enc({{"importance", Value::f64(0.8)}, {"last_access_ms", Value::u64(0)}})).ok());
  ASSERT_TRUE(g.add_node("neg", enc({{"importance", Value::f64(-2.0)}, {"last_decay_ms", Value::u64(0)}})).ok());
  ASSERT_TRUE(g.add_node("plain", enc({{"access_count", Value::f64(2.5)}, {"forgotten", Value(true)}})).ok());
  EXPECT_TRUE(g.decay_node("m", 3000, 2000));
  EXPECT_DOUBLE_EQ(num(props_of(g, "m"), "importance"), 0.5);
  EXPECT_EQ(props_of(g, "m").at("last_decay_ms"), Value::u64(3000));
  EXPECT_TRUE(g.decay_node("m", 3000, 2000));
  EXPECT_DOUBLE_EQ(num(props_of(g, "m"), "importance"), 0.5);
  EXPECT_TRUE(g.decay_node("acc", 1000, 1000));
  EXPECT_DOUBLE_EQ(num(props_of(g, "acc"), "importance"), 0.4);
  EXPECT_EQ(g.decay_memories(1000, 1000, {"neg", "neg"}), 2u);
  EXPECT_DOUBLE_EQ(num(props_of(g, "neg"), "importance"), -1.0);  // second pass: same time, no further decay
  std::uint64_t counter = g.change_count();
  std::size_t lines = g.get_ledger().size();
  EXPECT_FALSE(g.decay_node("plain", 5000, 1000));
  EXPECT_EQ(g.change_count(), counter);
  EXPECT_EQ(g.get_ledger().size(), lines);

  EXPECT_TRUE(g.reinforce_node("plain", 7, 0.25));
  auto p = props_of(g, "plain");
  EXPECT_DOUBLE_EQ(num(p, "importance"), 1.25);
  EXPECT_EQ(p.at("access_count"), Value::u64(1));
  EXPECT_EQ(p.at("last_access_ms"), Value::u64(7));
  EXPECT_EQ(p.at("forgotten"), Value(false));
  EXPECT_TRUE(g.reinforce_node("m", 8, 0));
  EXPECT_EQ(props_of(g, "m").count("forgotten"), 0u);

  ASSERT_TRUE(g.add_node("b", enc({})).ok());
  ASSERT_TRUE(g.add_node("a", enc({{"importance", Value::u64(0)}})).ok());
  EXPECT_TRUE(g.evict_below({"b"}, 1.0, false).empty());
  EXPECT_EQ(g.evict_below({"b", "a", "b"}, 1.5, false), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(g.evict_below({"b", "a"}, 1.5, false).empty());
  EXPECT_TRUE(g.evict_below({"a"}, 1.5, true).empty());  // forgotten nodes stay
  EXPECT_TRUE(g.has_node("a"));
  EXPECT_EQ(g.evict_below({"acc"}, 0.5, true), std::vector<std::string>{"acc"});
  EXPECT_FALSE(g.has_node("acc"));
  counter = g.change_count();
  auto mm = g.maintain_memories({}, 0, 0, 0, false);
  EXPECT_EQ(mm.first, 0u);
  EXPECT_TRUE(mm.second.empty());
  EXPECT_EQ(g.change_count(), counter + 1);
}

TEST(CoreValidity, InvalidateAndSupersede) {
  DoxalGraph g;
  for (auto id : {"a", "b"}) ASSERT_TRUE(g.add_node(id, {}).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"relationship", Value("r")}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"type", Value("r")}, {"valid_until", Value::u64(100)}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", enc({{"relationship", Value("s")}, {"type", Value("r")}})).ok());
  EXPECT_EQ(g.invalidate_edge("a", "b", "r", 200, 7), 1u);  // the second had ended already
  EXPECT_EQ(g.invalidate_edge("a", "b", "r", 200, 8), 0u);
  EXPECT_EQ(g.invalidate_edge("a", "b", "r", 50, 9), 2u);
  auto list = g.get_edge_properties("a", "b");
  EXPECT_EQ(decode_map(list[0])->at("valid_until"), Value::u64(50));
  EXPECT_EQ(decode_map(list[0])->at("tx_to"), Value::u64(9));
  EXPECT_EQ(decode_map(list[1])->at("valid_until"), Value::u64(50));
  EXPECT_EQ(decode_map(list[2])->count("valid_until"), 0u);
  EXPECT_EQ(g.invalidate_edge("b", "a", "r", 1, 1), 0u);
  auto ledger = g.get_ledger();
  EXPECT_EQ(ledger[ledger.size() - 2], "INVALIDATE_EDGE|a|b|r|200|7");
  EXPECT_EQ(ledger.back(), "INVALIDATE_EDGE|a|b|r|50|9");

  // A failing supersession changes nothing at all.
  auto before_props = g.get_edge_properties("a", "b");
  auto before_ledger = g.get_ledger();
  auto st = g.supersede_edge("zz", "b", {}, "a", "b", "s", 10, 11);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Source node 'zz' not found");
  EXPECT_EQ(g.supersede_edge("a", "zz", {}, "a", "b", "s", 10, 11).message(), "Target node 'zz' not found");
  EXPECT_EQ(g.get_edge_properties("a", "b"), before_props);
  EXPECT_EQ(g.get_ledger(), before_ledger);

  ASSERT_TRUE(g.supersede_edge("a", "b", raw({0x80}), "a", "b", "s", 10, 11).ok());
  list = g.get_edge_properties("a", "b");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(decode_map(list[2])->at("valid_until"), Value::u64(10));
  EXPECT_EQ(list[3], raw({0x80}));
}
