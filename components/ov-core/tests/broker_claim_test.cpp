#include <atomic>
#include <set>
#include <thread>

#include "helpers.hpp"

using namespace ovt;
using ov::types::CompareOp;
using ov::types::PropertyFilter;

TEST(CoreBroker, QueueSequencesAndExtras) {
  DoxalGraph g;
  EXPECT_EQ(g.broker_enqueue_message({}, "ex", "rk", "00", {}), 0u);
  EXPECT_EQ(g.change_count(), 0u);
  EXPECT_TRUE(g.get_ledger().empty());

  EXPECT_EQ(g.broker_enqueue_message({"q", "q", "r"}, "ex", "rk", "ab", {}), 3u);
  EXPECT_EQ(g.change_count(), 1u);
  auto m0 = props_of(g, "broker:msg:q:0");
  EXPECT_EQ(m0.at("seq"), Value::u64(0));
  EXPECT_EQ(m0.at("status"), Value("pending"));
  EXPECT_EQ(m0.at("type"), Value("qmsg:q"));
  EXPECT_EQ(m0.at("payload"), Value("ab"));
  EXPECT_EQ(props_of(g, "broker:msg:q:1").at("seq"), Value::u64(1));
  EXPECT_EQ(props_of(g, "broker:seq:q").at("next_seq"), Value::u64(2));
  EXPECT_EQ(props_of(g, "broker:seq:r"),
            (Object{{"next_seq", Value::u64(1)}, {"queue", Value("r")}, {"type", Value("BrokerQueueSeq")}}));
  auto ledger = g.get_ledger();
  ASSERT_EQ(ledger.size(), 6u);
  EXPECT_EQ(ledger[0].rfind("ADD_NODE|broker:seq:q|", 0), 0u);
  EXPECT_EQ(ledger[1].rfind("ADD_NODE|broker:msg:q:0|", 0), 0u);

  g.broker_enqueue_message({"q"}, "ex", "rk", "", {{"status", Value("held")}, {"seq", Value::u64(99)}});
  auto m2 = props_of(g, "broker:msg:q:2");
  EXPECT_EQ(m2.at("status"), Value("held"));
  EXPECT_EQ(m2.at("seq"), Value::u64(99));
  EXPECT_EQ(props_of(g, "broker:seq:q").at("next_seq"), Value::u64(3));

  // A floating next_seq counts as absent; a used-up sequence gets nothing.
  ASSERT_TRUE(g.add_node("broker:seq:f", enc({{"next_seq", Value::f64(3.0)}})).ok());
  g.broker_enqueue_message({"f"}, "", "", "", {});
  EXPECT_TRUE(g.has_node("broker:msg:f:0"));
  ASSERT_TRUE(g.add_node("broker:seq:full", enc({{"next_seq", Value::i64(INT64_MAX)}})).ok());
  EXPECT_EQ(g.broker_enqueue_message({"full"}, "", "", "", {}), 0u);
}

TEST(CoreBroker, StreamsCountersProducers) {
  DoxalGraph g;
  EXPECT_EQ(*g.broker_stream_append("s", "ff", 1234), 0u);
  EXPECT_EQ(*g.broker_stream_append("s", "fe", 1235), 1u);
  EXPECT_EQ(props_of(g, "broker:smsg:s:0"),
            (Object{{"offset", Value::u64(0)}, {"payload", Value("ff")}, {"ts", Value::u64(1234)},
                    {"type", Value("smsg:s")}}));
  EXPECT_EQ(props_of(g, "broker:soff:s").at("next_offset"), Value::u64(2));

  EXPECT_EQ(*g.bump_node_counter("broker:dtag_seq", "BrokerCounter"), 1u);
  EXPECT_EQ(*g.bump_node_counter("broker:dtag_seq", "BrokerCounter"), 2u);
  EXPECT_EQ(props_of(g, "broker:dtag_seq"), (Object{{"last_tag", Value::u64(2)}, {"type", Value("BrokerCounter")}}));
  ASSERT_TRUE(g.add_node("c", enc({{"last_tag", Value("x")}, {"other", Value::u64(1)}})).ok());
  EXPECT_EQ(*g.bump_node_counter("c", "T"), 1u);
  EXPECT_EQ(props_of(g, "c").count("other"), 0u);
  ASSERT_TRUE(g.add_node("full", enc({{"last_tag", Value::i64(INT64_MAX)}})).ok());
  EXPECT_FALSE(g.bump_node_counter("full", "T").ok());

  const std::string p = "broker:producer:p1";
  EXPECT_FALSE(g.advance_producer_seq(p, -1));
  EXPECT_FALSE(g.has_node(p));
  EXPECT_TRUE(g.advance_producer_seq(p, 0));
  EXPECT_TRUE(g.advance_producer_seq(p, 1));
  std::size_t lines = g.get_ledger().size();
  std::uint64_t counter = g.change_count();
  EXPECT_FALSE(g.advance_producer_seq(p, 1));
  EXPECT_FALSE(g.advance_producer_seq(p, 0));
  EXPECT_EQ(g.get_ledger().size(), lines);
  EXPECT_EQ(g.change_count(), counter);
}

