// The message broker kept as ordinary nodes of a graph: exchanges and
// bindings with direct/topic/fanout routing, queues with claims, leases,
// delivery tags, acknowledgement and dead-lettering, the expiry sweep,
// append-only streams with consumer-group offsets, publish confirms and
// idempotent producers. No routine reads a clock: times are arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/core/registry_records.hpp"
#include "ov/util/result.hpp"

namespace ov::core::registry {

// ---- records, keys and reading rules
std::optional<Object> read_property_map(const DoxalGraph& g, std::string_view id);
Bytes encode_property_map(const Object& m);
std::string encode_hex_payload(std::string_view bytes);
std::optional<std::string> decode_hex_payload(std::string_view text);

std::optional<std::string> read_text(const Object& m, std::string_view key);
std::optional<std::int64_t> read_signed(const Object& m, std::string_view key);
std::optional<std::uint64_t> read_unsigned(const Object& m, std::string_view key);

std::string exchange_key(std::string_view exchange);
std::string binding_key(std::string_view exchange, std::string_view queue, std::string_view routing_key);
std::string queue_seq_key(std::string_view queue);
std::string queue_policy_key(std::string_view queue);
std::string message_key(std::string_view queue, std::int64_t seq);
std::string delivery_tag_key(std::int64_t tag);
std::string stream_key(std::string_view stream);
std::string stream_offset_key(std::string_view stream);
std::string stream_message_key(std::string_view stream, std::int64_t offset);
std::string stream_commit_key(std::string_view stream, std::string_view group);

enum class ExchangeKind : std::uint8_t { Direct, Topic, Fanout };
std::string_view exchange_kind_text(ExchangeKind k);
std::optional<ExchangeKind> parse_exchange_kind(std::string_view text);

struct BrokerQueuePolicy {
  std::optional<std::string> dl_exchange;
  std::optional<std::string> dl_routing_key;
  std::optional<std::uint32_t> max_delivery_count;
  std::optional<std::uint64_t> message_ttl_ms;
  std::optional<std::uint64_t> queue_expiry_ms;
  std::optional<std::uint8_t> max_priority;
  bool operator==(const BrokerQueuePolicy&) const = default;
};

struct BindingRecord {
  std::string exchange;
  std::string queue;
  std::string routing_key;
};

void ensure_queue_seq(DoxalGraph& g, std::string_view queue);
std::optional<ExchangeKind> read_exchange_kind(const DoxalGraph& g, std::string_view exchange);
BrokerQueuePolicy read_queue_policy(const DoxalGraph& g, std::string_view queue);
std::optional<std::pair<std::string, std::string>> read_delivery_tag(const DoxalGraph& g, std::int64_t tag);

// ---- atomic graph steps the broker relies on (each under one hold of the
// topology write lock, then one change signal)
std::int64_t bump_node_counter(DoxalGraph& g, std::string_view id, std::string_view node_type);
std::uint64_t broker_enqueue_message(DoxalGraph& g, const std::vector<std::string>& queues,
                                     std::string_view exchange, std::string_view routing_key,
                                     std::string_view payload_hex, const Object& extra);
std::int64_t stream_append(DoxalGraph& g, std::string_view stream, std::string_view payload_hex, std::uint64_t ts);
bool accept_producer_seq(DoxalGraph& g, std::string_view producer_node_id, std::int64_t seq);
std::uint64_t remove_nodes(DoxalGraph& g, const std::vector<std::string>& ids);

// ---- exchanges, bindings, routing
ov::Status broker_declare_exchange(DoxalGraph& g, std::string_view exchange, ExchangeKind kind);
// The request form: the kind as text, refused when it names no kind.
ov::Status broker_declare_exchange_text(DoxalGraph& g, std::string_view exchange, std::string_view kind);
bool broker_delete_exchange(DoxalGraph& g, std::string_view exchange);
void broker_bind_queue(DoxalGraph& g, std::string_view exchange, std::string_view queue, std::string_view routing_key);
bool broker_unbind_queue(DoxalGraph& g, std::string_view exchange, std::string_view queue,
                         std::string_view routing_key);
std::vector<BindingRecord> bindings_of_exchange(const DoxalGraph& g, std::string_view exchange);
std::vector<std::string> route_bindings(ExchangeKind kind, const std::vector<BindingRecord>& bindings,
                                        std::string_view routing_key);
// Polynomial in the lengths of both texts, whatever the number of '#'.
bool topic_matches(std::string_view pattern, std::string_view routing_key);

std::uint64_t broker_publish(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                             std::string_view payload);
std::uint64_t broker_publish_with_headers(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                          std::string_view payload, std::int64_t priority,
                                          std::optional<std::uint64_t> deliver_at, std::optional<std::uint64_t> ttl_ms,
                                          std::optional<std::uint64_t> now_ms, const Object& extra);
std::uint64_t broker_publish_ex(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                std::string_view payload, std::int64_t priority, std::optional<std::uint64_t> delay_ms,
                                std::optional<std::uint64_t> ttl_ms, std::optional<std::uint64_t> now_ms);

// ---- confirms and idempotent producers
Bytes encode_confirmed_publish(const ConfirmedPublish& c);
Bytes encode_idempotent_publish(const IdempotentPublish& c);

ConfirmedPublish broker_publish_confirmed(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                          std::string_view payload, std::int64_t priority,
                                          std::optional<std::uint64_t> delay_ms, std::optional<std::uint64_t> ttl_ms,
                                          std::optional<std::uint64_t> now_ms);
IdempotentPublish broker_publish_idempotent(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                            std::string_view payload, const std::optional<std::string>& producer_id,
                                            std::int64_t seq, std::int64_t priority,
                                            std::optional<std::uint64_t> delay_ms, std::optional<std::uint64_t> ttl_ms,
                                            std::optional<std::uint64_t> now_ms);

// ---- queues
void broker_declare_queue(DoxalGraph& g, std::string_view queue, const BrokerQueuePolicy& policy);
std::optional<std::pair<std::string, Object>> broker_consume(DoxalGraph& g, std::string_view queue,
                                                             std::string_view group, std::string_view consumer,
                                                             std::uint64_t now_ms, std::uint64_t lease_ms,
                                                             std::uint32_t prefetch);
// Only a message of the named queue is removed.
bool broker_ack(DoxalGraph& g, std::string_view queue, std::string_view node_id);
// Only the message still delivered under this tag is removed.
bool broker_ack_tag(DoxalGraph& g, std::int64_t delivery_tag);
// "absent", "requeued", "dead-lettered", or "kept" when the message could
// not be dead-lettered (no dead-letter exchange, or it routed nowhere): it is
// then kept in the queue's label with status "unroutable" and logged.
std::string broker_reject(DoxalGraph& g, std::string_view queue, std::string_view node_id, bool requeue,
                          std::uint64_t now_ms);
std::string broker_nack_tag(DoxalGraph& g, std::int64_t delivery_tag, bool requeue, std::uint64_t now_ms);

// ---- dead-lettering and expiry
inline constexpr const char* kUnroutableStatus = "unroutable";
// True when a copy reached at least one queue and the message was removed;
// false when it was kept, marked "unroutable".
bool broker_dead_letter(DoxalGraph& g, std::string_view queue, std::string_view node_id, const Object& message,
                        std::string_view reason, std::uint64_t now_ms);
std::uint64_t broker_sweep_expired(DoxalGraph& g, std::uint64_t now_ms);

// ---- streams
void broker_stream_declare(DoxalGraph& g, std::string_view stream, std::optional<std::uint64_t> max_messages,
                           std::optional<std::uint64_t> max_age_ms);
std::int64_t broker_stream_publish(DoxalGraph& g, std::string_view stream, std::string_view payload,
                                   std::uint64_t now_ms);
std::vector<std::pair<std::int64_t, std::string>> broker_stream_read(const DoxalGraph& g, std::string_view stream,
                                                                     std::int64_t from_offset, std::uint64_t max);
std::uint64_t broker_stream_trim(DoxalGraph& g, std::string_view stream, std::uint64_t now_ms);
void broker_stream_commit_offset(DoxalGraph& g, std::string_view stream, std::string_view group, std::int64_t offset);
std::optional<std::int64_t> broker_stream_committed_offset(const DoxalGraph& g, std::string_view stream,
                                                           std::string_view group);
std::int64_t read_stream_next_offset(const DoxalGraph& g, std::string_view stream);

}  // namespace ov::core::registry
