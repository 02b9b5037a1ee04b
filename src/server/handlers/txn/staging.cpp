#include "server/handlers/txn/staging.hpp"

#include <cmath>

#include "ov/core/value_codec.hpp"
#include "ov/doxal/belief.hpp"
#include "ov/doxal/belief_index.hpp"
#include "ov/util/text.hpp"
#include "server/config/settings_table.hpp"
#include "server/handlers/query/plan_run.hpp"

namespace ov::server::txn {

namespace {

using ov::types::Object;
using ov::types::Value;

// What a staged value costs against the caps: its variable-length fields.
std::uint64_t op_bytes(const Method& m) {
  if (const auto* p = m.if_AddNode()) return p->node_id.size() + p->properties_msgpack.size();
  if (const auto* p = m.if_RemoveNode()) return p->node_id.size();
  if (const auto* p = m.if_AddEdge()) return p->source_id.size() + p->target_id.size() + p->properties_msgpack.size();
  if (const auto* p = m.if_RemoveEdge()) return p->source_id.size() + p->target_id.size();
  if (const auto* p = m.if_CompareAndSetNodeFields())
    return p->node_id.size() + p->conditions_msgpack.size() + p->updates_msgpack.size();
  return 0;
}

void record_reads(Txn& t, const ov::core::DoxalGraph& g, const Method& m) {
  if (const auto* p = m.if_AddNode()) return txn_record_read(t, g, p->node_id);
  if (const auto* p = m.if_RemoveNode()) return txn_record_read(t, g, p->node_id);
  if (const auto* p = m.if_CompareAndSetNodeFields()) return txn_record_read(t, g, p->node_id);
  if (const auto* p = m.if_AddEdge()) {
    txn_record_read(t, g, p->source_id);
    return txn_record_read(t, g, p->target_id);
  }
  if (const auto* p = m.if_RemoveEdge()) {
    txn_record_read(t, g, p->source_id);
    txn_record_read(t, g, p->target_id);
  }
}

Status add_derived(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::vector<Method>& into,
                   std::uint64_t now) {
  std::uint64_t bytes = 0;
  for (const auto& m : ops) bytes += op_bytes(m);
  OV_TRY(txn_charge(t, ops.size(), bytes));
  for (const auto& m : ops) record_reads(t, g, m);
  for (auto& m : ops) into.push_back(std::move(m));
  t.last_activity_ms = now;
  return {};
}

Result<ov::core::Bytes> encode_map(Object o) { return ov::core::encode_value(Value(std::move(o))); }

}  // namespace

Status txn_stage_op(Txn& t, const ov::core::DoxalGraph& default_graph, const std::string& target, Method op,
                    std::uint64_t now) {
  OV_TRY(txn_charge(t, 1, op_bytes(op)));
  if (target == t.graph) {
    record_reads(t, default_graph, op);
    t.ops.push_back(std::move(op));
  } else {
    t.other_graph_ops[target].push_back(std::move(op));
  }
  t.last_activity_ms = now;
  return {};
}

Status txn_add_axiom_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now) {
  return add_derived(t, g, std::move(ops), t.axiom_ops, now);
}
Status txn_add_construct_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now) {
  return add_derived(t, g, std::move(ops), t.construct_ops, now);
}
Status txn_add_writeback_ops(Txn& t, const ov::core::DoxalGraph& g, std::vector<Method> ops, std::uint64_t now) {
  return add_derived(t, g, std::move(ops), t.writeback_ops, now);
}

Status txn_add_embedding(Txn& t, const ov::core::DoxalGraph& g, std::string node_id, std::vector<float> v,
                         std::uint64_t now) {
  OV_TRY(txn_charge(t, 1, node_id.size() + v.size() * sizeof(float)));
  txn_record_read(t, g, node_id);
  t.embeddings.emplace_back(std::move(node_id), std::move(v));
  t.last_activity_ms = now;
  return {};
}