TEST(CoreBroker, ConcurrentNumbersStayDistinct) {
  DoxalGraph g;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<std::uint64_t>> tags(kThreads), offsets(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        tags[t].push_back(*g.bump_node_counter("broker:dtag_seq", "BrokerCounter"));
        offsets[t].push_back(*g.broker_stream_append("s", "00", 1));
        g.broker_enqueue_message({"q"}, "", "", "00", {});
      }
    });
  for (auto& t : ts) t.join();
  std::set<std::uint64_t> all_tags, all_offsets;
  for (int t = 0; t < kThreads; ++t) {
    all_tags.insert(tags[t].begin(), tags[t].end());
    all_offsets.insert(offsets[t].begin(), offsets[t].end());
  }
  EXPECT_EQ(all_tags.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(*all_tags.begin(), 1u);
  EXPECT_EQ(*all_tags.rbegin(), std::uint64_t(kThreads * kEach));
  EXPECT_EQ(all_offsets.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(props_of(g, "broker:seq:q").at("next_seq"), Value::u64(kThreads * kEach));
  EXPECT_EQ(g.nodes_with_label("qmsg:q", 0).size(), std::size_t(kThreads * kEach));
}

TEST(CoreCapacity, EvictionOrderAndBookkeeping) {
  DoxalGraph g;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.add_node("n" + std::to_string(i), enc({})).ok());
  EXPECT_EQ(g.evict_lru_nodes(10), 0u);
  EXPECT_TRUE(g.lru_eviction_candidates(10).empty());
  EXPECT_EQ(g.lru_eviction_candidates(7), (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(g.evict_lru_nodes(7), 3u);
  EXPECT_FALSE(g.has_node("n2"));
  EXPECT_EQ(g.change_count(), 0u);  // the caller marks the change
  // A freed index is taken by the next node, so it is evicted first.
  ASSERT_TRUE(g.add_node("late", enc({})).ok());
  EXPECT_EQ(g.lru_eviction_candidates(7), std::vector<std::string>{"late"});

  // Broker counters, sequences and producer records are never evicted.
  DoxalGraph b;
  *b.bump_node_counter("broker:dtag_seq", "BrokerCounter");
  b.broker_enqueue_message({"q"}, "", "", "", {});
  b.advance_producer_seq("broker:producer:p", 1);
  *b.broker_stream_append("s", "", 0);
  ASSERT_TRUE(b.add_node("user", enc({})).ok());
  EXPECT_EQ(b.evict_lru_nodes(0), 3u);
  auto left = b.node_ids();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"broker:dtag_seq", "broker:producer:p", "broker:seq:q",
                                            "broker:soff:s"}));
}

