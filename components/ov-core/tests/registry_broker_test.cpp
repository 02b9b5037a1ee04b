#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.hpp"
#include "ov/core/registry/broker.hpp"

namespace {
using namespace ovt;
using namespace ov::core::registry;

std::shared_ptr<DoxalGraph> fresh() { return DoxalGraph::create(); }

TEST(RegistryBroker, TopicMatchingTable) {
  struct Case {
    const char* pattern;
    const char* key;
    bool match;
  } cases[] = {
      {"a.*.c", "a.b.c", true}, {"a.*.c", "a..c", true},   {"a.*.c", "a.c", false}, {"a.*.c", "a.b.b.c", false},
      {"a.#", "a", true},       {"a.#", "a.b", true},      {"a.#", "a.b.c", true},  {"#", "", true},
      {"#", "x.y", true},       {"#.c", "c", true},        {"#.c", "a.b.c", true},  {"#.c", "a.b", false},
      {"*", "x", true},         {"*", "", false},          {"", "", true},          {"", "a", false},
      {"a*", "ab", false},      {"#b", "#b", true},        {"a.#.#.b", "a.b", true}, {"a.#.b.#", "a.x.b", true},
      {"*.*", "a.", true},      {"a.b", "a.B", false},
  };
  for (const auto& c : cases) EXPECT_EQ(topic_matches(c.pattern, c.key), c.match) << c.pattern << " vs " << c.key;
}

TEST(RegistryBroker, TopicMatchingManyHashesIsFast) {
  // Exponential backtracking would not finish; the table walk is quadratic.
  std::string pattern, key;
  for (int i = 0; i < 200; ++i) pattern += "#.";
  pattern += "z";
  for (int i = 0; i < 400; ++i) key += "a.";
  key += "y";
  EXPECT_FALSE(topic_matches(pattern, key));
}

TEST(RegistryBroker, ExchangeDeclareErrorsAndRouting) {
  auto g = fresh();
  EXPECT_EQ(broker_declare_exchange_text(*g, "x", "bogus").error().message,
            "unknown exchange kind 'bogus' (want direct/topic/fanout)");
  ASSERT_TRUE(broker_declare_exchange_text(*g, "t", " Topic "));
  ASSERT_TRUE(broker_declare_exchange_text(*g, "t", "TOPIC"));
  EXPECT_EQ(broker_declare_exchange_text(*g, "t", "fanout").error().message,
            "exchange 't' already declared as 'topic', cannot redeclare as 'fanout'");

  ASSERT_TRUE(broker_declare_exchange(*g, "d", ExchangeKind::Direct));
  broker_bind_queue(*g, "d", "orders", "Orders");
  EXPECT_EQ(broker_publish(*g, "d", "orders", "x"), 0u);  // case-sensitive
  EXPECT_EQ(broker_publish(*g, "d", "Orders", "x"), 1u);

  ASSERT_TRUE(broker_declare_exchange(*g, "f", ExchangeKind::Fanout));
  broker_bind_queue(*g, "f", "q", "k1");
  broker_bind_queue(*g, "f", "q", "k2");
  EXPECT_EQ(broker_publish(*g, "f", "whatever", "x"), 1u);  // one copy per queue

  // A queue name the graph cannot hold as an id is not reported as reached.
  ASSERT_TRUE(broker_declare_exchange(*g, "f2", ExchangeKind::Fanout));
  broker_bind_queue(*g, "f2", "bad|name", "");
  EXPECT_EQ(broker_publish(*g, "f2", "", "x"), 0u);

  broker_bind_queue(*g, "t", "tq", "a.*");
  broker_bind_queue(*g, "t", "tq", "a.#");
  EXPECT_EQ(broker_publish(*g, "t", "a.b", "x"), 1u);
  EXPECT_EQ(broker_publish(*g, "nope", "a.b", "x"), 0u);

  // Names split differently give different binding ids.
  EXPECT_NE(binding_key("a", "b:c", "k"), binding_key("a:b", "c", "k"));

  // Deleting an undeclared exchange still clears its bindings.
  broker_bind_queue(*g, "ghost", "q2", "k");
  EXPECT_FALSE(broker_delete_exchange(*g, "ghost"));
  EXPECT_TRUE(bindings_of_exchange(*g, "ghost").empty());
  EXPECT_TRUE(broker_delete_exchange(*g, "d"));
  EXPECT_FALSE(read_exchange_kind(*g, "d"));
}

TEST(RegistryBroker, PublishExOptionsAndSequence) {
  auto g = fresh();
  ASSERT_TRUE(broker_declare_exchange(*g, "d", ExchangeKind::Direct));
  broker_bind_queue(*g, "d", "q", "k");
  EXPECT_EQ(broker_publish_ex(*g, "d", "k", "p0", 0, 10, 5, std::nullopt), 1u);
  EXPECT_EQ(broker_publish_ex(*g, "d", "k", "p1", -3, UINT64_MAX, 7, 5), 1u);
  auto m0 = props_of(*g, "broker:msg:q:0");
  auto m1 = props_of(*g, "broker:msg:q:1");
  EXPECT_FALSE(m0.count("priority"));
  EXPECT_FALSE(m0.count("deliver_at"));
  EXPECT_FALSE(m0.count("expires_at"));
  EXPECT_EQ(m0.at("payload"), Value("7030"));
  EXPECT_EQ(m1.at("priority"), Value::i64(-3));
  EXPECT_EQ(m1.at("deliver_at"), Value::u64(UINT64_MAX));
  EXPECT_EQ(m1.at("expires_at"), Value::u64(12));
  EXPECT_EQ(m1.at("seq"), Value::i64(1));
}

TEST(RegistryBroker, ConfirmsAndIdempotentProducers) {
  auto g = fresh();
  auto c1 = broker_publish_confirmed(*g, "missing", "k", "p", 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(c1.delivery_tag, 1);
  EXPECT_FALSE(c1.confirmed);
  ASSERT_TRUE(broker_declare_exchange(*g, "e", ExchangeKind::Direct));
  auto c2 = broker_publish_confirmed(*g, "e", "k", "p", 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(c2.delivery_tag, 2);
  EXPECT_TRUE(c2.confirmed);

  broker_bind_queue(*g, "e", "q", "k");
  auto pub = [&](std::optional<std::string> producer, std::int64_t seq) {
    return broker_publish_idempotent(*g, "e", "k", "p", producer, seq, 0, std::nullopt, std::nullopt, std::nullopt);
  };
  struct Step {
    std::optional<std::string> producer;
    std::int64_t seq;
    bool duplicate;
    std::uint64_t delivered;
  } steps[] = {{"p", 0, false, 1}, {"p", 0, true, 0}, {"p", 5, false, 1}, {"p", 3, true, 0},
               {"fresh", -1, true, 0}, {"", 0, false, 1}, {"", 0, false, 1}};
  for (const auto& s : steps) {
    auto r = pub(s.producer, s.seq);
    EXPECT_TRUE(r.confirmed);
    EXPECT_EQ(r.duplicate, s.duplicate) << s.seq;
    EXPECT_EQ(r.delivered, s.delivered) << s.seq;
  }
  auto missing = broker_publish_idempotent(*g, "nope", "k", "p", std::string("z"), 1, 0, std::nullopt, std::nullopt,
                                           std::nullopt);
  EXPECT_FALSE(missing.confirmed);
  EXPECT_FALSE(g->has_node("broker:producer:z"));
}

TEST(RegistryBroker, StreamsOffsetsReadAndTrim) {
  auto g = fresh();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(broker_stream_publish(*g, "s", std::string(1, char('a' + i)), 1000 + i), i);
  EXPECT_EQ(read_stream_next_offset(*g, "s"), 5);
  EXPECT_TRUE(broker_stream_read(*g, "s", -1, 0).empty());
  auto all = broker_stream_read(*g, "s", 0, 0);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4], (std::pair<std::int64_t, std::string>{4, "e"}));
  auto two = broker_stream_read(*g, "s", 1, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 1);

  EXPECT_EQ(broker_stream_trim(*g, "s", 0), 0u);  // no limits declared
  broker_stream_declare(*g, "s", 2, std::nullopt);
  EXPECT_EQ(read_stream_next_offset(*g, "s"), 5);  // redeclare keeps offsets
  EXPECT_EQ(broker_stream_trim(*g, "s", 0), 3u);
  EXPECT_EQ(broker_stream_publish(*g, "s", "f", 0), 5);

  // Age limit: exactly max_age stays, older goes, future stays.
  auto h = fresh();
  broker_stream_publish(*h, "t", "a", 9000);
  broker_stream_publish(*h, "t", "b", 8999);
  broker_stream_publish(*h, "t", "c", 20000);
  broker_stream_declare(*h, "t", std::nullopt, 1000);
  EXPECT_EQ(broker_stream_trim(*h, "t", 10000), 1u);
  EXPECT_EQ(broker_stream_read(*h, "t", 0, 0).size(), 2u);

  // Undecodable stored payloads are skipped.
  (void)h->add_node("broker:smsg:t:9",
                    enc(Object{{"type", Value("smsg:t")}, {"offset", Value::i64(9)}, {"payload", Value("abc")}}));
  mark_graph_changed(*h);
  EXPECT_EQ(broker_stream_read(*h, "t", 0, 0).size(), 2u);

  EXPECT_FALSE(broker_stream_committed_offset(*g, "s", "grp"));
  broker_stream_commit_offset(*g, "s", "grp", -5);
  EXPECT_EQ(broker_stream_committed_offset(*g, "s", "grp"), -5);
  EXPECT_NE(stream_commit_key("a", "b:c"), stream_commit_key("a:b", "c"));
}

struct RegistryQueue : ::testing::Test {
  std::shared_ptr<DoxalGraph> g = DoxalGraph::create();
  void SetUp() override {
    ASSERT_TRUE(broker_declare_exchange(*g, "ex", ExchangeKind::Direct));
    broker_bind_queue(*g, "ex", "q", "k");
  }
  std::string consume(const char* consumer, std::uint64_t now, std::uint64_t lease = 100, std::uint32_t prefetch = 0) {
    auto r = broker_consume(*g, "q", "grp", consumer, now, lease, prefetch);
    return r ? r->first : "";
  }
};

TEST_F(RegistryQueue, PriorityDelayAndPrefetch) {
  broker_publish(*g, "ex", "k", "first");
  broker_publish_ex(*g, "ex", "k", "prio", 5, std::nullopt, std::nullopt, std::nullopt);
  broker_publish_ex(*g, "ex", "k", "later", 0, 50, std::nullopt, 0);
  EXPECT_EQ(consume("c", 0, 100, 2), "broker:msg:q:1");
  EXPECT_EQ(consume("c", 0, 100, 2), "broker:msg:q:0");
  EXPECT_EQ(consume("c", 0, 100, 2), "");   // prefetch reached
  EXPECT_EQ(consume("d", 10, 100, 2), "");  // delayed until 50
  EXPECT_EQ(consume("d", 50, 100, 2), "broker:msg:q:2");
  // Lapsed lease: another consumer may take it and the count rises.
  auto r = broker_consume(*g, "q", "grp", "e", 200, 100, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.at("delivery_count"), Value::i64(2));
  EXPECT_TRUE(r->second.count("delivery_tag"));
}

TEST_F(RegistryQueue, AckAndRejectOnlyTouchTheirOwnMessage) {
  broker_publish(*g, "ex", "k", "m");
  auto r = broker_consume(*g, "q", "grp", "c", 0, 10, 0);
  ASSERT_TRUE(r);
  std::int64_t tag1 = r->second.at("delivery_tag").as_uint();
  // Not a message of the named queue, and not a message at all.
  EXPECT_FALSE(broker_ack(*g, "other", r->first));
  EXPECT_FALSE(broker_ack(*g, "q", "broker:seq:q"));
  EXPECT_TRUE(g->has_node("broker:seq:q"));
  EXPECT_EQ(broker_reject(*g, "q", "broker:ex:ex", false, 0), "absent");
  EXPECT_TRUE(g->has_node("broker:ex:ex"));

  // Lease lapses, consumer d re-claims: the old tag no longer settles it.
  auto r2 = broker_consume(*g, "q", "grp", "d", 20, 10, 0);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(broker_ack_tag(*g, tag1));
  EXPECT_EQ(broker_nack_tag(*g, tag1, true, 21), "absent");
  auto m = props_of(*g, r2->first);
  EXPECT_EQ(m.at("owner_consumer"), Value("d"));
  EXPECT_EQ(m.at("status"), Value("claimed"));
  std::int64_t tag2 = m.at("delivery_tag").as_uint();
  EXPECT_EQ(broker_nack_tag(*g, tag2, true, 21), "requeued");
  EXPECT_EQ(props_of(*g, r2->first).at("status"), Value("pending"));
  auto r3 = broker_consume(*g, "q", "grp", "d", 22, 10, 0);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(broker_ack_tag(*g, r3->second.at("delivery_tag").as_uint()));
  EXPECT_FALSE(g->has_node(r3->first));
}

TEST_F(RegistryQueue, DeadLetteringChainsAndUnroutableMessagesAreKept) {
  ASSERT_TRUE(broker_declare_exchange(*g, "dlx", ExchangeKind::Direct));
  broker_bind_queue(*g, "dlx", "b", "dead");
  broker_declare_queue(*g, "q", BrokerQueuePolicy{"dlx", "dead", 3, std::nullopt, std::nullopt, std::nullopt});
  broker_declare_queue(*g, "b", BrokerQueuePolicy{});  // no dead-letter exchange
  broker_publish_ex(*g, "ex", "k", "m", -1, std::nullopt, std::nullopt, std::nullopt);

  // max_delivery_count 3: two requeues, then dead-lettered.
  for (int i = 0; i < 2; ++i) {
    auto r = broker_consume(*g, "q", "grp", "c", 0, 10, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(broker_reject(*g, "q", r->first, true, 1), "requeued");
  }
  auto r = broker_consume(*g, "q", "grp", "c", 0, 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(broker_reject(*g, "q", r->first, true, 7), "dead-lettered");
  EXPECT_FALSE(g->has_node(r->first));
  auto copy = props_of(*g, "broker:msg:b:0");
  EXPECT_EQ(copy.at("priority"), Value::i64(-1));
  EXPECT_EQ(copy.at("x-first-death-queue"), Value("q"));
  EXPECT_EQ(copy.at("x-first-death-reason"), Value("max-delivery-exceeded"));
  ASSERT_EQ(copy.at("x-death").as_array().size(), 1u);
  EXPECT_EQ(copy.at("x-death").as_array()[0].find("count")->as_uint(), 3u);

  // Queue b has nowhere to dead-letter: the message stays, marked.
  EXPECT_EQ(broker_reject(*g, "b", "broker:msg:b:0", false, 9), "kept");
  auto kept = props_of(*g, "broker:msg:b:0");
  EXPECT_EQ(kept.at("status"), Value(kUnroutableStatus));
  EXPECT_EQ(kept.at("dead_letter_reason"), Value("rejected"));
  EXPECT_EQ(consume("c", 10), "");  // out of circulation
}

TEST_F(RegistryQueue, ExpiryAndSweep) {
  broker_declare_queue(*g, "q", BrokerQueuePolicy{std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt,
                                                  std::nullopt});
  broker_publish_ex(*g, "ex", "k", "a", 0, std::nullopt, std::nullopt, 0);  // expires at 100
  broker_publish_ex(*g, "ex", "k", "b", 0, std::nullopt, 1000, 0);          // expires at 1000
  auto r = broker_consume(*g, "q", "grp", "c", 0, 0, 0);                   // lease 0: no lease
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "broker:msg:q:0");
  EXPECT_TRUE(props_of(*g, r->first).at("lease_until").is_null());
  // Claimed without lease and expired: the sweep handles it (kept: no DLX).
  EXPECT_EQ(broker_sweep_expired(*g, 100), 1u);
  EXPECT_EQ(props_of(*g, "broker:msg:q:0").at("status"), Value(kUnroutableStatus));
  auto r2 = broker_consume(*g, "q", "grp", "c", 200, 50, 0);
  ASSERT_TRUE(r2);
  // Live lease: neither expired nor returned; after it lapses, returned.
  EXPECT_EQ(broker_sweep_expired(*g, 240), 0u);
  EXPECT_EQ(broker_sweep_expired(*g, 250), 1u);
  EXPECT_EQ(props_of(*g, r2->first).at("status"), Value("pending"));
}

TEST(RegistryBroker, ConcurrentConsumersDeliverEachMessageOnce) {
  auto g = DoxalGraph::create();
  ASSERT_TRUE(broker_declare_exchange(*g, "ex", ExchangeKind::Fanout));
  broker_bind_queue(*g, "ex", "q", "");
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) broker_publish(*g, "ex", "", std::to_string(i));
  std::mutex mu;
  std::multiset<std::string> seen;
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string me = "c" + std::to_string(t);
      int idle = 0;
      while (idle < 3) {
        auto r = broker_consume(*g, "q", "grp", me, 0, 1000000, 0);
        if (!r) {
          ++idle;
          continue;
        }
        idle = 0;
        {
          std::lock_guard lk(mu);
          seen.insert(*decode_hex_payload(r->second.at("payload").as_string()));
        }
        if (broker_ack_tag(*g, r->second.at("delivery_tag").as_uint())) ++acked;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), std::size_t(kMessages));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t(kMessages));
  EXPECT_EQ(acked.load(), kMessages);
  EXPECT_TRUE(g->nodes_with_label("qmsg:q", 0).empty());
}

