// Change capture: the per-graph ring, capture from requests, continuous
// queries, triggers, and the nine streaming requests through dispatch.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ov/codec/engine.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "server/dispatch/cdc_admin.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/services/change_capture.hpp"
#include "ov/util/hex.hpp"

namespace d = ov::server::dispatch;
namespace tr = ov::server::transport;
using ov::method::Method;
using ov::server::CdcKind;
using ov::server::ChangeCaptureHub;

namespace {

using Bytes = ov::codec::Bytes;

Bytes props(const ov::core::Object& o) { return ov::core::encode_value(ov::core::Value(o)).value(); }

// One MessagePack value as compact text: strings quoted, bin as h'..'.
void render(ov::codec::Reader& r, std::string& out) {
  auto h = r.read_head();
  ASSERT_TRUE(h.ok()) << h.message();
  const auto& head = h.value();
  char buf[64];
  switch (head.family) {
    case ov::codec::Family::Nil: out += "null"; break;
    case ov::codec::Family::Bool: out += head.b ? "true" : "false"; break;
    case ov::codec::Family::UInt: out += std::to_string(head.u); break;
    case ov::codec::Family::Int: out += std::to_string(head.i); break;
    case ov::codec::Family::F64:
      std::snprintf(buf, sizeof buf, "%g", head.f64);
      out += buf;
      break;
    case ov::codec::Family::Str: {
      auto b = r.read_body(head.len).value();
      out += '"';
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      out += '"';
      break;
    }
    case ov::codec::Family::Bin: {
      auto b = r.read_body(head.len).value();
      out += "h'";
      for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      out += "'";
      break;
    }
    case ov::codec::Family::Array:
      out += '[';
      for (std::uint32_t i = 0; i < head.len; ++i) {
        if (i) out += ',';
        render(r, out);
      }
      out += ']';
      break;
    case ov::codec::Family::Map:
      out += '{';
      for (std::uint32_t i = 0; i < head.len; ++i) {
        if (i) out += ',';
        render(r, out);
        out += ':';
        render(r, out);
      }
      out += '}';
      break;
    default: FAIL() << "unexpected marker";
  }
}

std::string mp_text(const Bytes& b) {
  ov::codec::Reader r(ov::codec::ByteView(b.data(), b.size()));
  std::string out;
  render(r, out);
  EXPECT_TRUE(r.at_end());
  return out;
}

std::string reply_text(const tr::Response& r) {
  if (r.error) return "error: " + *r.error;
  if (const auto* b = std::get_if<tr::Bytes>(&*r.result)) return mp_text(*b);
  if (const auto* s = std::get_if<std::string>(&*r.result)) return "text: " + *s;
  if (const auto* v = std::get_if<bool>(&*r.result)) return *v ? "bool: true" : "bool: false";
  return "<other>";
}

ov::server::StateHandle make_state(bool with_hub, std::size_t capacity = 64) {
  ov::server::ServerState s;
  s.registry = d::make_graph_registry();
  s.write_gate = std::make_shared<ov::server::WriteGate>();
  if (with_hub) s.cdc = std::make_shared<ChangeCaptureHub>(capacity);
  return ov::server::make_state_handle(std::move(s));
}

tr::Response call(const ov::server::StateHandle& st, Method m, std::string graph = "__commons__",
                  std::optional<std::string> agent = std::nullopt) {
  tr::Request r;
  r.id = 42;
  r.graph = std::move(graph);
  r.agent_id = std::move(agent);
  r.method = std::move(m);
  return d::dispatch_request(std::move(r), st);
}

std::shared_ptr<ChangeCaptureHub> hub_of(const ov::server::StateHandle& st) {
  return st->read([](const ov::server::ServerState& s) { return s.cdc; });
}

Bytes spec_bytes(const std::string& graph, const std::string& label, const std::string& sum_field = "") {
  ov::server::records::ContinuousQuerySpec spec{graph, label, {}};
  if (!sum_field.empty()) spec.agg = ov::server::records::ContinuousAgg::make_Sum({sum_field});
  return ov::codec::to_msgpack(spec);
}

}  // namespace

