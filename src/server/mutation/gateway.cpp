#include "server/mutation/gateway.hpp"

#include <algorithm>
#include <cstdio>

#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include "ov/core/graph.hpp"
#include "ov/method/descriptor.hpp"
#include "ov/doxal/invalidation.hpp"
#include "persist/apply_order.hpp"
#include "persist/coalescer.hpp"
#include "persist/replay.hpp"
#include "server/mutation/mining_ops.hpp"
#include "persist/test_points.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/mutation/families.hpp"
#include "server/mutation/reply_cache.hpp"
#include "server/services/change_capture.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;

// Derived facts built on a changed node go stale; a written node (the source
// of a written edge) is registered with the provenance it now carries.
void truth_maintenance_after(const Method& m, const ov::core::DoxalGraph& g, const std::string& graph) {
  using ov::doxal::ChangeEvent;
  using ov::doxal::ChangeKind;
  auto& tms = ov::doxal::truth_maintenance();
  if (const auto* p = m.if_RemoveNode()) {
    (void)tms.stale_dependents(graph, ChangeEvent{ChangeKind::Removed, p->node_id});
  } else if (const auto* p = m.if_RemoveEdge()) {
    (void)tms.stale_dependents(graph, ChangeEvent{ChangeKind::Removed, p->source_id + "->" + p->target_id});
  } else if (const auto* p = m.if_CompareAndSetNodeFields()) {
    (void)tms.stale_dependents(graph, ChangeEvent{ChangeKind::Updated, p->node_id});
    (void)tms.register_node_provenance(graph, g, p->node_id);
  } else if (const auto* p = m.if_AddNode()) {
    (void)tms.register_node_provenance(graph, g, p->node_id);
  } else if (const auto* p = m.if_AddEdge()) {
    (void)tms.register_node_provenance(graph, g, p->source_id);
  }
}

namespace {
Response apply(const Method& m, const MutationCtx& ctx);

// The graph instance and its change counter: a graph dropped and created
// again under the same name is another instance.
std::string graph_state_prefix(const ov::core::DoxalGraph& g, std::uint64_t counter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu#%llu|", static_cast<unsigned long long>(g.instance_id()),
                static_cast<unsigned long long>(counter));
  return buf;
}
}  // namespace

bool is_gateway_routed(std::uint32_t ix) {
  return ov::method::operation_descriptor(ix).family == ov::method::HandlerFamily::Gateway;
}

std::string_view mutation_kind_name(const Method& m) {
  return ov::method::operation_descriptor(m).mutation() ? ov::method::method_name(m.index())
                                                        : std::string_view("other");
}

bool is_mutating_method(const Method& m) { return ov::method::operation_descriptor(m).mutation(); }

std::optional<std::string> replay_key(const Method& m, const std::string& graph) {
  if (!ov::method::operation_descriptor(m).idempotent) return std::nullopt;
  if (const auto* p = m.if_RemoveNode()) return "RemoveNode|" + graph + "|" + p->node_id;
  if (const auto* p = m.if_RemoveEdge()) return "RemoveEdge|" + graph + "|" + p->source_id + "|" + p->target_id;
  // The operation name and its whole params record in the byte-exact named
  // form: equal requests give equal text, any differing field differs.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(ov::method::method_name(m.index()));
  text += ' ';
  for (std::uint8_t b : ov::method::method_msgpack_bytes(m)) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + "|" + graph;
}