Status txn_add_blob_ref(Txn& t, const ov::core::DoxalGraph& g, std::string node_id, std::string digest,
                        std::uint64_t now) {
  OV_TRY(txn_charge(t, 1, node_id.size() + digest.size()));
  txn_record_read(t, g, node_id);
  t.blob_refs.emplace_back(std::move(node_id), std::move(digest));
  t.last_activity_ms = now;
  return {};
}

Status txn_push_pending_record(Txn& t, PendingMeasurement m, std::uint64_t now) {
  std::uint64_t bytes = m.series.size();
  for (const auto& p : m.points) bytes += sizeof(p.ts) + p.values.size() * sizeof(double);
  OV_TRY(txn_charge(t, std::max<std::uint64_t>(m.points.size(), 1), bytes));
  t.measurements.push_back(std::move(m));
  t.last_activity_ms = now;
  return {};
}

Result<std::vector<Method>> plan_writeback_mutations(const ov::core::DoxalGraph& g, const ov::plan::Plan& plan,
                                                     const std::string& anchor_id, const std::string& relationship,
                                                     const StateHandle& state) {
  ov::core::GraphView view = ov::core::build_graph_view(g);
  OV_ASSIGN_OR_RETURN(auto rows, query::run_plan_with_indexes(plan, view, g, state));
  auto props = encode_map(Object{{"relationship", Value(relationship)}});
  if (!props.ok()) return Error("plan writeback property encode: " + props.message());
  std::vector<Method> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(Method::make_AddEdge(
        {.source_id = anchor_id, .target_id = row.id, .properties_msgpack = props.value()}));
  return out;
}

Result<std::pair<std::vector<Method>, double>> materialize_belief_mutations(const ov::core::DoxalGraph& g,
                                                                             const std::string& node_id) {
  if (!g.has_node(node_id)) return Error("node '" + node_id + "' not found");
  ov::core::GraphView view = ov::core::build_graph_view(g);
  auto idx = ov::doxal::provenance_from_properties(view);
  auto posterior = ov::doxal::belief_posterior(idx, node_id, ov::doxal::AuthorityWeights{});
  double confidence = posterior.belief;
  if (!std::isnan(confidence)) confidence = std::clamp(confidence, 0.0, 1.0);
  auto updates = encode_map(
      Object{{"confidence", std::isfinite(confidence) ? Value::f64(confidence) : Value()}});
  if (!updates.ok()) return Error("materialize belief encode: " + updates.message());
  auto conditions = encode_map(Object{});
  if (!conditions.ok()) return Error("materialize belief encode: " + conditions.message());
  std::vector<Method> ops;
  ops.push_back(Method::make_CompareAndSetNodeFields(
      {.node_id = node_id, .conditions_msgpack = conditions.value(), .updates_msgpack = updates.value()}));
  return std::make_pair(std::move(ops), confidence);
}

Result<PendingMeasurement> decode_measurement(const std::string& series, const ov::codec::Bytes& bytes) {
  PendingMeasurement m;
  m.series = series;
  m.bucket_ns = 3'600'000'000'000ull;
  ov::codec::Reader r(ov::codec::ByteView(bytes.data(), bytes.size()));
  auto fail = [](const std::string& why) { return Error("invalid measurement points: " + why); };
  auto n = r.read_array_header();
  if (!n.ok()) return fail(n.message());
  if (auto st = r.enter(); !st.ok()) return fail(st.message());
  for (std::uint32_t i = 0; i < n.value(); ++i) {
    auto two = r.read_array_header();
    if (!two.ok()) return fail(two.message());
    if (two.value() != 2)
      return fail("invalid length " + std::to_string(two.value()) + ", expected a point [timestamp, values]");
    if (auto st = r.enter(); !st.ok()) return fail(st.message());
    auto ts = r.read_int();
    if (!ts.ok()) return fail(ts.message());
    ov::tsdb::SeriesPoint p;
    p.ts = ts.value();
    auto marker = r.peek_marker();
    if (!marker.ok()) return fail(marker.message());
    const std::uint8_t mk = marker.value();
    if (mk == 0xc4 || mk == 0xc5 || mk == 0xc6) {
      // Bytes: one value per byte.
      auto bin = r.read_bin();
      if (!bin.ok()) return fail(bin.message());
      for (std::uint8_t b : bin.value()) p.values.push_back(b);
    } else {
      auto k = r.read_array_header();
      if (!k.ok()) return fail(k.message());
      if (auto st = r.enter(); !st.ok()) return fail(st.message());
      for (std::uint32_t j = 0; j < k.value(); ++j) {
        auto v = r.read_f64();
        if (!v.ok()) return fail(v.message());
        p.values.push_back(v.value());
      }
      r.leave();
    }
    r.leave();
    if (i == 0) m.n_fields = p.values.size();
    m.points.push_back(std::move(p));
  }
  r.leave();
  if (!r.at_end()) return fail("trailing bytes after the points");
  for (std::uint64_t i = 0; i < m.n_fields; ++i) m.field_names.push_back("f" + std::to_string(i));
  return m;
}

