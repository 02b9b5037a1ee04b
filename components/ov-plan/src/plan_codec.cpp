#include <string>

#include "ov/plan/plan.hpp"

namespace ov::plan {
namespace {

constexpr const char* kOpNames[] = {
    "Scan", "Filter", "Traverse", "Rank", "RankEmbed", "RankNodeDistance", "RankMentions",
    "RankMmr", "RankText", "FuseRrf", "Reason", "SparqlBgp", "Udf", "ForeignScan", "AsOf",
    "Window", "WindowAgg", "Foreign", "SpatialScan", "Reproject", "SpatialOp", "TensorScan",
    "TensorOp", "Cep", "SensorFuse", "TsScan", "EvidenceFor", "Contradicts", "SupportedBy",
    "BeliefAsOf", "SourceReliability", "ConfidenceOp", "ExplainBelief", "Limit"};

void redact_in_place(Op& op) {
  if (auto* fs = op.if_ForeignScan()) {
    if (auto* re = fs->source.if_RemoteEngine(); re && !re->secret.empty()) re->secret = "***";
  }
  if (auto* f = op.if_FuseRrf()) {
    for (auto& b : f->branches)
      for (auto& o : b) redact_in_place(o);
  }
}

}  // namespace

Bytes encode_plan(const Plan& p, bool named) { return ov::codec::to_msgpack(p, named); }
Bytes encode_ops(const OpList& ops, bool named) {
  Plan p;
  p.ops = ops;
  // The list alone is the `ops` value of a plan record.
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<Plan>(), &p, named);
  if (!w.ok()) return {};
  Bytes all = w.take();
  // Skip the record header and the field name (named) or the array header.
  std::size_t skip = named ? 1 + 1 + 3 : 1;
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}
Bytes encode_op(const Op& op, bool named) { return ov::codec::to_msgpack(op, named); }

ov::Result<Plan> decode_plan(ByteView bytes) { return ov::codec::from_msgpack<Plan>(bytes); }
ov::Result<Op> decode_op(ByteView bytes) { return ov::codec::from_msgpack<Op>(bytes); }
ov::Result<Pred> decode_pred(ByteView bytes) { return ov::codec::from_msgpack<Pred>(bytes); }

const char* op_name(const Op& op) {
  auto i = op.index();
  return i < 34 ? kOpNames[i] : "?";
}

Op redact_op(const Op& op) {
  Op c = op;
  redact_in_place(c);
  return c;
}

std::string op_debug_text(const Op& op) { return ov::codec::debug_text(redact_op(op)); }

std::string plan_debug_text(const Plan& p) {
  Plan c = p;
  for (auto& op : c.ops) redact_in_place(op);
  return ov::codec::debug_text(c);
}

}  // namespace ov::plan