namespace {
// What the write step hands to the post-commit step: the reply so far and,
// for a logged write under ordered logging, the record's place in the log.
struct Written {
  Response reply;
  ov::persist::WalTicket ticket;
};

// The guard's outcome when the write goes ahead.
struct Proceed {
  std::optional<std::string> replay_key;  // idempotent writes only
  std::uint64_t counter_before = 0;
  CdcCapture capture = {};  // the change-capture hub and the before image
};

// The four basic topology writes go to the graph's writer when one takes
// them; none means the handler applies the write itself.
std::optional<Written> hand_off_to_writer(const MutationCtx& ctx, const Method& m) {
  namespace ps = ov::persist;
  if (!ctx.coalescer || !ctx.coalescer->enabled() || !ctx.graph_handle) return std::nullopt;
  ps::WriteOp op;
  switch (m.index()) {
    case Method::kAddNode: {
      const auto* p = m.if_AddNode();
      op.kind = ps::WriteOp::Kind::AddNode;
      op.node_id = p->node_id;
      op.properties = p->properties_msgpack;
      break;
    }
    case Method::kRemoveNode:
      op.kind = ps::WriteOp::Kind::RemoveNode;
      op.node_id = m.if_RemoveNode()->node_id;
      break;
    case Method::kAddEdge: {
      const auto* p = m.if_AddEdge();
      op.kind = ps::WriteOp::Kind::AddEdge;
      op.source_id = p->source_id;
      op.target_id = p->target_id;
      op.properties = p->properties_msgpack;
      break;
    }
    case Method::kRemoveEdge: {
      const auto* p = m.if_RemoveEdge();
      op.kind = ps::WriteOp::Kind::RemoveEdge;
      op.source_id = p->source_id;
      op.target_id = p->target_id;
      break;
    }
    default:
      return std::nullopt;
  }
  // A nested write of a thread that holds an apply-order lock must not wait
  // for a writer, which may need that lock.
  if (ps::ApplyOrderLock::held_by_this_thread()) return std::nullopt;
  auto writer = ctx.coalescer->writer_for(ctx.graph, ctx.graph_handle);
  if (!writer) return std::nullopt;
  auto slot = std::make_shared<std::promise<std::optional<ps::WriteReply>>>();
  auto answer = slot->get_future();
  op.reply = ps::ReplySender([slot](std::optional<ps::WriteReply> r) { slot->set_value(std::move(r)); });
  // A full queue (or an ended writer) hands the write back: apply it here.
  if (auto back = ps::graph_writer_enqueue(*writer, std::move(op)))
    ps::apply_write_now(*writer, ctx.graph_handle, ctx.graph, std::move(*back));
  std::optional<ps::WriteReply> r = answer.get();
  if (!r) return Written{Response::fail(ctx.id, "write worker unavailable"), {}};
  switch (r->kind) {
    case ps::WriteReply::Kind::Done: return Written{Response::ok(ctx.id, std::string("ok")), std::move(r->ticket)};
    case ps::WriteReply::Kind::Applied: return Written{Response::ok(ctx.id, r->applied), std::move(r->ticket)};
    case ps::WriteReply::Kind::Failed: break;
  }
  return Written{Response::fail(ctx.id, std::move(r->message)), {}};
}

// The handler's own write. Under ordered logging a logged write that
// replay applies holds the graph's apply-order lock until its ticket is
// taken, so the log follows the order in which writes were applied.
// Records that replay ignores (a mining run without writeback) need no
// place in that order and do not hold the lock while they compute.
Written apply_own(const Method& m, const MutationCtx& ctx) {
  const bool ordered =
      ctx.backend && is_journaled(m) && ov::persist::is_logged_write(m) && ctx.backend->orders_records();
  std::optional<ov::persist::ApplyOrderLock> order;
  if (ordered) order.emplace(ctx.target);
  // A mining writeback's claims name the graph version it read; replay
  // reads another one, so the record carries this one.
  std::optional<MutationCtx> mining;
  if (is_mining_mutation(m.index()) && mining_writeback(m)) {
    mining.emplace(ctx);
    mining->mining_input_version = ctx.target->change_count();
  }
  Written w{apply(m, mining ? *mining : ctx), {}};
  if (ordered && !w.reply.error) {
    w.ticket = ctx.backend->take_ticket(ctx.graph);
    if (mining)
      w.ticket.set_trailer(ov::persist::encode_logged_inputs({.input_snapshot_version = mining->mining_input_version}));
  }
  return w;
}

// The steps after the store's answer: a failed commit answers the
// refusal, a stored write is published to change capture, truth
// maintenance and the reply cache.
Response after_commit(Status st, Written w, Proceed p, const MutationCtx& ctx, const Method& m) {
  auto& g = *ctx.target;
  if (!st.ok()) {
    // The write stays applied; the next checkpoint must still take it.
    g.mark_dirty();
    return Response::fail(ctx.id, durable_refusal(st.message()));
  }
  // ---- change capture -----------------------------------------------
  // record_cdc_event(...) for the operations whose descriptor sets
  // `before_image` (ClearGraph resets the graph's window).
  finish_cdc_capture(p.capture, g, ctx.graph, m);
  // -------------------------------------------------------------------
  truth_maintenance_after(m, g, ctx.graph);
  if (p.replay_key) {
    // Stored only when this write's own change is the only one since the
    // lookup, so the entry never stands for a state another write made.
    const std::uint64_t after = g.change_count();
    if (after == p.counter_before + 1)
      ctx.reply_cache->insert(graph_state_prefix(g, after) + *p.replay_key, w.reply);
  }
  return std::move(w.reply);
}

// The deferral a request's dispatch allows on this thread, and the write
// that took it.
struct DeferSlot {
  std::optional<std::uint32_t> method;
  std::shared_ptr<DeferredWrite> taken;
};
thread_local DeferSlot defer_slot;

bool may_defer(std::uint32_t ix) {
  switch (ix) {
    case Method::kAddNode: case Method::kRemoveNode: case Method::kAddEdge: case Method::kRemoveEdge:
    case Method::kCompareAndSetNodeFields:
      return true;
    default:
      return false;
  }
}
}  // namespace

