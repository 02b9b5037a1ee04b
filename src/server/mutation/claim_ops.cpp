// Confirmed and idempotent publishes, queue consumes and label claims. Each
// answers one small MessagePack document as a byte string; what a caller
// must tell apart (no exchange, a duplicate sequence, nothing to claim) is
// in the document, never an error.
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

// nil when nothing was claimed, else [id, properties].
template <class Props>
ov::codec::Bytes claimed_item(const std::optional<std::pair<std::string, Props>>& item) {
  ov::codec::Writer w;
  if (!item) {
    w.write_nil();
    return w.take();
  }
  w.write_array_header(2);
  w.write_str(item->first);
  ov::core::write_value(w, ov::core::Value(item->second));
  return w.take();
}

}  // namespace

std::optional<Response> apply_claim_op(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const std::uint64_t id = ctx.id;
  switch (m.index()) {
    case Method::kPublishConfirmed: {
      const auto* p = m.if_PublishConfirmed();
      auto r = reg::broker_publish_confirmed(g, p->exchange, p->routing_key, text_of(p->payload), p->priority,
                                             p->delay_ms, p->ttl_ms, p->now_ms);
      return Response::ok(id, reg::encode_confirmed_publish(r));
    }
    case Method::kPublishIdempotent: {
      const auto* p = m.if_PublishIdempotent();
      auto r = reg::broker_publish_idempotent(g, p->exchange, p->routing_key, text_of(p->payload), p->producer_id,
                                              p->seq, p->priority, p->delay_ms, p->ttl_ms, p->now_ms);
      return Response::ok(id, reg::encode_idempotent_publish(r));
    }
    case Method::kBrokerConsume: {
      const auto* p = m.if_BrokerConsume();
      return Response::ok(id, claimed_item(reg::broker_consume(g, p->queue, p->group, p->consumer, p->now_ms,
                                                               p->lease_ms, p->prefetch)));
    }
    case Method::kClaimNext: {
      const auto* p = m.if_ClaimNext();
      // Updates that are not a map claim nothing.
      auto updates = ov::core::decode_map(p->updates_msgpack);
      if (!updates) return Response::ok(id, claimed_item<ov::core::Value>(std::nullopt));
      return Response::ok(id, claimed_item(g.claim_next(p->label, *updates)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