TEST(CoreCapacity, MemoryEstimateAndBatchRemoval) {
  DoxalGraph g;
  EXPECT_EQ(g.estimated_memory_bytes(), 0u);
  ASSERT_TRUE(g.add_node("abc", Bytes(10, 0x80)).ok());
  ASSERT_TRUE(g.add_node("defg", {}).ok());
  ASSERT_TRUE(g.add_edge("abc", "defg", Bytes(5, 0x80)).ok());
  ASSERT_TRUE(g.add_edge("abc", "defg", {}).ok());
  EXPECT_EQ(g.estimated_memory_bytes(), 260u);
  {
    auto lk = g.embeddings_for_write();
    lk.value.data.resize(3);
  }
  EXPECT_EQ(g.estimated_memory_bytes(), 272u);

  EXPECT_EQ(g.remove_nodes_batch({"x", "y"}), 0u);
  EXPECT_EQ(g.change_count(), 0u);
  EXPECT_EQ(g.remove_nodes_batch({"abc", "x", "abc"}), 1u);
  EXPECT_EQ(g.change_count(), 1u);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST(CoreClaim, OrderAndCandidates) {
  DoxalGraph g;
  auto msg = [&](const char* id, Value seq, const char* status = "pending") {
    Object o{{"type", Value("job")}, {"status", Value(status)}};
    if (!seq.is_null()) o.emplace("seq", seq);
    ASSERT_TRUE(g.add_node(id, enc(o)).ok());
  };
  EXPECT_FALSE(g.claim_next("job", {{"status", Value("taken")}}));
  msg("a", Value::u64(5));
  msg("b", Value::u64(2));
  msg("m10", Value::u64(3));
  msg("m9", Value::u64(3));
  msg("nos", Value());
  msg("flt", Value::f64(2.0));
  msg("done", Value::u64(0), "done");
  msg("cap", Value::u64(0), "Pending");
  mark_graph_changed(g);
  std::vector<std::string> order;
  for (;;) {
    auto c = g.claim_next("job", {{"status", Value("taken")}});
    if (!c) break;
    EXPECT_EQ(c->second.as_object().at("status"), Value("taken"));
    order.push_back(c->first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "m10", "m9", "a", "flt", "nos"}));
  EXPECT_EQ(g.get_ledger().back().rfind("CAS_NODE|nos|", 0), 0u);

  // Updates that keep the node pending let it be claimed again.
  msg("again", Value::u64(1));
  mark_graph_changed(g);
  EXPECT_EQ(g.claim_next("job", {{"n", Value::u64(1)}})->first, "again");
  EXPECT_EQ(g.claim_next("job", {{"n", Value::u64(2)}})->first, "again");
  EXPECT_FALSE(g.claim_next("nothing", {}));
}

TEST(CoreClaim, ConcurrentClaimsTakeEachNodeOnce) {
  DoxalGraph g;
  constexpr int kJobs = 300, kThreads = 8;
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(g.add_node("j" + std::to_string(i),
                           enc({{"type", Value("job")}, {"status", Value("pending")}, {"seq", Value::u64(i)}}))
                    .ok());
  mark_graph_changed(g);
  std::vector<std::vector<std::string>> got(kThreads);
  std::atomic<int> misses{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (;;) {
        auto c = g.claim_next("job", {{"status", Value("taken")}, {"by", Value::u64(t)}});
        if (c) {
          EXPECT_EQ(c->second.as_object().at("by"), Value::u64(t));
          got[t].push_back(c->first);
          continue;
        }
        // A lost race answers none; stop only when nothing is pending.
        bool pending = false;
        for (auto& [id, b] : g.nodes_with_label("job", 0))
          if (decode_map(b)->at("status") == Value("pending")) pending = true;
        if (!pending) break;
        ++misses;
      }
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (auto& v : got) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(total, std::size_t(kJobs));
  EXPECT_EQ(all.size(), std::size_t(kJobs));
}

TEST(CoreClaim, FilteredCompareAndSet) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("n1", enc({{"v", Value::u64(1)}})).ok());
  auto id_is = PropertyFilter::compare("id", CompareOp::Eq, Value("n1"));
  auto v_is_2 = PropertyFilter::compare("v", CompareOp::Eq, Value::u64(2));
  EXPECT_FALSE(g.cas_node_fields_where("absent", id_is, {}, {{"x", Value::u64(1)}}));
  EXPECT_FALSE(g.cas_node_fields_where("n1", v_is_2, {}, {{"x", Value::u64(1)}}));
  EXPECT_FALSE(g.cas_node_fields_where("n1", id_is, {{"v", Value::u64(9)}}, {{"x", Value::u64(1)}}));
  EXPECT_TRUE(g.cas_node_fields_where("n1", id_is, {{"v", Value::u64(1)}}, {{"x", Value::u64(1)}}));
  EXPECT_EQ(props_of(g, "n1"), (Object{{"v", Value::u64(1)}, {"x", Value::u64(1)}}));  // no "id" stored
  EXPECT_EQ(g.change_count(), 0u);
}
