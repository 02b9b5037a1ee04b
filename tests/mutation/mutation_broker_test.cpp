// Broker and stream writes through the mutation gateway: the exchange-kind
// refusals, "nothing to do" answered as values, the delivery time of a
// delayed publish, and a restart that rebuilds the state of every family
// from the write-ahead log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "ov/core/registry/broker.hpp"
#include "persist/replay.hpp"
#include "persist/snapshot_wal_backend.hpp"
#include "mutation_fixture.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace mu = ov::server::mutation;
namespace reg = ov::core::registry;
using ov::core::Object;
using ov::core::Value;
using ov::method::Method;
using ov::server::transport::Bytes;
using transport_test::mp;
using transport_test::payload;

namespace {

struct Fixture : transport_test::MutationFixture {
  explicit Fixture(std::string name) : MutationFixture(std::move(name), 9) {}
  std::string ok(const Method& m) { return get<std::string>(m); }
};

Method declare(std::string ex, std::string kind) {
  return Method::make_DeclareExchange({.exchange = std::move(ex), .kind = std::move(kind)});
}
Method bind(std::string ex, std::string q, std::string rk) {
  return Method::make_BindQueue({.exchange = std::move(ex), .queue = std::move(q), .routing_key = std::move(rk)});
}
Method publish(std::string ex, std::string rk) {
  return Method::make_Publish({.exchange = std::move(ex), .routing_key = std::move(rk), .payload = payload("p")});
}

}  // namespace