struct DeferredWrite {
  Written written;
  Proceed proceed;
  MutationCtx ctx;
  Method method;
  std::optional<WriteGate::Ticket> gate;
  std::mutex mu;
  std::optional<Status> outcome;
  std::function<void(Status)> resume;
};

DeferDurableCommit::DeferDurableCommit(std::uint32_t ix) {
  defer_slot = {};
  if (may_defer(ix)) defer_slot.method = ix;
}

DeferDurableCommit::~DeferDurableCommit() { defer_slot = {}; }

std::shared_ptr<DeferredWrite> DeferDurableCommit::take() { return std::exchange(defer_slot.taken, nullptr); }

void when_committed(const std::shared_ptr<DeferredWrite>& w, std::function<void(Status)> resume) {
  std::optional<Status> known;
  {
    std::lock_guard l(w->mu);
    if (!w->outcome) {
      w->resume = std::move(resume);
      return;
    }
    known = std::move(w->outcome);
  }
  resume(std::move(*known));
}

Response finish_deferred_write(const std::shared_ptr<DeferredWrite>& w, Status committed) {
  Response r = after_commit(std::move(committed), std::move(w->written), std::move(w->proceed), w->ctx, w->method);
  w->gate.reset();
  return r;
}

namespace {
void commit_known(const std::shared_ptr<DeferredWrite>& w, Status st) {
  std::function<void(Status)> resume;
  {
    std::lock_guard l(w->mu);
    if (!w->resume) {
      w->outcome = std::move(st);
      return;
    }
    resume = std::move(w->resume);
  }
  resume(std::move(st));
}

Response post_commit_mutation(Written w, Proceed p, const MutationCtx& ctx, const Method& m, bool deferrable,
                              std::optional<WriteGate::Ticket>& gate) {
  // A failed write changed nothing: no record, no capture, no cache entry
  // (its ticket, if any, gives its place up as it goes).
  if (w.reply.error) return std::move(w.reply);
  auto& g = *ctx.target;
  // Publish: dirty flag, change counter, read caches, listeners.
  ov::core::mark_graph_changed(g);
  ov::Status st;
  if (ctx.backend) {
    const std::string key = ctx.backend->graph_key_for(ctx.graph);
    (void)ov::persist::test_points::reach("record", key);
    if (is_journaled(m)) {
      // A log synced after each record answers a write once its record is
      // synced, so an acknowledged write survives a crash there too.
      if (ctx.durable_commit || ctx.backend->syncs_each_record()) {
        if (deferrable && ctx.graph_handle) {
          // The caller waits for the store's answer without holding its
          // thread; the write's gate ticket stays taken until it is given.
          auto d = std::make_shared<DeferredWrite>();
          ov::persist::WalTicket ticket = std::move(w.ticket);
          d->written = std::move(w);
          d->proceed = std::move(p);
          d->ctx = ctx;
          d->method = m;
          d->gate = std::move(gate);
          defer_slot.taken = d;
          ctx.backend->record_durable_ordered_then(std::move(ticket), key, m,
                                                   [d](Status s) { commit_known(d, std::move(s)); });
          return Response::ok(ctx.id, std::string("ok"));
        }
        st = ctx.backend->record_durable_ordered(std::move(w.ticket), key, m);
      } else {
        ctx.backend->record_ordered(std::move(w.ticket), key, m);
      }
    } else if (ctx.durable_commit) {
      // Not logged: acknowledged only once the graph's state is stored.
      st = ctx.backend->commit_unjournaled(key, ctx.graph, ctx.graph_type, ctx.graph_handle, m);
    }
  }
  return after_commit(std::move(st), std::move(w), std::move(p), ctx, m);
}
}  // namespace

bool is_journaled(const Method& m) { return ov::method::operation_descriptor(m).journaled; }

void commit_partial_write(const MutationCtx& ctx, const Method& m) {
  auto& g = *ctx.target;
  ov::core::mark_graph_changed(g);
  if (!ctx.backend || !ctx.durable_commit || is_journaled(m)) return;
  auto st = ctx.backend->commit_unjournaled(ctx.backend->graph_key_for(ctx.graph), ctx.graph, ctx.graph_type,
                                            ctx.graph_handle, m);
  // Not stored now: the next checkpoint must still take it.
  if (!st.ok()) g.mark_dirty();
}

std::string durable_refusal(std::string_view backend_error) {
  std::string out = "durable commit failed (write not acknowledged): ";
  out += backend_error;
  out += " (the write is applied in memory and visible to readers; it becomes durable only with the graph's next "
         "checkpoint, and the graph takes no writes until then)";
  return out;
}

std::string refused_write(std::string_view graph, std::string_view failure) {
  std::string out = "durable commit failed (write not acknowledged): graph '";
  out += graph;
  out += "' takes no writes until a checkpoint has stored it, after an earlier write's durable commit failed: ";
  out += failure;
  out += " (this write was not applied)";
  return out;
}