TEST(ChangeCapture, RingCapacitySetting) {
  const struct {
    const char* text;
    std::size_t want;
  } cases[] = {{nullptr, 65536}, {"0", 65536}, {"-5", 65536}, {"abc", 65536}, {"", 65536},
               {"+10", 10},      {"7", 7},     {" 7", 65536}, {"99999999999999999999999", 65536}};
  for (const auto& c : cases)
    EXPECT_EQ(ov::server::parse_cdc_ring_capacity(c.text), c.want) << (c.text ? c.text : "<unset>");
}

TEST(ChangeCapture, RingKeepsTheNewestRecordsAndRefusesCursorsBehindIt) {
  ChangeCaptureHub hub(3);
  for (int i = 0; i < 5; ++i) hub.append("g", CdcKind::AddNode, "n" + std::to_string(i), "", std::nullopt, Bytes{0x80});
  auto all = hub.read("g", 2, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 3u);
  EXPECT_EQ(all.value().front().seq, 2u);
  EXPECT_EQ(all.value().back().seq, 4u);
  EXPECT_EQ(hub.head_seq("g"), 5u);
  EXPECT_EQ(hub.read("g", 1, 0).message(), "CDC cursor 1 is behind the retained window (oldest seq 2); re-seed");
  // A cursor at or past the head is no error; a graph without a ring reads empty.
  EXPECT_TRUE(hub.read("g", 5, 0).value().empty());
  EXPECT_TRUE(hub.read("g", 99, 0).value().empty());
  EXPECT_TRUE(hub.read("other", 0, 0).value().empty());
  EXPECT_EQ(hub.read("g", 2, 2).value().size(), 2u);
}

TEST(ChangeCapture, ReadLimitZeroMeans1024) {
  ChangeCaptureHub hub(5000);
  for (int i = 0; i < 1100; ++i) hub.append("g", CdcKind::AddNode, "n", "", std::nullopt, std::nullopt);
  EXPECT_EQ(hub.read("g", 0, 0).value().size(), 1024u);
  EXPECT_EQ(hub.read("g", 0, 2000).value().size(), 1100u);
}

TEST(ChangeCapture, RecordsFromRequestsAndTheirBeforeImages) {
  ChangeCaptureHub hub(64);
  auto g = ov::core::DoxalGraph::create();
  const auto apply = [&](const Method& m) {
    auto before = ov::server::read_mutation_before_image(*g, m);
    if (const auto* p = m.if_AddNode()) {
      ASSERT_TRUE(g->add_node(p->node_id, p->properties_msgpack).ok());
    }
    if (const auto* p = m.if_RemoveNode()) g->remove_node(p->node_id);
    if (const auto* p = m.if_AddEdge()) {
      ASSERT_TRUE(g->add_edge(p->source_id, p->target_id, p->properties_msgpack).ok());
    }
    if (const auto* p = m.if_RemoveEdge()) g->remove_edge(p->source_id, p->target_id);
    ov::server::record_cdc_event(hub, *g, "g", m, before);
  };
  const Bytes person = props({{"label", ov::core::Value("Person")}, {"type", ov::core::Value::u64(7)}});
  const Bytes v1 = props({{"type", ov::core::Value("Doc")}, {"v", ov::core::Value::u64(1)}});
  const Bytes v2 = props({{"type", ov::core::Value("Doc")}, {"v", ov::core::Value::u64(2)}});
  apply(Method::make_AddNode({.node_id = "d", .properties_msgpack = v1}));
  apply(Method::make_AddNode({.node_id = "d", .properties_msgpack = v2}));
  apply(Method::make_AddNode({.node_id = "p", .properties_msgpack = person}));
  const Bytes edge_req = props({{"type", ov::core::Value("KNOWS")}});
  apply(Method::make_AddEdge({.source_id = "p", .target_id = "d", .properties_msgpack = edge_req}));
  apply(Method::make_RemoveEdge({.source_id = "p", .target_id = "d"}));
  apply(Method::make_RemoveNode({.node_id = "p"}));
  // Operations other than the five node and edge writes record nothing.
  ov::server::record_cdc_event(hub, *g, "g", Method::make_NodeCount(), std::nullopt);

  auto recs = hub.read("g", 0, 0).value();
  ASSERT_EQ(recs.size(), 6u);
  const struct {
    CdcKind kind;
    const char* node;
    const char* target;
    const char* label;
    bool had_before, had_after;
  } want[] = {
      {CdcKind::AddNode, "d", "", "Doc", false, true},      {CdcKind::UpdateNode, "d", "", "Doc", true, true},
      {CdcKind::AddNode, "p", "", "Person", false, true},   {CdcKind::AddEdge, "p", "d", "KNOWS", false, true},
      {CdcKind::RemoveEdge, "p", "d", "KNOWS", true, false}, {CdcKind::RemoveNode, "p", "", "Person", true, false},
  };
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].seq, i);
    EXPECT_EQ(recs[i].kind, want[i].kind);
    EXPECT_EQ(recs[i].node_id, want[i].node);
    EXPECT_EQ(recs[i].target_id, want[i].target);
    EXPECT_EQ(recs[i].label, want[i].label);
    EXPECT_EQ(recs[i].had_before, want[i].had_before);
    EXPECT_EQ(recs[i].had_after, want[i].had_after);
  }
  EXPECT_EQ(recs[1].before, v1);
  EXPECT_EQ(recs[1].after, v2);
  EXPECT_EQ(recs[3].after, edge_req);  // the request's own bytes
  EXPECT_TRUE(recs[5].after.empty());

  // The reply form of one record: ten entries in their order.
  ChangeCaptureHub one(4);
  one.append("g", CdcKind::RemoveEdge, "a", "b", Bytes{0x80}, std::nullopt);
  EXPECT_EQ(mp_text(ov::server::encode_cdc_record_list(one.read("g", 0, 0).value())),
            R"([{"seq":0,"graph":"g","kind":"RemoveEdge","node_id":"a","target_id":"b","label":"",)"
            R"("before":h'80',"after":h'',"had_before":true,"had_after":false}])");
}

