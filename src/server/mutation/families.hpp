// The handler families of the mutation gateway. Each family applies the
// operations it owns and builds their reply (the write step of the shared
// handler skeleton); the gateway runs the guard before it and the
// post-commit step after it. A family answers none for an operation it does
// not own.
#pragma once
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "server/mutation/gateway.hpp"

namespace ov::server::mutation {

// BatchUpdate, AddEmbedding, FromMsgpack, Reconcile, ParseRepository, PruneByLifecycle.
std::optional<transport::Response> apply_graph_data_op(const ov::method::Method& m, const MutationCtx& ctx);
// RunDatalogReasoning, ApplyMutation, IcvConfigure.
std::optional<transport::Response> apply_reasoning_op(const ov::method::Method& m, const MutationCtx& ctx);

enum class IcvMode { Off, Warn, Enforce };

// The integrity-constraint settings of SPARQL updates per graph name (none:
// the default graph of updates); each server state holds its own
// (ServerState::icv). Entries are replaced whole, never merged; nothing is
// durable. Thread-safe.
class IcvRegistry {
 public:
  void store(std::optional<std::string> graph, IcvMode mode, std::string shapes);

 private:
  struct Entry {
    IcvMode mode = IcvMode::Off;
    std::string shapes;  // the shapes graph as configured; empty with mode off
  };
  std::shared_mutex mu_;
  std::map<std::optional<std::string>, Entry> entries_;  // under mu_
};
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
