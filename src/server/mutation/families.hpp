// The handler families of the mutation gateway. Each family applies the
// operations it owns and builds their reply (the write step of the shared
// handler skeleton); the gateway runs the guard before it and the
// post-commit step after it. A family answers none for an operation it does
// not own.
#pragma once
#include <optional>

#include "server/mutation/gateway.hpp"

namespace ov::server::mutation {

// BatchUpdate, AddEmbedding, FromMsgpack, Reconcile, ParseRepository, PruneByLifecycle.
std::optional<transport::Response> apply_graph_data_op(const ov::method::Method& m, const MutationCtx& ctx);
// RunDatalogReasoning, ApplyMutation, IcvConfigure.
std::optional<transport::Response> apply_reasoning_op(const ov::method::Method& m, const MutationCtx& ctx);
// CreateSummaryNode, Consolidate, Reinforce, DecayNode, DecayMemories, EvictBelow, Maintain,
// DecaySweep, EvictLRU, TouchNodes, CompactNodesByType.
std::optional<transport::Response> apply_memory_op(const ov::method::Method& m, const MutationCtx& ctx);
// AddSceneObject, SetPose, Reparent, StartTrajectory, AppendStep.
std::optional<transport::Response> apply_scene_op(const ov::method::Method& m, const MutationCtx& ctx);
// ClearLedger, ApplyLedger.
std::optional<transport::Response> apply_ledger_op(const ov::method::Method& m, const MutationCtx& ctx);
// PublishConfirmed, PublishIdempotent, BrokerConsume, ClaimNext.
std::optional<transport::Response> apply_claim_op(const ov::method::Method& m, const MutationCtx& ctx);
// The exchange, queue and stream writes of the in-graph broker.
std::optional<transport::Response> apply_broker_op(const ov::method::Method& m, const MutationCtx& ctx);
// The mining and learning operations (only with writeback do they write).
std::optional<transport::Response> apply_mining_op(const ov::method::Method& m, const MutationCtx& ctx);

}  // namespace ov::server::mutation
