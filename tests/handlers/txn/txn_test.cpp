// The transaction record in process: isolation texts, validation against
// other writers, the idle sweep's boundary, the limit settings, staging and
// the application of staged writes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "server/config/startup_settings.hpp"
#include "server/handlers/txn/staging.hpp"
#include "server/handlers/txn/txn.hpp"

namespace tx = ov::server::txn;
using ov::method::Method;
using ov::types::Object;
using ov::types::Value;

namespace {

ov::codec::Bytes props(Object o) { return *ov::core::encode_value(Value(std::move(o))); }

// A write by another client: applied and published.
void other_writes(ov::core::DoxalGraph& g, const std::string& id, Object o) {
  ASSERT_TRUE(g.add_node(id, props(std::move(o))).ok());
  ov::core::mark_graph_changed(g);
}

std::unique_ptr<tx::Txn> begin(const ov::core::DoxalGraph& g, bool serializable = false,
                               std::optional<std::string> label = std::nullopt) {
  return tx::txn_new(g, "g", g.change_count(), serializable, label, "", 0);
}

void stage(tx::Txn& t, const ov::core::DoxalGraph& g, const std::string& id) {
  ASSERT_TRUE(tx::txn_stage_op(t, g, "g", Method::make_AddNode({.node_id = id, .properties_msgpack = props({})}), 1)
                  .ok());
}

}  // namespace

TEST(TxnIsolation, Texts) {
  struct Case {
    std::optional<std::string> text;
    bool serializable;
    std::optional<std::string> label;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {" \t ", false, std::nullopt, ""},
      {"SnapShot", false, std::nullopt, ""},
      {" Serializable ", true, std::nullopt, ""},
      {"serializable:", true, std::nullopt, ""},
      {"serializable: label=Person", true, "Person", ""},
      {"serializable:label= A B ", true, "A B", ""},
      {"serializable:label = Person", false, std::nullopt,
       "unsupported isolation predicate 'label = Person' (expected label=<L>)"},
      {"serializable:LABEL=Person", false, std::nullopt,
       "unsupported isolation predicate 'LABEL=Person' (expected label=<L>)"},
      {"serializable:label=", false, std::nullopt, "unsupported isolation predicate 'label=' (expected label=<L>)"},
      {"snapshot:label=X", false, std::nullopt, "isolation predicate 'label=X' is only valid with serializable"},
      {"read_committed", false, std::nullopt, "unknown isolation level 'read_committed'"},
      {"Repeatable", false, std::nullopt, "unknown isolation level 'repeatable'"},
      {":label=X", false, std::nullopt, "unknown isolation level ''"},
  };
  for (const auto& c : cases) {
    auto r = tx::parse_txn_isolation(c.text);
    const std::string what = c.text.value_or("<absent>");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.message(), c.error) << what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << what << ": " << r.message();
    EXPECT_EQ(r->serializable, c.serializable) << what;
    EXPECT_EQ(r->predicate, c.label) << what;
  }
}

TEST(TxnValidate, ReadSetAgainstOtherWriters) {
  auto g = ov::core::DoxalGraph::create();
  other_writes(*g, "a", {{"v", Value("one")}});

  // Nobody wrote since the start: valid without looking at any node.
  auto quiet = begin(*g);
  stage(*quiet, *g, "a");
  ASSERT_TRUE(g->add_node("a", props({{"v", Value("nine")}})).ok());  // not published: the counter stays
  EXPECT_TRUE(tx::txn_validate(*quiet, *g));

  struct Case {
    const char* name;
    std::function<void(ov::core::DoxalGraph&)> meanwhile;
    bool valid;
  };
  const Case cases[] = {
      {"rewritten", [](auto& gr) { other_writes(gr, "a", {{"v", Value("two")}}); }, false},
      {"identical bytes", [](auto& gr) { other_writes(gr, "a", {{"v", Value("one")}}); }, true},
      {"removed", [](auto& gr) { gr.remove_node("a"); ov::core::mark_graph_changed(gr); }, false},
      {"created while seen absent", [](auto& gr) { other_writes(gr, "b", {}); }, false},
      {"unrelated node", [](auto& gr) { other_writes(gr, "c", {}); }, true},
  };
  for (const auto& c : cases) {
    auto fresh = ov::core::DoxalGraph::create();
    other_writes(*fresh, "a", {{"v", Value("one")}});
    auto t = begin(*fresh);
    stage(*t, *fresh, "a");
    stage(*t, *fresh, "b");
    c.meanwhile(*fresh);
    EXPECT_EQ(tx::txn_validate(*t, *fresh), c.valid) << c.name;
  }
}

TEST(TxnValidate, PredicateLockSeesNodesNeverRead) {
  for (bool serializable : {true, false}) {
    auto g = ov::core::DoxalGraph::create();
    other_writes(*g, "p1", {{"type", Value("Person")}});
    auto t = begin(*g, serializable, std::string("Person"));
    other_writes(*g, "p2", {{"type", Value("Person")}});
    EXPECT_EQ(tx::txn_validate(*t, *g), !serializable);
  }
  // A label nobody carries fingerprints as the empty walk.
  auto g = ov::core::DoxalGraph::create();
  EXPECT_EQ(tx::label_fingerprint(*g, "None"), 0xcbf29ce484222325ull);
}

