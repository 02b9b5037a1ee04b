// The plan model (Plan, Op, Pred and the kinds they carry) and its
// MessagePack form. The types themselves are generated from
// defs/plan.ovdef; this header adds the typed entry points.
#pragma once

#include <string>

#include "ov/codec/engine.hpp"
#include "ov/plan/plan_model.hpp"
#include "ov/util/result.hpp"

namespace ov::plan {

using Bytes = ov::codec::Bytes;
using ByteView = ov::codec::ByteView;
using OpList = std::vector<Op>;

// Named form unless `named` is false (array form).
Bytes encode_plan(const Plan& p, bool named = true);
Bytes encode_ops(const OpList& ops, bool named = true);
Bytes encode_op(const Op& op, bool named = true);

// Both forms accepted; errors are the record codec's texts.
ov::Result<Plan> decode_plan(ByteView bytes);
ov::Result<Op> decode_op(ByteView bytes);
ov::Result<Pred> decode_pred(ByteView bytes);

// The variant name of an operator ("Scan", "Limit", ...).
const char* op_name(const Op& op);

// One-line debug rendering; secrets of inline foreign sources are masked.
std::string op_debug_text(const Op& op);
std::string plan_debug_text(const Plan& p);

// A copy with every RemoteEngine secret replaced by a mask, for anything
// that leaves the executor as text (explanations, logs).
Op redact_op(const Op& op);

}  // namespace ov::plan