TEST(RegistryBroker, HexPayloadAndReadingRules) {
  EXPECT_EQ(encode_hex_payload(""), "");
  EXPECT_EQ(decode_hex_payload("0A"), decode_hex_payload("0a"));
  EXPECT_FALSE(decode_hex_payload("abc"));
  EXPECT_FALSE(decode_hex_payload("zz"));
  Object m{{"a", Value::u64(UINT64_MAX)}, {"b", Value::i64(-2)}, {"c", Value::f64(1.0)}};
  EXPECT_FALSE(read_signed(m, "a"));
  EXPECT_EQ(read_signed(m, "b"), -2);
  EXPECT_FALSE(read_unsigned(m, "b"));
  EXPECT_FALSE(read_signed(m, "c"));
  EXPECT_LT(message_key("q", 10), message_key("q", 9));
}

TEST(RegistryBroker, BadQueuePolicyReadsAsAbsent) {
  auto g = DoxalGraph::create();
  (void)g->add_node("broker:qpolicy:q", enc(Object{{"type", Value("BrokerQueuePolicy")},
                                                   {"dl_exchange", Value("x")},
                                                   {"message_ttl_ms", Value::i64(-1)}}));
  EXPECT_EQ(read_queue_policy(*g, "q"), BrokerQueuePolicy{});
}

}  // namespace
