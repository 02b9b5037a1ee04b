// The mutation gateway: every graph mutation routed here runs one
// skeleton. The guard (write gate, closed at shutdown; the reply cache of
// idempotent writes), the write (the four basic topology writes through
// the graph's coalescing writer when coalescing is on, everything else on
// the request's own thread through the handler families), then the
// post-commit step: the change is published (dirty flag, change counter,
// caches, listeners) and recorded with the persistence backend; with
// commit-before-acknowledge it is answered only once the backend has made
// it durable.
#pragma once
#include <optional>
#include <string>

#include <functional>
#include <memory>

#include "ov/core/registry/access.hpp"
#include "ov/method/method.hpp"
#include "server/persistence/backend.hpp"
#include "server/transport/frame.hpp"

namespace ov::core {
class DoxalGraph;
}
namespace ov::server {
class WriteGate;
}
namespace ov::persist {
class WriteCoalescer;
}

namespace ov::server::mutation {

class MutationReplyCache;
class MiningComputations;

struct MutationCtx {
  std::uint64_t id = 0;
  std::string graph;                   // the graph's registered name
  ov::core::DoxalGraph* target = nullptr;
  WriteGate* write_gate = nullptr;     // null: no gate (tests)
  persistence::BackendHandle backend;  // null: nothing is recorded
  bool durable_commit = false;         // wait for the backend before answering
  // Appended fields: the handler families read these when present.
  std::optional<std::string> agent_id{};                 // the requesting agent, when authenticated
  std::shared_ptr<ov::core::DoxalGraph> graph_handle{};  // shared handle of `target`
  std::optional<std::string> graph_owner{};
  ov::core::registry::GraphType graph_type = ov::core::registry::GraphType::Global;
  std::shared_ptr<StateCell> state{};                  // the server state; null in unit tests
  // The graphs' coalescing writers; null or switched off: every write is
  // applied on the request's thread. Needs `graph_handle`.
  std::shared_ptr<ov::persist::WriteCoalescer> coalescer{};
  // The server's reply cache; null: repeated writes are always applied.
  std::shared_ptr<MutationReplyCache> reply_cache{};
  // The server's mining computations; null: none is available.
  std::shared_ptr<const MiningComputations> mining{};
  // The graph version a mining writeback's claims name; set by the write
  // step, which logs it with the request.
  std::optional<std::uint64_t> mining_input_version{};
};

// The operation's name for the 80 mutating operations, else "other".
std::string_view mutation_kind_name(const ov::method::Method& m);
bool is_mutating_method(const ov::method::Method& m);

// The graph-independent part of the reply-cache key of an idempotent
// operation; none for any other. The cache key adds the graph's identity and
// change counter, so an entry answers only while the graph is unchanged
// since the reply was stored.
std::optional<std::string> replay_key(const ov::method::Method& m, const std::string& graph);

// False for the routed writes whose requests are not logged (their effect
// reaches the store with the graph's next checkpoint, or at once in
// commit-before-acknowledge mode).
bool is_journaled(const ov::method::Method& m);

// The error of a write that was applied but could not be made durable.
std::string durable_refusal(std::string_view backend_error);
// The error of a write refused, unapplied, because an earlier write of its
// graph could not be made durable.
std::string refused_write(std::string_view graph, std::string_view failure);

// A write that failed after it had changed the graph (a SPARQL update keeps
// the writes of its earlier operations): the change is published and, under
// commit-before-acknowledge, stored; the reply stays the failure.
void commit_partial_write(const MutationCtx& ctx, const ov::method::Method& m);

// The truth-maintenance step after a committed graph write: derived facts
// built on a changed node go stale, a written node is registered anew.
void truth_maintenance_after(const ov::method::Method& m, const ov::core::DoxalGraph& g, const std::string& graph);

// True for the operations this gateway answers.
bool is_gateway_routed(std::uint32_t method_index);

// The reply to a gateway-routed method; none for any other method.
std::optional<transport::Response> dispatch_graph_op(const ov::method::Method& m, const MutationCtx& ctx);

// A write whose durable commit was still under way when its request was
// dispatched; its answer is given by `finish_deferred_write` once
// `when_committed` has called back.
struct DeferredWrite;

// While alive on a thread, lets the request's own write (method `ix`, one of
// the basic graph writes) leave its durable commit pending instead of
// holding the thread until the store has synced: the dispatched reply is
// then a stand-in, and `take()` gives the write to wait for. Only the first
// write the gateway sees on the thread may be deferred, so a write nested in
// another operation, whose reply that operation reads, never is.
class DeferDurableCommit {
 public:
  explicit DeferDurableCommit(std::uint32_t ix);
  ~DeferDurableCommit();
  DeferDurableCommit(const DeferDurableCommit&) = delete;
  DeferDurableCommit& operator=(const DeferDurableCommit&) = delete;
  std::shared_ptr<DeferredWrite> take();
};

// Runs `resume` with the commit's outcome once it is known (at once when it
// is already), on whichever thread learnt it.
void when_committed(const std::shared_ptr<DeferredWrite>& w, std::function<void(Status)> resume);
// The write's reply given its commit's outcome: the durable-commit failure,
// or the post-commit steps run and the write's own reply.
transport::Response finish_deferred_write(const std::shared_ptr<DeferredWrite>& w, Status committed);

inline constexpr const char* kWritesClosed = "server is shutting down: writes are no longer accepted";

}  // namespace ov::server::mutation