TEST(ChangeCapture, ContinuousQueriesFoldChangesAndClearResetsThem) {
  ChangeCaptureHub hub(64);
  hub.append("g", CdcKind::AddNode, "old", "", std::nullopt, props({{"type", ov::core::Value("Person")}}));
  ov::server::ContinuousQuerySpec count{"g", "Person", ov::server::ContinuousQuerySpec::Agg::Count, ""};
  ov::server::ContinuousQuerySpec sum{"g", "", ov::server::ContinuousQuerySpec::Agg::Sum, "w"};
  hub.register_continuous_query("people", count, 1);
  hub.register_continuous_query("weight", sum, 0);
  EXPECT_EQ(hub.read_continuous_query("people")->through_seq, 1u);  // earlier changes are not folded in

  const auto person = [](double w) {
    return props({{"type", ov::core::Value("Person")}, {"w", ov::core::Value::f64(w)}});
  };
  hub.append("g", CdcKind::AddNode, "a", "", std::nullopt, person(2.5));
  hub.append("g", CdcKind::UpdateNode, "a", "", person(2.5), person(4));
  hub.append("g", CdcKind::AddNode, "t", "", std::nullopt, props({{"type", ov::core::Value("Thing")},
                                                                   {"w", ov::core::Value("heavy")}}));
  hub.append("g", CdcKind::AddEdge, "a", "t", std::nullopt, person(100));
  hub.append("other", CdcKind::AddNode, "x", "", std::nullopt, person(50));
  EXPECT_EQ(hub.read_continuous_query("people")->value, 2.0);
  EXPECT_EQ(hub.read_continuous_query("weight")->value, 4.0);
  hub.append("g", CdcKind::RemoveNode, "a", "", person(4), std::nullopt);
  EXPECT_EQ(hub.read_continuous_query("people")->value, 1.0);
  EXPECT_EQ(hub.read_continuous_query("weight")->value, 0.0);
  EXPECT_EQ(hub.read_continuous_query("people")->through_seq, 6u);

  hub.register_trigger("t", "g", "", "any", Bytes{1});
  hub.append("g", CdcKind::AddNode, "b", "", std::nullopt, person(1));
  auto notifier = hub.notifier("g");
  const auto ticket = notifier->arm();
  hub.on_graph_cleared("g");
  EXPECT_TRUE(notifier->wait(ticket, std::chrono::milliseconds(0)));  // watchers are woken
  EXPECT_EQ(hub.head_seq("g"), 0u);
  EXPECT_TRUE(hub.read("g", 0, 0).value().empty());
  EXPECT_EQ(hub.read_continuous_query("people")->value, 0.0);
  EXPECT_EQ(hub.read_continuous_query("people")->through_seq, 0u);
  EXPECT_EQ(hub.list_triggers("g").at(0).fire_count, 1u);  // trigger counts stay
  EXPECT_TRUE(hub.fired_triggers("g", 0, 0).empty());
}