TEST(MutationBroker, ExchangeKindsAreParsedLeniently) {
  struct Case {
    std::string kind;
    std::optional<reg::ExchangeKind> want;  // none: refused
  };
  const Case cases[] = {
      {"direct", reg::ExchangeKind::Direct}, {" Topic ", reg::ExchangeKind::Topic},
      {"FANOUT", reg::ExchangeKind::Fanout}, {"\tfanout\n", reg::ExchangeKind::Fanout},
      {"topics", std::nullopt},             {"", std::nullopt},
      {"dirct", std::nullopt},              {"fan out", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f("broker-kind-" + c.kind);
    auto r = f.run(declare("e", c.kind));
    if (c.want) {
      EXPECT_FALSE(r.error) << "'" << c.kind << "'";
      EXPECT_EQ(reg::read_exchange_kind(*f.g, "e"), c.want) << "'" << c.kind << "'";
    } else {
      EXPECT_EQ(r.error, "unknown exchange kind '" + c.kind + "' (want direct/topic/fanout)");
      EXPECT_FALSE(r.result);
      EXPECT_EQ(f.g->node_count(), 0u) << "'" << c.kind << "'";
      EXPECT_TRUE(f.backend->records.empty());
    }
  }

  Fixture f("broker-redeclare");
  EXPECT_EQ(f.ok(declare("e", "topic")), "ok");
  EXPECT_EQ(f.ok(declare("e", " TOPIC")), "ok");
  auto clash = f.run(declare("e", "fanout"));
  EXPECT_EQ(clash.error, "exchange 'e' already declared as 'topic', cannot redeclare as 'fanout'");
  EXPECT_EQ(reg::read_exchange_kind(*f.g, "e"), reg::ExchangeKind::Topic);
}

TEST(MutationBroker, MissingThingsAnswerValuesNotErrors) {
  Fixture f("broker-missing");
  EXPECT_EQ(f.get<std::uint64_t>(Method::make_SweepExpired({.now_ms = 1})), 0u);
  EXPECT_EQ(f.get<std::uint64_t>(publish("never", "k")), 0u);
  EXPECT_FALSE(f.get<bool>(Method::make_DeleteExchange({.exchange = "never"})));
  EXPECT_FALSE(f.get<bool>(Method::make_UnbindQueue({.exchange = "e", .queue = "q", .routing_key = "k"})));
  EXPECT_FALSE(f.get<bool>(Method::make_BrokerAck({.queue = "q", .node_id = "broker:msg:q:0"})));
  EXPECT_EQ(f.get<std::string>(Method::make_BrokerReject({.queue = "q", .node_id = "x", .requeue = true, .now_ms = 1})),
            "absent");
  EXPECT_FALSE(f.get<bool>(Method::make_BrokerAckTag({.delivery_tag = 42})));
  EXPECT_EQ(f.get<std::string>(Method::make_BrokerNackTag({.delivery_tag = 42, .requeue = false, .now_ms = 1})),
            "absent");
  EXPECT_EQ(f.get<std::uint64_t>(Method::make_StreamTrim({.stream = "none", .now_ms = 1})), 0u);

  // A declared exchange without a matching binding routes nowhere.
  EXPECT_EQ(f.ok(declare("e", "direct")), "ok");
  EXPECT_EQ(f.ok(bind("e", "q", "k")), "ok");
  EXPECT_EQ(f.get<std::uint64_t>(publish("e", "other")), 0u);
  EXPECT_EQ(f.get<std::uint64_t>(publish("e", "k")), 1u);
  EXPECT_TRUE(f.get<bool>(Method::make_UnbindQueue({.exchange = "e", .queue = "q", .routing_key = "k"})));
  EXPECT_EQ(f.get<std::uint64_t>(publish("e", "k")), 0u);
  EXPECT_TRUE(f.get<bool>(Method::make_DeleteExchange({.exchange = "e"})));
  EXPECT_FALSE(reg::read_exchange_kind(*f.g, "e"));
}

TEST(MutationBroker, QueuesMessagesAndTags) {
  Fixture f("broker-queues");
  const reg::BrokerQueuePolicy policy{"dlx", "dead", 2, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(f.ok(Method::make_DeclareQueue({.queue = "q", .dl_exchange = "dlx", .dl_routing_key = "dead",
                                            .max_delivery_count = 2, .max_priority = 5})),
            "ok");
  EXPECT_EQ(reg::read_queue_policy(*f.g, "q"), policy);
  f.ok(declare("fan", "fanout"));
  f.ok(bind("fan", "q", ""));
  f.ok(bind("fan", "other", ""));
  f.ok(declare("dlx", "direct"));
  f.ok(bind("dlx", "dead", "dead"));
  EXPECT_EQ(f.get<std::uint64_t>(publish("fan", "any")), 2u);

  // Acknowledged by id: only a message of the named queue.
  const std::string first = reg::message_key("q", 0);
  EXPECT_FALSE(f.get<bool>(Method::make_BrokerAck({.queue = "other", .node_id = first})));
  EXPECT_TRUE(f.get<bool>(Method::make_BrokerAck({.queue = "q", .node_id = first})));
  EXPECT_FALSE(f.g->has_node(first));

  // Rejected with requeue while deliveries remain, then dead-lettered.
  EXPECT_EQ(f.get<std::uint64_t>(publish("fan", "any")), 2u);
  const std::string second = reg::message_key("q", 1);
  auto consume = Method::make_BrokerConsume({.queue = "q", .group = "g", .consumer = "c", .now_ms = 10, .lease_ms = 100, .prefetch = 1});
  ASSERT_FALSE(f.run(consume).error);
  const auto tag = f.props(second).at("delivery_tag").as_uint();
  EXPECT_EQ(f.get<std::string>(Method::make_BrokerNackTag({.delivery_tag = std::int64_t(tag), .requeue = true, .now_ms = 20})),
            "requeued");
  ASSERT_FALSE(f.run(consume).error);
  EXPECT_EQ(f.get<std::string>(Method::make_BrokerReject({.queue = "q", .node_id = second, .requeue = true, .now_ms = 30})),
            "dead-lettered");
  EXPECT_EQ(f.g->nodes_with_label("qmsg:dead", 0).size(), 1u);

  // Acknowledged by tag.
  auto take_other = Method::make_BrokerConsume({.queue = "other", .group = "g", .consumer = "c", .now_ms = 10, .lease_ms = 100, .prefetch = 1});
  ASSERT_FALSE(f.run(take_other).error);
  const std::string other_first = reg::message_key("other", 0);
  const auto other_tag = std::int64_t(f.props(other_first).at("delivery_tag").as_uint());
  EXPECT_TRUE(f.get<bool>(Method::make_BrokerAckTag({.delivery_tag = other_tag})));
  EXPECT_FALSE(f.get<bool>(Method::make_BrokerAckTag({.delivery_tag = other_tag})));
}

TEST(MutationBroker, DelayedPublishAndExpiry) {
  Fixture f("broker-delay");
  f.ok(declare("e", "direct"));
  f.ok(bind("e", "q", "k"));
  const auto ex = [](std::optional<std::uint64_t> delay, std::optional<std::uint64_t> ttl, std::optional<std::uint64_t> now) {
    return Method::make_PublishEx({.exchange = "e", .routing_key = "k", .payload = payload("x"), .priority = 0,
                                   .delay_ms = delay, .ttl_ms = ttl, .now_ms = now});
  };
  struct Case {
    const char* what;
    Method m;
    std::optional<std::uint64_t> deliver_at;
  };
  const Case cases[] = {
      {"delay without clock", ex(500, std::nullopt, std::nullopt), std::nullopt},
      {"delay and clock", ex(500, std::nullopt, 1000), 1500},
      {"sum past the top", ex(~std::uint64_t{0} - 10, std::nullopt, 1000), ~std::uint64_t{0}},
      {"clock without delay", ex(std::nullopt, std::nullopt, 1000), std::nullopt},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(f.get<std::uint64_t>(c.m), 1u) << c.what;
    const auto m = f.props(reg::message_key("q", seq++));
    auto it = m.find("deliver_at");
    if (c.deliver_at) {
      ASSERT_NE(it, m.end()) << c.what;
      EXPECT_EQ(it->second.as_uint(), *c.deliver_at) << c.what;
    } else {
      EXPECT_EQ(it, m.end()) << c.what;
    }
  }
  // A message with a time to live is marked expired by a sweep past it.
  EXPECT_EQ(f.get<std::uint64_t>(ex(std::nullopt, 50, 2000)), 1u);
  EXPECT_EQ(f.get<std::uint64_t>(Method::make_SweepExpired({.now_ms = 2049})), 0u);
  EXPECT_EQ(f.get<std::uint64_t>(Method::make_SweepExpired({.now_ms = 2050})), 1u);
}

TEST(MutationBroker, Streams) {
  Fixture f("broker-streams");
  EXPECT_EQ(f.ok(Method::make_StreamDeclare({.stream = "s", .max_messages = 2, .max_age_ms = std::nullopt})), "ok");
  for (std::uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(f.get<std::uint64_t>(Method::make_StreamPublish({.stream = "s", .payload = payload("m"), .now_ms = 100 + i})), i);
  EXPECT_EQ(f.get<std::uint64_t>(Method::make_StreamTrim({.stream = "s", .now_ms = 200})), 2u);
  EXPECT_EQ(reg::broker_stream_read(*f.g, "s", 0, 0).size(), 2u);
  EXPECT_EQ(f.ok(Method::make_StreamCommitOffset({.stream = "s", .group = "g", .offset = 3})), "ok");
  EXPECT_EQ(reg::broker_stream_committed_offset(*f.g, "s", "g"), 3);
}

// ------------------------------------------------------------------ replay

namespace {

namespace pp = ov::persist;

using ov::util::testing::TempDir;

struct Host : pp::PersistHost {
  explicit Host(std::string dir) : dir(std::move(dir)) {}
  std::optional<std::string> persist_dir() const override { return dir; }
  std::vector<pp::CatalogGraph> list_graphs() const override {
    std::vector<pp::CatalogGraph> out;
    for (const auto& [n, g] : graphs) out.push_back({n, pp::GraphType::Global, g});
    return out;
  }
  std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& name, pp::GraphType) override {
    auto& g = graphs[name];
    if (!g) g = ov::core::DoxalGraph::create();
    return g;
  }
  std::string dir;
  std::map<std::string, std::shared_ptr<ov::core::DoxalGraph>> graphs;
};

struct HostRef : pp::PersistHost {
  explicit HostRef(Host* h) : h(h) {}
  std::optional<std::string> persist_dir() const override { return h->persist_dir(); }
  std::vector<pp::CatalogGraph> list_graphs() const override { return h->list_graphs(); }
  std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& n, pp::GraphType t) override {
    return h->ensure_graph(n, t);
  }
  Host* h;
};

// Every node and edge with its properties, decoded, in id order.
std::string state_of(const ov::core::DoxalGraph& g) {
  std::map<std::string, std::string> parts;
  for (const auto& [id, b] : g.list_nodes()) {
    auto v = ov::core::decode_value(ov::core::view_of(b));
    parts["n " + id] = v ? ov::core::compact_json_text(*v) : "?";
  }
  for (const auto& [s, t, b] : g.list_edges()) {
    auto v = ov::core::decode_value(ov::core::view_of(b));
    parts["e " + s + " " + t] += v ? ov::core::compact_json_text(*v) : "?";
  }
  std::string out;
  for (const auto& [k, v] : parts) out += k + " = " + v + "\n";
  return out;
}

Method node(std::string id, const Object& props) {
  return Method::make_AddNode({.node_id = std::move(id), .properties_msgpack = mp(Value(props))});
}
Bytes pose_x(double x) {
  return mp(Value(Object{{"translation", Value(Object{{"x", Value::f64(x)}, {"y", Value::f64(0)}, {"z", Value::f64(0)}})}}));
}

}  // namespace

TEST(MutationReplay, ARestartRebuildsTheStateOfEveryFamily) {
  using namespace std::chrono_literals;
  TempDir dir;
  Host host(dir.path.string());
  auto open = [&] {
    return std::make_shared<pp::SnapshotWalBackend>(
        dir.path, pp::WalService::spawn(dir.path, {pp::WalFsyncKind::Each, 100ms}, 64),
        [&](const ov::server::StateHandle&) { return std::make_unique<HostRef>(&host); });
  };
  const std::string name = "team:replay";
  std::string before;
  {
    auto backend = open();
    auto g = host.ensure_graph(name, pp::GraphType::Global);
    ASSERT_TRUE(backend->register_graph(backend->graph_key(name), name, pp::GraphType::Global).ok());
    mu::MutationCtx ctx;
    ctx.graph = name;
    ctx.target = g.get();
    ctx.graph_handle = g;
    ctx.backend = backend;
    ctx.durable_commit = true;
    std::vector<std::string> ids;  // results the later requests refer to
    auto run = [&](const Method& m) {
      ++ctx.id;
      auto r = mu::dispatch_graph_op(m, ctx);
      ASSERT_TRUE(r && !r->error) << ov::method::method_name(m.index()) << ": " << (r && r->error ? *r->error : "");
      if (r->result && std::holds_alternative<std::string>(*r->result)) ids.push_back(std::get<std::string>(*r->result));
    };
    // memory lifecycle
    run(node("a", {{"importance", Value::f64(1.0)}, {"last_access_ms", Value::u64(0)}}));
    run(node("b", {{"importance", Value::f64(0.2)}, {"last_access_ms", Value::u64(0)}}));
    run(node("c", {{"importance", Value::f64(0.9)}}));
    run(Method::make_CreateSummaryNode({.level = 1, .child_ids = {"a", "b"}, .props_msgpack = mp(Value(Object{{"t", Value("s")}}))}));
    run(Method::make_Consolidate({.episodic_ids = {"a", "c"}, .semantic_props_msgpack = {0x80}}));
    run(Method::make_Reinforce({.node_id = "a", .now_ms = 3'600'000, .weight = 0.25}));
    run(Method::make_DecayNode({.node_id = "c", .now_ms = 4'000'000, .half_life_ms = 1'000'000}));
    run(Method::make_DecayMemories({.now_ms = 5'000'000, .half_life_ms = 2'000'000, .ids = {"a", "b"}}));
    run(Method::make_EvictBelow({.ids = {"b"}, .threshold = 0.5, .delete_ = false}));
    run(Method::make_Maintain({.ids = {"a", "c"}, .now_ms = 9'000'000, .half_life_ms = 500'000, .evict_threshold = 0.01, .delete_ = true}));
    // What came before lives in a snapshot; the rest only in the log.
    ASSERT_EQ(backend->checkpoint(nullptr).value(), 1u);
    // scene and trajectories
    ids.clear();
    run(Method::make_AddSceneObject({.pose_msgpack = pose_x(1), .parent = std::nullopt}));
    const std::string root = ids.back();
    run(Method::make_AddSceneObject({.pose_msgpack = pose_x(2), .parent = root}));
    const std::string child = ids.back();
    run(Method::make_SetPose({.node_id = child, .pose_msgpack = pose_x(5)}));
    run(Method::make_AddSceneObject({.pose_msgpack = pose_x(3), .parent = std::nullopt}));
    run(Method::make_Reparent({.node_id = child, .new_parent = ids.back()}));
    run(Method::make_StartTrajectory({.props_msgpack = mp(Value(Object{{"goal", Value("door")}}))}));
    const std::string traj = ids.back();
    run(Method::make_AppendStep({.traj_id = traj, .action_msgpack = mp(Value("left")), .reward = 1, .state_ref = "s0", .next_state_ref = {}, .t = 1}));
    run(Method::make_AppendStep({.traj_id = traj, .action_msgpack = {0xc1}, .reward = 2, .state_ref = {}, .next_state_ref = "s2", .t = 2}));
    // broker and streams
    run(declare("ex", " Direct"));
    run(declare("gone", "fanout"));
    run(Method::make_DeleteExchange({.exchange = "gone"}));
    run(Method::make_DeclareQueue({.queue = "q", .max_delivery_count = 3, .message_ttl_ms = 1000}));
    run(bind("ex", "q", "k"));
    run(bind("ex", "q", "k2"));
    run(Method::make_UnbindQueue({.exchange = "ex", .queue = "q", .routing_key = "k2"}));
    run(publish("ex", "k"));
    run(Method::make_PublishEx({.exchange = "ex", .routing_key = "k", .payload = payload("later"), .priority = 2, .delay_ms = 50, .ttl_ms = 10'000, .now_ms = 100}));
    run(Method::make_PublishConfirmed({.exchange = "ex", .routing_key = "k", .payload = payload("c"), .now_ms = 200}));
    run(Method::make_PublishIdempotent({.exchange = "ex", .routing_key = "k", .payload = payload("i"), .producer_id = "p", .seq = 4, .now_ms = 300}));
    run(Method::make_BrokerConsume({.queue = "q", .group = "g", .consumer = "c1", .now_ms = 400, .lease_ms = 100, .prefetch = 1}));
    run(Method::make_BrokerAck({.queue = "q", .node_id = reg::message_key("q", 0)}));
    run(Method::make_BrokerConsume({.queue = "q", .group = "g", .consumer = "c1", .now_ms = 500, .lease_ms = 100, .prefetch = 1}));
    run(Method::make_BrokerNackTag({.delivery_tag = 2, .requeue = true, .now_ms = 550}));
    run(Method::make_BrokerConsume({.queue = "q", .group = "g", .consumer = "c2", .now_ms = 600, .lease_ms = 100, .prefetch = 1}));
    run(Method::make_BrokerAckTag({.delivery_tag = 3}));
    run(Method::make_BrokerReject({.queue = "q", .node_id = reg::message_key("q", 2), .requeue = false, .now_ms = 650}));
    run(Method::make_SweepExpired({.now_ms = 5000}));
    run(Method::make_StreamDeclare({.stream = "s", .max_messages = 2, .max_age_ms = 1000}));
    for (std::uint64_t i = 0; i < 3; ++i) run(Method::make_StreamPublish({.stream = "s", .payload = payload("m"), .now_ms = 700 + i}));
    run(Method::make_StreamTrim({.stream = "s", .now_ms = 800}));
    run(Method::make_StreamCommitOffset({.stream = "s", .group = "g", .offset = 1}));
    // label claims
    run(node("job", {{"type", Value("job")}, {"status", Value("pending")}}));
    run(Method::make_ClaimNext({.label = "job", .updates_msgpack = mp(Value(Object{{"status", Value("taken")}}))}));

    before = state_of(*g);
    backend->shutdown_shard_writers();
  }
  ASSERT_NE(before.find("broker:stream"), std::string::npos);
  ASSERT_NE(before.find("Step"), std::string::npos);

  host.graphs.clear();
  auto backend = open();
  ASSERT_TRUE(backend->load_graph_catalog(nullptr).ok());
  ASSERT_TRUE(host.graphs.count(name));
  EXPECT_EQ(state_of(*host.graphs.at(name)), before);
  backend->shutdown_shard_writers();
}

TEST(MutationReplay, LoggedRequestsFallBackAsTheLiveHandlersDo) {
  auto g = ov::core::DoxalGraph::create();
  // An exchange kind is read leniently; one that names no kind is skipped.
  EXPECT_TRUE(pp::apply_logged_request(*g, declare("t", "Topic ")).ok());
  EXPECT_EQ(reg::read_exchange_kind(*g, "t"), reg::ExchangeKind::Topic);
  EXPECT_FALSE(pp::apply_logged_request(*g, declare("u", "topics")).ok());
  EXPECT_FALSE(reg::read_exchange_kind(*g, "u"));
  // A scene object without a readable pose is skipped.
  const auto nodes = g->node_count();
  EXPECT_FALSE(pp::apply_logged_request(*g, Method::make_AddSceneObject({.pose_msgpack = {0x91, 0x01}, .parent = {}})).ok());
  EXPECT_EQ(g->node_count(), nodes);
  // A step whose action does not decode is appended with a null action.
  pp::replay_logged_request(*g, Method::make_StartTrajectory({.props_msgpack = mp(Value(Object{{"id", Value("tr")}}))}));
  pp::replay_logged_request(*g, Method::make_AppendStep({.traj_id = "tr", .action_msgpack = {0xc1}, .reward = 1, .state_ref = {}, .next_state_ref = {}, .t = 1}));
  auto step = ov::core::decode_map(*g->get_node_properties("tr:step:00000000"));
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->at("action").is_null());
  // The logged clock, not the time of replay.
  pp::replay_logged_request(*g, node("m", {{"importance", Value::f64(1.0)}}));
  pp::replay_logged_request(*g, Method::make_Reinforce({.node_id = "m", .now_ms = 1234, .weight = 1}));
  EXPECT_EQ(ov::core::decode_map(*g->get_node_properties("m"))->at("last_access_ms").as_uint(), 1234u);
  // Operations that are not journaled are not replayed.
  EXPECT_FALSE(pp::is_logged_write(Method::make_TouchNodes({.node_ids = {"m"}})));
  EXPECT_FALSE(pp::is_logged_write(Method::make_EvictLRU({.max_nodes = 0})));
  EXPECT_TRUE(pp::is_logged_write(Method::make_BrokerNackTag({.delivery_tag = 1, .requeue = false, .now_ms = 1})));
}