std::optional<Response> dispatch_graph_op(const Method& m, const MutationCtx& ctx) {
  if (!is_gateway_routed(m.index())) return std::nullopt;
  // Only the first write the gateway sees on this thread may be deferred.
  const bool deferrable = defer_slot.method == m.index();
  defer_slot.method.reset();
  // Nothing is acknowledged once shutdown has closed the gate; the ticket
  // covers the write and its recording.
  std::optional<WriteGate::Ticket> ticket;
  if (ctx.write_gate) {
    ticket = ctx.write_gate->try_enter();
    if (!ticket) return Response::fail(ctx.id, kWritesClosed);
  }
  // A graph whose memory is ahead of its store takes no write that would
  // build on the unstored one, until a checkpoint has stored it.
  if (ctx.backend && (ctx.durable_commit || ctx.backend->syncs_each_record()) && is_mutating_method(m))
    if (auto why = ctx.backend->write_refusal(ctx.backend->graph_key_for(ctx.graph)))
      return Response::fail(ctx.id, refused_write(ctx.graph, *why));
  // Guard. A repeated idempotent write is answered from the cache only while
  // the graph has not changed since the stored reply was committed; after
  // any change (a re-added node, another clear's target refilled) it is
  // applied.
  Proceed proceed{ctx.reply_cache ? replay_key(m, ctx.graph) : std::nullopt, ctx.target->change_count()};
  if (proceed.replay_key) {
    if (auto hit = ctx.reply_cache->lookup(graph_state_prefix(*ctx.target, proceed.counter_before) + *proceed.replay_key)) {
      hit->id = ctx.id;
      return std::move(*hit);
    }
  }
  // ---- change capture: the before image is read here (before the write)
  // for the operations whose descriptor sets `before_image`.
  proceed.capture = begin_cdc_capture(ctx.state, *ctx.target, m);
  std::optional<Written> w = hand_off_to_writer(ctx, m);
  if (!w) w = apply_own(m, ctx);
  return post_commit_mutation(std::move(*w), std::move(proceed), ctx, m, deferrable, ticket);
}

namespace {
Response apply(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const auto ok = [&] { return Response::ok(ctx.id, std::string("ok")); };
  switch (m.index()) {
    case Method::kAddNode: {
      const auto* p = m.if_AddNode();
      auto st = g.add_node(p->node_id, p->properties_msgpack);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return ok();
    }
    case Method::kRemoveNode:
      g.remove_node(m.if_RemoveNode()->node_id);
      return ok();
    case Method::kAddEdge: {
      const auto* p = m.if_AddEdge();
      auto st = g.add_edge(p->source_id, p->target_id, p->properties_msgpack);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return ok();
    }
    case Method::kRemoveEdge: {
      const auto* p = m.if_RemoveEdge();
      g.remove_edge(p->source_id, p->target_id);
      return ok();
    }
    case Method::kInvalidateEdge: {
      const auto* p = m.if_InvalidateEdge();
      std::uint64_t n = 0;
      {
        auto w = g.lock_write();
        n = ov::core::invalidate_edge_locked(w.ctx, p->source_id, p->target_id, p->relationship, p->invalid_at,
                                             p->tx_now);
      }
      return Response::ok(ctx.id, n);
    }
    case Method::kSupersedeEdge: {
      const auto* p = m.if_SupersedeEdge();
      auto st = g.supersede_edge(p->source_id, p->target_id, p->properties_msgpack, p->prior_source, p->prior_target,
                                 p->prior_relationship, p->valid_at, p->tx_now);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return ok();
    }
    case Method::kCompareAndSetNodeFields: {
      // Never queued: applied here even when coalescing is on. Blobs that
      // do not decode as maps answer false without touching the node.
      const auto* p = m.if_CompareAndSetNodeFields();
      auto conditions = ov::core::decode_map(p->conditions_msgpack);
      if (!conditions) return Response::ok(ctx.id, false);
      auto updates = ov::core::decode_map(p->updates_msgpack);
      if (!updates) return Response::ok(ctx.id, false);
      bool applied = false;
      {
        auto w = g.lock_write();
        applied = ov::core::cas_node_fields_locked(w.ctx, p->node_id, *conditions, *updates);
      }
      return Response::ok(ctx.id, applied);
    }
    case Method::kClearGraph:
      ov::core::clear_graph(g);
      return ok();
    default:
      for (auto family : {apply_graph_data_op, apply_reasoning_op, apply_memory_op, apply_scene_op, apply_ledger_op,
                          apply_claim_op, apply_broker_op, apply_mining_op})
        if (auto r = family(m, ctx)) return std::move(*r);
      return Response::fail(ctx.id, dispatch::kNotAvailable);
  }
}
}  // namespace

}  // namespace ov::server::mutation