TEST(ChangeCapture, TriggersMatchGraphLabelAndOpWord) {
  ChangeCaptureHub hub(64);
  const struct {
    const char* name;
    const char* label;
    const char* op;
    std::uint64_t fires;
  } triggers[] = {{"any", "", "any", 4}, {"add", "", "add", 2},      {"update", "", "update", 1},
                  {"none", "", "", 0},   {"bogus", "", "delete", 0}, {"docs", "Doc", "any", 3}};
  for (const auto& t : triggers) hub.register_trigger(t.name, "g", t.label, t.op, Bytes{0xAB});
  hub.register_trigger("elsewhere", "h", "", "any", {});
  const Bytes doc = props({{"type", ov::core::Value("Doc")}});
  hub.append("g", CdcKind::AddNode, "n", "", std::nullopt, doc);
  hub.append("g", CdcKind::UpdateNode, "n", "", doc, doc);
  hub.append("g", CdcKind::AddEdge, "n", "m", std::nullopt, Bytes{0x80});
  hub.append("g", CdcKind::RemoveNode, "n", "", doc, std::nullopt);
  for (const auto& info : hub.list_triggers("g")) {
    for (const auto& t : triggers)
      if (info.name == t.name) {
        EXPECT_EQ(info.fire_count, t.fires) << t.name;
      }
  }
  EXPECT_EQ(hub.list_triggers("g").size(), 6u);
  EXPECT_EQ(hub.list_triggers("h").at(0).fire_count, 0u);
  auto fired = hub.fired_triggers("g", 0, 0);
  ASSERT_EQ(fired.size(), 10u);
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i].fire_seq, i);
  EXPECT_EQ(hub.fired_triggers("g", 8, 0).size(), 2u);
  EXPECT_EQ(hub.fired_triggers("g", 0, 3).size(), 3u);
  // Registering a name again replaces the trigger and restarts its count.
  hub.register_trigger("any", "g", "", "any", {});
  for (const auto& info : hub.list_triggers("g"))
    if (info.name == "any") {
      EXPECT_EQ(info.fire_count, 0u);
    }
  EXPECT_TRUE(hub.drop_trigger("any"));
  EXPECT_FALSE(hub.drop_trigger("any"));
}

