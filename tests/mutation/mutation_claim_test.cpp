// Confirmed and idempotent publishes, consumes and label claims through the
// mutation gateway: the exact reply documents and what each one leaves.
#include <gtest/gtest.h>

#include "ov/codec/msgpack.hpp"
#include "ov/core/registry/broker.hpp"
#include "mutation_fixture.hpp"

namespace reg = ov::core::registry;
using ov::core::Object;
using ov::core::Value;
using ov::method::Method;
using ov::server::transport::Bytes;
using transport_test::mp;
using transport_test::payload;

namespace {

struct Fixture : transport_test::MutationFixture {
  explicit Fixture(std::string name) : MutationFixture(std::move(name), 5) {}
  // The byte-string result of a write that must succeed.
  Bytes doc(const Method& m) { return get<Bytes>(m); }
  // A direct exchange "ex" bound to queue "q" under key "k".
  void route() {
    ASSERT_FALSE(run(Method::make_DeclareExchange({.exchange = "ex", .kind = "direct"})).error);
    ASSERT_FALSE(run(Method::make_DeclareQueue({.queue = "q"})).error);
    ASSERT_FALSE(run(Method::make_BindQueue({.exchange = "ex", .queue = "q", .routing_key = "k"})).error);
  }
};

Method confirmed(std::string exchange) {
  return Method::make_PublishConfirmed(
      {.exchange = std::move(exchange), .routing_key = "k", .payload = payload("hi"), .now_ms = 100});
}
Method idempotent(std::optional<std::string> producer, std::int64_t seq, std::uint64_t now_ms) {
  return Method::make_PublishIdempotent({.exchange = "ex", .routing_key = "k", .payload = payload("hi"),
                                         .producer_id = std::move(producer), .seq = seq, .now_ms = now_ms});
}
Bytes confirmed_doc(std::uint8_t tag, bool ok) {
  Bytes b{0x82, 0xac};
  for (char c : std::string_view("delivery_tag")) b.push_back(std::uint8_t(c));
  b.push_back(tag);
  b.push_back(0xa9);
  for (char c : std::string_view("confirmed")) b.push_back(std::uint8_t(c));
  b.push_back(ok ? 0xc3 : 0xc2);
  return b;
}
Bytes idempotent_doc(bool confirmed, bool duplicate, std::uint8_t delivered) {
  ov::codec::Writer w;
  w.write_map_header(3);
  w.write_str("confirmed");
  w.write_bool(confirmed);
  w.write_str("duplicate");
  w.write_bool(duplicate);
  w.write_str("delivered");
  w.write_uint(delivered);
  return w.take();
}

}  // namespace

TEST(MutationClaim, ConfirmedPublishTakesATagEvenWithoutTheExchange) {
  Fixture f("claim-confirmed");
  EXPECT_EQ(f.doc(confirmed("nowhere")), confirmed_doc(1, false));
  f.route();
  EXPECT_EQ(f.doc(confirmed("ex")), confirmed_doc(2, true));
  EXPECT_EQ(f.g->nodes_with_label("qmsg:q", 0).size(), 1u);
}

TEST(MutationClaim, IdempotentPublishDropsRepeatedSequences) {
  Fixture f("claim-idem");
  f.route();
  struct Step {
    const char* what;
    Method m;
    Bytes want;
    std::size_t queued;
  };
  const Step steps[] = {
      {"first of producer p", idempotent("p", 1, 10), idempotent_doc(true, false, 1), 1},
      {"same seq, other clock", idempotent("p", 1, 11), idempotent_doc(true, true, 0), 1},
      {"older seq", idempotent("p", 0, 12), idempotent_doc(true, true, 0), 1},
      {"next seq", idempotent("p", 2, 13), idempotent_doc(true, false, 1), 2},
      {"no producer", idempotent(std::nullopt, 2, 14), idempotent_doc(true, false, 1), 3},
      {"empty producer", idempotent("", 2, 15), idempotent_doc(true, false, 1), 4},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(f.doc(s.m), s.want) << s.what;
    EXPECT_EQ(f.g->nodes_with_label("qmsg:q", 0).size(), s.queued) << s.what;
  }
  // No sequence is kept for the anonymous producer.
  EXPECT_FALSE(f.g->has_node("broker:producer:"));
  // An unknown exchange is neither confirmed nor a duplicate.
  auto lost = Method::make_PublishIdempotent({.exchange = "nowhere", .routing_key = "k", .payload = payload("x"),
                                              .producer_id = "p", .seq = 9});
  EXPECT_EQ(f.doc(lost), idempotent_doc(false, false, 0));
}

TEST(MutationClaim, ConsumeAnswersNilOrTheClaimedMessage) {
  Fixture f("claim-consume");
  const auto consume = [](std::uint64_t now) {
    return Method::make_BrokerConsume(
        {.queue = "q", .group = "g", .consumer = "c", .now_ms = now, .lease_ms = 1000, .prefetch = 1});
  };
  EXPECT_EQ(f.doc(consume(1)), (Bytes{0xc0}));
  f.route();
  ASSERT_FALSE(f.run(Method::make_Publish({.exchange = "ex", .routing_key = "k", .payload = payload("hi")})).error);
  const Bytes got = f.doc(consume(2));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], 0x92);
  auto v = ov::core::decode_value(ov::codec::ByteView(got));
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 2);
  const std::string id = v->as_array()[0].as_string();
  EXPECT_EQ(id, reg::message_key("q", 0));
  // The document carries the message as it now stands, keys in byte order.
  const Object now = ov::core::decode_map(*f.g->get_node_properties(id)).value();
  EXPECT_EQ(v->as_array()[1], Value(now));
  EXPECT_EQ(Bytes(got.begin() + 2 + id.size(), got.end()), mp(Value(now)));
  EXPECT_EQ(now.at("status").as_string(), "claimed");
  // Leased: nothing more to take.
  EXPECT_EQ(f.doc(consume(3)), (Bytes{0xc0}));
}

TEST(MutationClaim, ClaimNextNeedsAMapOfUpdates) {
  Fixture f("claim-next");
  const Object job{{"type", Value("job")}, {"status", Value("pending")}, {"seq", Value::u64(1)}};
  ASSERT_FALSE(f.run(Method::make_AddNode({.node_id = "j1", .properties_msgpack = mp(Value(job))})).error);
  const auto stored = f.g->get_node_properties("j1");

  for (const Bytes& bad : {Bytes{}, Bytes{0xc1}, Bytes{0x91, 0x01}, Bytes{0xa1, 'x'}}) {
    EXPECT_EQ(f.doc(Method::make_ClaimNext({.label = "job", .updates_msgpack = bad})), (Bytes{0xc0}));
    EXPECT_EQ(f.g->get_node_properties("j1"), stored);
  }

  // An empty update map claims the node as it stands.
  Bytes want{0x92, 0xa2, 'j', '1'};
  const Bytes props = mp(Value(job));
  want.insert(want.end(), props.begin(), props.end());
  EXPECT_EQ(f.doc(Method::make_ClaimNext({.label = "job", .updates_msgpack = {0x80}})), want);

  const Bytes take = mp(Value(Object{{"status", Value("taken")}}));
  auto taken = f.doc(Method::make_ClaimNext({.label = "job", .updates_msgpack = take}));
  auto v = ov::core::decode_value(ov::codec::ByteView(taken));
  ASSERT_TRUE(v && v->is_array());
  EXPECT_EQ(v->as_array()[1].as_object().at("status").as_string(), "taken");
  EXPECT_EQ(f.doc(Method::make_ClaimNext({.label = "job", .updates_msgpack = take})), (Bytes{0xc0}));
}
