// Broker records, capacity eviction, bulk removal, the memory estimate,
// claiming and filtered compare-and-set.
#include <limits>

#include "ov/core/graph.hpp"
#include "record_util.hpp"

namespace ov::core {

using namespace detail;

namespace {

constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

std::optional<std::int64_t> stored_number(const NodePropertyMap& props, std::string_view id, std::string_view key) {
  auto m = node_properties_with_id(props, id);
  if (!m) return std::nullopt;
  return i64_field(*m, key);
}

Value int_value(std::int64_t v) { return Value::i64(v); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_broker_bookkeeping_id(std::string_view id) {
  return starts_with(id, "broker:") && !starts_with(id, "broker:msg:") && !starts_with(id, "broker:smsg:");
}

// ------------------------------------------------------------------ broker

std::uint64_t DoxalGraph::broker_enqueue_message(const std::vector<std::string>& queues, std::string_view exchange,
                                                 std::string_view routing_key, std::string_view payload,
                                                 const Object& extra) {
  std::uint64_t count = 0;
  {
    auto w = lock_write();
    for (const auto& q : queues) {
      std::string seq_id = "broker:seq:" + q;
      std::int64_t n = stored_number(node_properties_, seq_id, "next_seq").value_or(0);
      // A used-up sequence gets no message rather than restarting at 0
      // over messages that may still be pending.
      if (n < 0 || n == kMaxSeq) continue;
      Object seq{{"next_seq", int_value(n + 1)}, {"queue", Value(q)}, {"type", Value("BrokerQueueSeq")}};
      Object msg{{"type", Value("qmsg:" + q)},
                 {"status", Value("pending")},
                 {"seq", int_value(n)},
                 {"exchange", Value(std::string(exchange))},
                 {"routing_key", Value(std::string(routing_key))},
                 {"payload", Value(std::string(payload))}};
      for (const auto& [k, v] : extra) msg.insert_or_assign(k, v);
      auto sb = encode_buf(seq);
      auto mb = encode_buf(msg);
      if (!sb || !mb) continue;
      std::string msg_id = "broker:msg:" + q + ":" + std::to_string(n);
      if (!add_node_locked(w.ctx, seq_id, std::move(sb))) continue;
      if (add_node_locked(w.ctx, msg_id, std::move(mb))) ++count;
    }
  }
  if (count == 0) return 0;
  mark_graph_changed(*this);
  return count;
}

ov::Result<std::uint64_t> DoxalGraph::broker_stream_append(std::string_view stream, std::string_view payload,
                                                           std::uint64_t ts_ms) {
  std::int64_t n;
  {
    auto w = lock_write();
    std::string off_id = "broker:soff:" + std::string(stream);
    n = stored_number(node_properties_, off_id, "next_offset").value_or(0);
    if (n < 0 || n == kMaxSeq) return ov::Error("Stream '" + std::string(stream) + "' has no offsets left");
    Object off{{"next_offset", int_value(n + 1)},
               {"stream", Value(std::string(stream))},
               {"type", Value("BrokerStreamOffset")}};
    Object msg{{"offset", int_value(n)},
               {"payload", Value(std::string(payload))},
               {"ts", Value::u64(ts_ms)},
               {"type", Value("smsg:" + std::string(stream))}};
    OV_TRY(add_node_locked(w.ctx, off_id, encode_buf(off)));
    OV_TRY(add_node_locked(w.ctx, "broker:smsg:" + std::string(stream) + ":" + std::to_string(n), encode_buf(msg)));
  }
  mark_graph_changed(*this);
  return std::uint64_t(n);
}

ov::Result<std::uint64_t> DoxalGraph::bump_node_counter(std::string_view counter_id, std::string_view node_type) {
  std::int64_t v;
  {
    auto w = lock_write();
    auto cur = stored_number(node_properties_, counter_id, "last_tag");
    if (cur && *cur == kMaxSeq) return ov::Error("Counter '" + std::string(counter_id) + "' has no values left");
    v = cur ? *cur + 1 : 1;
    Object m{{"last_tag", int_value(v)}, {"type", Value(std::string(node_type))}};
    OV_TRY(add_node_locked(w.ctx, std::string(counter_id), encode_buf(m)));
  }
  mark_graph_changed(*this);
  return std::uint64_t(v);
}

bool DoxalGraph::advance_producer_seq(std::string_view producer_id, std::int64_t seq) {
  {
    auto w = lock_write();
    std::int64_t last = stored_number(node_properties_, producer_id, "last_seq").value_or(-1);
    if (!(seq > last)) return false;
    Object m{{"last_seq", int_value(seq)}, {"type", Value("BrokerProducerSeq")}};
    if (!add_node_locked(w.ctx, std::string(producer_id), encode_buf(m))) return false;
  }
  mark_graph_changed(*this);
  return true;
}

// ------------------------------------------------------------- capacity

std::vector<std::string> DoxalGraph::lru_eviction_candidates(std::uint64_t max_nodes) const {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  std::uint64_t n;
  {
    auto lk = lock_read();
    n = topology_.node_map.size();
    if (n <= max_nodes) return {};
    pairs.reserve(n);
    for (const auto& [id, idx] : topology_.node_map)
      if (!is_broker_bookkeeping_id(id)) pairs.emplace_back(idx, id);
  }
  std::uint64_t surplus = n - max_nodes;
  if (pairs.size() > surplus) {
    std::partial_sort(pairs.begin(), pairs.begin() + std::ptrdiff_t(surplus), pairs.end());
    pairs.resize(surplus);
  } else {
    std::sort(pairs.begin(), pairs.end());
  }
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.second));
  return out;
}

std::uint64_t DoxalGraph::evict_lru_nodes(std::uint64_t max_nodes) {
  auto ids = lru_eviction_candidates(max_nodes);
  for (const auto& id : ids) remove_node(id);
  return ids.size();
}

std::uint64_t DoxalGraph::estimated_memory_bytes() const {
  std::uint64_t total = 0;
  node_properties_.for_each([&](const std::string& id, const PropBuf& b) {
    total += id.size() + (b ? b->size() : 0) + 64;
  });
  edge_properties_.for_each([&](const EdgeKey& k, const EdgePropList& list) {
    for (const auto& b : list) total += k.source.size() + k.target.size() + 48 + (b ? b->size() : 0);
  });
  {
    std::shared_lock lk(semantic_store_lock_);
    total += 4 * std::uint64_t(semantic_store_.data.size());
  }
  return total;
}

std::uint64_t DoxalGraph::remove_nodes_batch(const std::vector<std::string>& ids) {
  std::uint64_t count = 0;
  {
    auto w = lock_write();
    for (const auto& id : ids) {
      if (!node_properties_.contains(id)) continue;
      remove_node_locked(w.ctx, id);
      ++count;
    }
  }
  if (count) mark_graph_changed(*this);
  return count;
}

// ---------------------------------------------------------------- claims

std::optional<std::pair<std::string, Value>> DoxalGraph::claim_next(std::string_view label, const Object& updates) {
  std::optional<std::pair<std::int64_t, std::string>> choice;
  for (auto& [id, bytes] : nodes_with_label(label, 0)) {
    auto m = decode_map(bytes);
    if (!m) continue;
    auto st = text_field(*m, "status");
    if (!st || *st != "pending") continue;
    std::int64_t seq = i64_field(*m, "seq").value_or(kMaxSeq);
    if (!choice || std::pair<std::int64_t, std::string_view>(seq, id) <
                       std::pair<std::int64_t, std::string_view>(choice->first, choice->second))
      choice.emplace(seq, std::move(id));
  }
  if (!choice) return std::nullopt;
  bool ok;
  {
    auto w = lock_write();
    ok = cas_node_fields_locked(w.ctx, choice->second, Object{{"status", Value("pending")}}, updates);
  }
  if (!ok) return std::nullopt;
  auto buf = node_properties_.get(choice->second);
  if (!buf || !*buf) return std::nullopt;
  auto v = decode_value(view_of(**buf));
  if (!v) return std::nullopt;
  return std::make_pair(std::move(choice->second), std::move(*v));
}

bool DoxalGraph::cas_node_fields_where(std::string_view id, const ov::types::PropertyFilter& filter,
                                       const Object& conditions, const Object& updates) {
  auto w = lock_write();
  auto m = node_properties_with_id(node_properties_, id);
  if (!m) return false;
  if (!ov::types::property_filter_matches(filter, *m)) return false;
  return cas_node_fields_locked(w.ctx, id, conditions, updates);
}

}  // namespace ov::core