TEST(ChangeCapture, SpecDecoding) {
  using Agg = ov::server::ContinuousQuerySpec::Agg;
  struct Case {
    const char* what;
    const char* hex;
    std::string error;  // empty: decodes to the fields below
    const char* graph = "";
    const char* label = "";
    Agg agg = Agg::Count;
    const char* field = "";
  };
  const Case cases[] = {
      {"array", "93a26731a6506572736f6ea5436f756e74", "", "g1", "Person"},
      {"sum without label", "82a56772617068a26731a361676781a353756d81a56669656c64a6616d6f756e74", "", "g1", "",
       Agg::Sum, "amount"},
      {"keys by index", "8202a5436f756e7400a26731", "", "g1"},
      {"no graph", "82a56c6162656ca6506572736f6ea3616767a5436f756e74", "missing field `graph`"},
      {"no agg", "81a56772617068a26731", "missing field `agg`"},
      {"one element", "91a26731", "invalid length 2, expected struct ContinuousQuerySpec with 3 elements"},
      {"two elements", "92a26731a6506572736f6e", "invalid length 2, expected struct ContinuousQuerySpec with 3 elements"},
      {"four elements", "94a26731a0a5436f756e74c0", "array had incorrect length, expected 3"},
      {"graph twice", "82a56772617068a26731a56772617068a26731", "duplicate field `graph`"},
      {"capital key", "82a54772617068a26731a3616767a5436f756e74", "missing field `graph`"},
      {"agg of two keys", "82a56772617068a26731a361676782a5436f756e74c0a353756d81a56669656c64a178",
       "array had incorrect length, expected 2"},
      {"empty", "", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto bytes = *ov::util::from_hex(c.hex);
    auto r = ov::server::decode_continuous_query_spec(ov::codec::as_bytes(bytes));
    if (!c.error.empty()) {
      EXPECT_EQ(r.message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
    EXPECT_EQ(r->graph, c.graph) << c.what;
    EXPECT_EQ(r->label, c.label) << c.what;
    EXPECT_EQ(r->agg, c.agg) << c.what;
    EXPECT_EQ(r->field, c.field) << c.what;
  }
}

TEST(StreamingAdmin, WithoutTheHubEveryRequestSaysSo) {
  auto st = make_state(false);
  const Method requests[] = {
      Method::make_CdcRead({.graph = "g", .from_seq = 0, .limit = 0}),
      Method::make_RegisterContinuousQuery({.name = "q", .spec_msgpack = spec_bytes("g", "")}),
      Method::make_ReadContinuousQuery({.name = "q"}),
      Method::make_DropContinuousQuery({.name = "q"}),
      Method::make_Watch({.graph = "g", .from_seq = 0, .label = "", .timeout_ms = 0}),
      Method::make_RegisterTrigger({.name = "t", .graph = "g", .label = "", .op = "any", .action_msgpack = {}}),
      Method::make_DropTrigger({.name = "t"}),
      Method::make_ListTriggers({.graph = "g"}),
      Method::make_FiredTriggers({.graph = "g", .from_seq = 0, .limit = 0}),
  };
  for (const auto& m : requests) {
    auto r = call(st, m);
    EXPECT_EQ(r.error, "streaming/CDC not configured") << ov::method::method_name(m.index());
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.id, 42u);
  }
  // A spec that does not decode reports that first.
  auto bad = call(st, Method::make_RegisterContinuousQuery({.name = "q", .spec_msgpack = {0xc1}}));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->rfind("invalid spec_msgpack: ", 0), 0u) << *bad.error;
}

TEST(StreamingAdmin, ContinuousQueriesStartFromTheGraph) {
  auto st = make_state(true);
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "g", .graph_type = ov::method::GraphType::Global})).error);
  auto reg = d::registry_of(st);
  auto g = reg->find("g")->graph;
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(g->add_node(id, props({{"type", ov::core::Value("Person")}})).ok());
  ASSERT_TRUE(g->add_node("i", props({{"type", ov::core::Value("M")}, {"w", ov::core::Value::i64(-3)}})).ok());
  ASSERT_TRUE(g->add_node("f", props({{"type", ov::core::Value("M")}, {"w", ov::core::Value::f64(1.5)}})).ok());
  ASSERT_TRUE(g->add_node("s", props({{"type", ov::core::Value("M")}, {"w", ov::core::Value("9")}})).ok());

  EXPECT_EQ(reply_text(call(st, Method::make_RegisterContinuousQuery({.name = "people", .spec_msgpack = spec_bytes("g", "Person")}))),
            "text: people");
  EXPECT_EQ(reply_text(call(st, Method::make_ReadContinuousQuery({.name = "people"}))),
            R"({"name":"people","value":3,"through_seq":0})");
  call(st, Method::make_RegisterContinuousQuery({.name = "w", .spec_msgpack = spec_bytes("g", "M", "w")}));
  EXPECT_EQ(reply_text(call(st, Method::make_ReadContinuousQuery({.name = "w"}))),
            R"({"name":"w","value":-1.5,"through_seq":0})");
  call(st, Method::make_RegisterContinuousQuery({.name = "nowhere", .spec_msgpack = spec_bytes("missing", "")}));
  EXPECT_EQ(reply_text(call(st, Method::make_ReadContinuousQuery({.name = "nowhere"}))),
            R"({"name":"nowhere","value":0,"through_seq":0})");

  EXPECT_EQ(reply_text(call(st, Method::make_DropContinuousQuery({.name = "people"}))), "bool: true");
  EXPECT_EQ(reply_text(call(st, Method::make_DropContinuousQuery({.name = "people"}))), "bool: false");
  EXPECT_EQ(reply_text(call(st, Method::make_ReadContinuousQuery({.name = "people"}))),
            "error: continuous query 'people' not found");
}

