// Exchange, queue, message and stream writes of the broker kept inside the
// graph. Only an exchange declaration can fail; every other operation
// reports "nothing to do" as a value (false, 0, "absent"). Times are the
// caller's (now_ms of the params), never the server's clock.
#include "ov/codec/msgpack.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/broker.hpp"
#include "ov/core/value_codec.hpp"
#include "server/mutation/families.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;
namespace reg = ov::core::registry;

namespace {
std::string_view text_of(const ov::codec::Bytes& b) { return ov::codec::as_text(ov::core::view_of(b)); }
Response ok_text(std::uint64_t id) { return Response::ok(id, std::string("ok")); }
}  // namespace

std::optional<Response> apply_broker_op(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const std::uint64_t id = ctx.id;
  switch (m.index()) {
    case Method::kDeclareExchange: {
      const auto* p = m.if_DeclareExchange();
      // The kind is checked before the graph is touched; the refusal quotes
      // it as received.
      auto st = reg::broker_declare_exchange_text(g, p->exchange, p->kind);
      if (!st.ok()) return Response::fail(id, st.message());
      return ok_text(id);
    }
    case Method::kDeleteExchange:
      return Response::ok(id, reg::broker_delete_exchange(g, m.if_DeleteExchange()->exchange));
    case Method::kBindQueue: {
      const auto* p = m.if_BindQueue();
      reg::broker_bind_queue(g, p->exchange, p->queue, p->routing_key);
      return ok_text(id);
    }
    case Method::kUnbindQueue: {
      const auto* p = m.if_UnbindQueue();
      return Response::ok(id, reg::broker_unbind_queue(g, p->exchange, p->queue, p->routing_key));
    }
    case Method::kPublish: {
      const auto* p = m.if_Publish();
      return Response::ok(id, std::uint64_t{reg::broker_publish(g, p->exchange, p->routing_key, text_of(p->payload))});
    }
    case Method::kDeclareQueue: {
      const auto* p = m.if_DeclareQueue();
      reg::BrokerQueuePolicy policy{p->dl_exchange,     p->dl_routing_key,  p->max_delivery_count,
                                    p->message_ttl_ms,  p->queue_expiry_ms, p->max_priority};
      reg::broker_declare_queue(g, p->queue, policy);
      return ok_text(id);
    }
    case Method::kPublishEx: {
      const auto* p = m.if_PublishEx();
      // The delivery time is now_ms + delay_ms, saturating; without either
      // there is none. No extra headers.
      return Response::ok(id, std::uint64_t{reg::broker_publish_ex(g, p->exchange, p->routing_key, text_of(p->payload),
                                                                   p->priority, p->delay_ms, p->ttl_ms, p->now_ms)});
    }
    case Method::kBrokerAck: {
      const auto* p = m.if_BrokerAck();
      return Response::ok(id, reg::broker_ack(g, p->queue, p->node_id));
    }
    case Method::kBrokerReject: {
      const auto* p = m.if_BrokerReject();
      return Response::ok(id, reg::broker_reject(g, p->queue, p->node_id, p->requeue, p->now_ms));
    }
    case Method::kSweepExpired:
      return Response::ok(id, std::uint64_t{reg::broker_sweep_expired(g, m.if_SweepExpired()->now_ms)});
    case Method::kStreamDeclare: {
      const auto* p = m.if_StreamDeclare();
      reg::broker_stream_declare(g, p->stream, p->max_messages, p->max_age_ms);
      return ok_text(id);
    }
    case Method::kStreamPublish: {
      const auto* p = m.if_StreamPublish();
      const std::int64_t off = reg::broker_stream_publish(g, p->stream, text_of(p->payload), p->now_ms);
      return Response::ok(id, static_cast<std::uint64_t>(off < 0 ? 0 : off));
    }
    case Method::kStreamTrim: {
      const auto* p = m.if_StreamTrim();
      return Response::ok(id, std::uint64_t{reg::broker_stream_trim(g, p->stream, p->now_ms)});
    }
    case Method::kStreamCommitOffset: {
      const auto* p = m.if_StreamCommitOffset();
      reg::broker_stream_commit_offset(g, p->stream, p->group, p->offset);
      return ok_text(id);
    }
    case Method::kBrokerAckTag:
      return Response::ok(id, reg::broker_ack_tag(g, m.if_BrokerAckTag()->delivery_tag));
    case Method::kBrokerNackTag: {
      const auto* p = m.if_BrokerNackTag();
      return Response::ok(id, reg::broker_nack_tag(g, p->delivery_tag, p->requeue, p->now_ms));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