bool apply_txn_op_to_graph(ov::core::GraphWriteCtx& ctx, const Method& m) {
  if (const auto* p = m.if_AddNode())
    return ov::core::add_node_locked(ctx, p->node_id, ov::core::make_buf(p->properties_msgpack)).ok();
  if (const auto* p = m.if_RemoveNode()) return ov::core::remove_node_locked(ctx, p->node_id);
  if (const auto* p = m.if_CompareAndSetNodeFields()) {
    auto conditions = ov::core::decode_map(p->conditions_msgpack);
    auto updates = ov::core::decode_map(p->updates_msgpack);
    if (!conditions || !updates) return false;
    return ov::core::cas_node_fields_locked(ctx, p->node_id, *conditions, *updates);
  }
  if (const auto* p = m.if_AddEdge())
    return ov::core::add_edge_locked(ctx, p->source_id, p->target_id, ov::core::make_buf(p->properties_msgpack)).ok();
  if (const auto* p = m.if_RemoveEdge()) return ov::core::remove_edge_locked(ctx, p->source_id, p->target_id);
  return false;
}

void apply_txn_op_to_view(ov::core::GraphView& view, const Method& m) {
  if (const auto* p = m.if_AddNode()) {
    view.view_add_node(p->node_id, p->properties_msgpack);
  } else if (const auto* p = m.if_RemoveNode()) {
    view.view_remove_node(p->node_id);
  } else if (const auto* p = m.if_CompareAndSetNodeFields()) {
    auto conditions = ov::core::decode_map(p->conditions_msgpack);
    auto updates = ov::core::decode_map(p->updates_msgpack);
    if (conditions && updates) view.view_merge_node_properties(p->node_id, *conditions, *updates);
  } else if (const auto* p = m.if_AddEdge()) {
    view.view_add_edge(p->source_id, p->target_id, p->properties_msgpack);
  } else if (const auto* p = m.if_RemoveEdge()) {
    view.view_remove_edge(p->source_id, p->target_id);
  }
}

std::vector<const Method*> txn_all_ops(const Txn& t) {
  std::vector<const Method*> out;
  out.reserve(t.ops.size() + t.axiom_ops.size() + t.construct_ops.size() + t.writeback_ops.size());
  for (const auto* list : {&t.ops, &t.axiom_ops, &t.construct_ops, &t.writeback_ops})
    for (const auto& m : *list) out.push_back(&m);
  return out;
}

void apply_txn_ops_to_view(ov::core::GraphView& view, const Txn& t) {
  for (const Method* m : txn_all_ops(t)) apply_txn_op_to_view(view, *m);
}

double decay_half_life_secs() {
  if (auto text = setting_text("GRAPH_SERVICE_DECAY_HALF_LIFE")) {
    const std::string s(ov::util::trim_ascii_ws(*text));
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && v > 0.0) return v;
  }
  return 604800.0;
}

}  // namespace ov::server::txn