TEST(StreamingAdmin, CdcReadWatchAndTriggerReplies) {
  auto st = make_state(true, 2);
  auto hub = hub_of(st);
  EXPECT_EQ(reply_text(call(st, Method::make_CdcRead({.graph = "g", .from_seq = 0, .limit = 0}))), "[]");
  EXPECT_EQ(reply_text(call(st, Method::make_Watch({.graph = "g", .from_seq = 7, .label = "", .timeout_ms = 0}))),
            R"({"events":[],"next_seq":7})");
  EXPECT_EQ(reply_text(call(st, Method::make_RegisterTrigger(
                                    {.name = "t", .graph = "g", .label = "", .op = "add", .action_msgpack = {0x01, 0x02}}))),
            "text: t");
  EXPECT_EQ(reply_text(call(st, Method::make_RegisterTrigger(
                                    {.name = "t", .graph = "g", .label = "", .op = "add", .action_msgpack = {0x01, 0x02}}))),
            "text: t");
  EXPECT_EQ(reply_text(call(st, Method::make_ListTriggers({.graph = "g"}))),
            R"([{"name":"t","graph":"g","label":"","op":"add","fire_count":0}])");

  for (int i = 0; i < 3; ++i) hub->append("g", CdcKind::AddNode, "n" + std::to_string(i), "", std::nullopt, Bytes{0x80});
  EXPECT_EQ(reply_text(call(st, Method::make_CdcRead({.graph = "g", .from_seq = 0, .limit = 0}))),
            "error: CDC cursor 0 is behind the retained window (oldest seq 1); re-seed");
  EXPECT_EQ(reply_text(call(st, Method::make_Watch({.graph = "g", .from_seq = 2, .label = "", .timeout_ms = 0}))),
            R"({"events":[{"seq":2,"graph":"g","kind":"AddNode","node_id":"n2","target_id":"","label":"",)"
            R"("before":h'',"after":h'80',"had_before":false,"had_after":true}],"next_seq":3})");
  // A label filter that keeps nothing moves the cursor to the head.
  EXPECT_EQ(reply_text(call(st, Method::make_Watch({.graph = "g", .from_seq = 1, .label = "X", .timeout_ms = 0}))),
            R"({"events":[],"next_seq":3})");
  EXPECT_EQ(reply_text(call(st, Method::make_FiredTriggers({.graph = "g", .from_seq = 1, .limit = 1}))),
            R"([{"fire_seq":1,"trigger":"t","graph":"g","change_seq":1,"node_id":"n1","action":h'0102'}])");
  EXPECT_EQ(reply_text(call(st, Method::make_DropTrigger({.name = "t"}))), "bool: true");
  EXPECT_EQ(reply_text(call(st, Method::make_DropTrigger({.name = "t"}))), "bool: false");
}

TEST(StreamingAdmin, WatchWakesOnAChangeBeforeItsTimeout) {
  auto st = make_state(true);
  auto hub = hub_of(st);
  std::thread writer([&] {
    // Whether it lands before the first read or during the wait, the watch sees it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub->append("g", CdcKind::AddNode, "late", "", std::nullopt, Bytes{0x80});
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = call(st, Method::make_Watch({.graph = "g", .from_seq = 0, .label = "", .timeout_ms = 60000}));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const auto text = reply_text(r);
  EXPECT_NE(text.find(R"("node_id":"late")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("next_seq":1)"), std::string::npos) << text;
}

TEST(StreamingAdmin, GraphReadsNeedReadAccessOnceIdentitiesExist) {
  auto st = make_state(true);
  using ov::method::AgentRole;
  const auto alice = std::optional<std::string>("alice");
  const auto bob = std::optional<std::string>("bob");
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "private", .graph_type = ov::method::GraphType::Agent}),
                    "x", alice).error);
  const auto root = std::optional<std::string>("root");
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                        .teams = {}, .signature = "", .roles = {}})).error);
  for (const auto& who : {"alice", "bob"})
    ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = who, .role = AgentRole::make_Agent(), .teams = {},
                                                          .signature = "", .roles = {}}), "x", root).error);
  const std::string denied = "error: ACCESS_DENIED: agent 'bob' lacks Read access to graph 'private'";
  EXPECT_EQ(reply_text(call(st, Method::make_CdcRead({.graph = "private", .from_seq = 0, .limit = 0}), "x", bob)), denied);
  EXPECT_EQ(reply_text(call(st, Method::make_Watch({.graph = "private", .from_seq = 0, .label = "", .timeout_ms = 0}),
                            "x", bob)), denied);
  EXPECT_EQ(reply_text(call(st, Method::make_RegisterContinuousQuery({.name = "q", .spec_msgpack = spec_bytes("private", "")}),
                            "x", bob)), denied);
  EXPECT_EQ(reply_text(call(st, Method::make_CdcRead({.graph = "private", .from_seq = 0, .limit = 0}), "x", alice)), "[]");
}