TEST(TxnStaging, ReadsOtherGraphsAndCaps) {
  auto g = ov::core::DoxalGraph::create();
  auto t = begin(*g);
  ASSERT_TRUE(tx::txn_stage_op(*t, *g, "elsewhere", Method::make_RemoveNode({.node_id = "x"}), 5).ok());
  EXPECT_TRUE(t->read_set.empty());
  EXPECT_EQ(t->other_graph_ops["elsewhere"].size(), 1u);
  EXPECT_EQ(t->last_activity_ms, 5u);
  // An edge records its source, then its target; the first read stands.
  other_writes(*g, "s", {});
  ASSERT_TRUE(
      tx::txn_stage_op(*t, *g, "g", Method::make_AddEdge({.source_id = "s", .target_id = "d"}), 6).ok());
  EXPECT_TRUE(t->read_set.at("s").existed);
  EXPECT_FALSE(t->read_set.at("d").existed);
  // Past the cap nothing is staged.
  t->staged_items = tx::kMaxStagedItems;
  auto refused = tx::txn_stage_op(*t, *g, "g", Method::make_RemoveNode({.node_id = "z"}), 7);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(t->ops.size(), 1u);
  EXPECT_EQ(t->last_activity_ms, 6u);
}

TEST(TxnStaging, MeasurementPoints) {
  auto m = tx::decode_measurement("s", ov::codec::Bytes{0x92, 0x92, 0x01, 0x92, 0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0, 0x02,
                                                        0x92, 0x02, 0x91, 0x01});
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->n_fields, 2u);
  EXPECT_EQ(m->field_names, (std::vector<std::string>{"f0", "f1"}));
  ASSERT_EQ(m->points.size(), 2u);
  EXPECT_EQ(m->points[0].values, (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(m->points[1].values, (std::vector<double>{1.0}));
  EXPECT_EQ(m->bucket_ns, 3600000000000ull);
  auto empty = tx::decode_measurement("s", ov::codec::Bytes{0x90});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->n_fields, 0u);
  // Bytes as values: one per byte.
  auto bin = tx::decode_measurement("s", ov::codec::Bytes{0x91, 0x92, 0x07, 0xc4, 0x02, 0x03, 0x04});
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin->points[0].values, (std::vector<double>{3, 4}));
  for (const auto& bad : {ov::codec::Bytes{}, ov::codec::Bytes{0x91, 0x91, 0x01}, ov::codec::Bytes{0xc1}}) {
    auto r = tx::decode_measurement("s", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("invalid measurement points: ", 0), 0u) << r.message();
  }
}

TEST(TxnApply, SkipsWhatCannotApply) {
  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("a", props({{"v", Value("one")}})).ok());
  auto w = g->lock_write();
  EXPECT_FALSE(tx::apply_txn_op_to_graph(w.ctx, Method::make_AddEdge({.source_id = "gone", .target_id = "a"})));
  EXPECT_FALSE(tx::apply_txn_op_to_graph(
      w.ctx, Method::make_CompareAndSetNodeFields(
                 {.node_id = "a", .conditions_msgpack = {0xc1}, .updates_msgpack = props({{"v", Value("two")}})})));
  EXPECT_FALSE(tx::apply_txn_op_to_graph(w.ctx, Method::make_RemoveNode({.node_id = "gone"})));
  EXPECT_TRUE(tx::apply_txn_op_to_graph(
      w.ctx, Method::make_CompareAndSetNodeFields(
                 {.node_id = "a", .conditions_msgpack = props({}), .updates_msgpack = props({{"v", Value("two")}})})));
  EXPECT_FALSE(tx::apply_txn_op_to_graph(w.ctx, Method::make_Ping()));
}

TEST(TxnTable, SweepBoundaryAndOwnership) {
  ov::server::TxnTable table;
  std::atomic<std::uint64_t> counter{0};
  auto g = ov::core::DoxalGraph::create();
  auto make = [&](std::uint64_t at) {
    return [&g, at] { return tx::txn_new(*g, "g", 0, false, std::nullopt, "alice", at); };
  };
  auto old_id = table.begin("g", "alice", 10, 10, counter, make(1000));
  auto young_id = table.begin("g", "alice", 10, 10, counter, make(1001));
  ASSERT_TRUE(old_id.ok() && young_id.ok());
  EXPECT_EQ(*old_id, "txn-0000000000000001");
  EXPECT_EQ(table.find(*old_id, "bob"), nullptr);
  EXPECT_EQ(table.take(*old_id, "bob"), nullptr);
  EXPECT_EQ(table.sweep(5000, 6000), 1u);  // idle exactly 5 s: swept; 4.999 s: kept
  EXPECT_EQ(table.find(*old_id, "alice"), nullptr);
  EXPECT_NE(table.find(*young_id, "alice"), nullptr);
  // The agent limit: the refusal takes no number.
  auto refused = table.begin("h", "alice", 10, 1, counter, make(0));
  EXPECT_EQ(refused.message(), "too many open transactions for agent");
  EXPECT_EQ(*table.begin("h", "bob", 10, 1, counter, make(0)), "txn-0000000000000003");
}

TEST(TxnSettings, LimitsAndHalfLife) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t want;
  };
  for (const auto& c : {Case{std::nullopt, 256}, Case{"0", 256}, Case{"-5", 256}, Case{" 60", 256},
                        Case{"ab", 256}, Case{"+60", 60}, Case{"3", 3}})
    EXPECT_EQ(ov::server::txn_limit_from(c.text), c.want) << c.text.value_or("<absent>");
  for (const auto& [text, want] : {std::pair<const char*, double>{"0", 604800.0}, {"-3", 604800.0},
                                   {"text", 604800.0}, {"3600", 3600.0}}) {
    ::setenv("GRAPH_SERVICE_DECAY_HALF_LIFE", text, 1);
    EXPECT_EQ(tx::decay_half_life_secs(), want) << text;
  }
  ::unsetenv("GRAPH_SERVICE_DECAY_HALF_LIFE");
  EXPECT_EQ(tx::decay_half_life_secs(), 604800.0);
}