TEST(StreamingAdmin, ShutdownEndsEveryWatch) {
  auto st = make_state(true);
  auto hub = hub_of(st);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub->close();
  });
  // Without a limit this would wait for a change that never comes.
  auto r = call(st, Method::make_Watch({.graph = "g", .from_seq = 3, .label = "", .timeout_ms = UINT64_MAX}));
  closer.join();
  EXPECT_EQ(reply_text(r), R"({"events":[],"next_seq":3})");
  // Later watches, also on graphs first seen after the close, do not wait either.
  EXPECT_EQ(reply_text(call(st, Method::make_Watch({.graph = "new", .from_seq = 0, .label = "", .timeout_ms = UINT64_MAX}))),
            R"({"events":[],"next_seq":0})");
}

TEST(ChangeCapture, GatewayCaptureTakesItsImageBeforeTheWrite) {
  auto st = make_state(true);
  auto hub = hub_of(st);
  auto g = ov::core::DoxalGraph::create();
  const Bytes before = props({{"type", ov::core::Value("A")}});
  ASSERT_TRUE(g->add_node("n", before).ok());
  const Method m = Method::make_AddNode({.node_id = "n", .properties_msgpack = {0x80}});
  auto capture = ov::server::begin_cdc_capture(st, *g, m);
  ASSERT_TRUE(g->add_node("n", {0x80}).ok());
  ov::server::finish_cdc_capture(capture, *g, "g", m);
  auto recs = hub->read("g", 0, 0).value();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, CdcKind::UpdateNode);
  EXPECT_EQ(recs[0].before, before);
  EXPECT_EQ(recs[0].label, "");  // from the after image, which has none

  // Operations whose descriptor takes no image, and servers without a hub, record nothing.
  const Method inv = Method::make_InvalidateEdge(
      {.source_id = "n", .target_id = "n", .relationship = "r", .invalid_at = 1, .tx_now = 1});
  ov::server::finish_cdc_capture(ov::server::begin_cdc_capture(st, *g, inv), *g, "g", inv);
  auto none = make_state(false);
  ov::server::finish_cdc_capture(ov::server::begin_cdc_capture(none, *g, m), *g, "g", m);
  EXPECT_EQ(hub->head_seq("g"), 1u);
}

TEST(StreamingAdmin, GatewayWritesAreCapturedOnlyWhenTheyCommit) {
  auto st = make_state(true);
  ASSERT_FALSE(call(st, Method::make_CreateGraph({.graph_name = "g", .graph_type = ov::method::GraphType::Global})).error);
  const auto cdc = [&](std::uint64_t from) {
    return reply_text(call(st, Method::make_CdcRead({.graph = "g", .from_seq = from, .limit = 0})));
  };
  ASSERT_FALSE(call(st, Method::make_AddNode({.node_id = "a", .properties_msgpack = {0x80}}), "g").error);
  ASSERT_FALSE(call(st, Method::make_AddNode({.node_id = "a", .properties_msgpack = {0x80}}), "g").error);
  // A refused write (missing endpoint) leaves no record.
  ASSERT_TRUE(call(st, Method::make_AddEdge({.source_id = "a", .target_id = "zz", .properties_msgpack = {0x80}}), "g").error);
  ASSERT_FALSE(call(st, Method::make_RemoveNode({.node_id = "a"}), "g").error);
  EXPECT_EQ(cdc(0),
            R"([{"seq":0,"graph":"g","kind":"AddNode","node_id":"a","target_id":"","label":"","before":h'',"after":h'80',"had_before":false,"had_after":true},)"
            R"({"seq":1,"graph":"g","kind":"UpdateNode","node_id":"a","target_id":"","label":"","before":h'80',"after":h'80',"had_before":true,"had_after":true},)"
            R"({"seq":2,"graph":"g","kind":"RemoveNode","node_id":"a","target_id":"","label":"","before":h'80',"after":h'',"had_before":true,"had_after":false}])");
  ASSERT_FALSE(call(st, Method::make_ClearGraph(), "g").error);
  EXPECT_EQ(cdc(0), "[]");
  EXPECT_EQ(hub_of(st)->head_seq("g"), 0u);
}
