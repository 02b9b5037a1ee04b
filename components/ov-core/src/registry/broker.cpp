#include "ov/core/registry/broker.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "ov/codec/engine.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"

namespace ov::core::registry {

namespace {

constexpr const char* kLogTarget = "ov_core::broker";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kConsumePasses = 64;
constexpr const char* kDeadLetteringStatus = "dead-lettering";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

Value text(std::string_view s) { return Value(std::string(s)); }

void put_node(DoxalGraph& g, std::string id, const Object& m) {
  (void)g.add_node(std::move(id), encode_property_map(m));
  mark_graph_changed(g);
}

void drop_node(DoxalGraph& g, std::string_view id) {
  g.remove_node(id);
  mark_graph_changed(g);
}

// Compare-and-set under the topology write lock, then one change signal.
bool cas(DoxalGraph& g, std::string_view id, const Object& conditions, const Object& updates) {
  bool ok;
  {
    auto w = g.lock_write();
    ok = cas_node_fields_locked(w.ctx, id, conditions, updates);
  }
  if (ok) mark_graph_changed(g);
  return ok;
}

std::optional<Object> map_in_ctx(GraphWriteCtx& ctx, std::string_view id) {
  return node_properties_map(ctx.node_properties, id);
}

std::string label_of_queue(std::string_view queue) { return "qmsg:" + std::string(queue); }

// True when `m` is a message of `queue`.
bool is_message_of(const Object& m, std::string_view queue) {
  auto t = read_text(m, "type");
  return t && *t == label_of_queue(queue);
}

Value tag_value(const Object& m) {
  auto t = read_signed(m, "delivery_tag");
  return t ? Value::i64(*t) : Value();
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ records

std::optional<Object> read_property_map(const DoxalGraph& g, std::string_view id) {
  auto b = g.get_node_properties(id);
  if (!b) return std::nullopt;
  return decode_map(*b);
}

Bytes encode_property_map(const Object& m) {
  auto r = encode_value(Value(m));
  return r ? std::move(*r) : Bytes{};
}

std::string encode_hex_payload(std::string_view bytes) { return ov::util::to_hex(bytes); }
std::optional<std::string> decode_hex_payload(std::string_view text) { return ov::util::from_hex(text); }

std::optional<std::string> read_text(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

std::optional<std::int64_t> read_signed(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->second.is_int()) return it->second.as_int();
  if (it->second.is_uint() && it->second.as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(it->second.as_uint());
  return std::nullopt;
}

std::optional<std::uint64_t> read_unsigned(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

std::string exchange_key(std::string_view e) { return "broker:ex:" + std::string(e); }
std::string binding_key(std::string_view e, std::string_view q, std::string_view rk) {
  std::string k = "broker:bind:";
  k.append(e).push_back('\x01');
  k.append(q).push_back('\x01');
  k.append(rk);
  return k;
}
std::string queue_seq_key(std::string_view q) { return "broker:seq:" + std::string(q); }
std::string queue_policy_key(std::string_view q) { return "broker:qpolicy:" + std::string(q); }
std::string message_key(std::string_view q, std::int64_t seq) {
  return "broker:msg:" + std::string(q) + ":" + std::to_string(seq);
}
std::string delivery_tag_key(std::int64_t tag) { return "broker:dtag:" + std::to_string(tag); }
std::string stream_key(std::string_view s) { return "broker:stream:" + std::string(s); }
std::string stream_offset_key(std::string_view s) { return "broker:soff:" + std::string(s); }
std::string stream_message_key(std::string_view s, std::int64_t off) {
  return "broker:smsg:" + std::string(s) + ":" + std::to_string(off);
}
std::string stream_commit_key(std::string_view s, std::string_view gname) {
  std::string k = "broker:scommit:";
  k.append(s).push_back('\x01');
  k.append(gname);
  return k;
}

std::string_view exchange_kind_text(ExchangeKind k) {
  switch (k) {
    case ExchangeKind::Direct: return "direct";
    case ExchangeKind::Topic: return "topic";
    case ExchangeKind::Fanout: return "fanout";
  }
  return "direct";
}

namespace {
// Unicode white space at a UTF-8 boundary: returns its byte length, or 0.
std::size_t ws_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = s.substr(i);
  static const char* kWide[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* w : kWide)
    if (rest.starts_with(w)) return std::string_view(w).size();
  return 0;
}
bool ws_before(std::string_view s, std::size_t end, std::size_t& len) {
  for (std::size_t l = 1; l <= 3 && l <= end; ++l)
    if (ws_at(s, end - l) == l) {
      len = l;
      return true;
    }
  return false;
}
}  // namespace

std::optional<ExchangeKind> parse_exchange_kind(std::string_view text) {
  std::size_t b = 0, e = text.size(), l = 0;
  while (b < e && (l = ws_at(text, b)) > 0) b += l;
  while (e > b && ws_before(text, e, l)) e -= l;
  std::string t(text.substr(b, e - b));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (t == "direct") return ExchangeKind::Direct;
  if (t == "topic") return ExchangeKind::Topic;
  if (t == "fanout") return ExchangeKind::Fanout;
  return std::nullopt;
}

void ensure_queue_seq(DoxalGraph& g, std::string_view queue) {
  std::string id = queue_seq_key(queue);
  bool wrote = false;
  {
    // Check and create under one lock, so a concurrent first enqueue is
    // never reset.
    auto w = g.lock_write();
    if (!w.ctx.node_properties.contains(id)) {
      Object m{{"type", text("BrokerQueueSeq")}, {"queue", text(queue)}, {"next_seq", Value::i64(0)}};
      (void)add_node_locked(w.ctx, id, make_buf(encode_property_map(m)));
      wrote = true;
    }
  }
  if (wrote) mark_graph_changed(g);
}

std::optional<ExchangeKind> read_exchange_kind(const DoxalGraph& g, std::string_view exchange) {
  auto m = read_property_map(g, exchange_key(exchange));
  if (!m) return std::nullopt;
  auto k = read_text(*m, "kind");
  if (!k) return std::nullopt;
  return parse_exchange_kind(*k);
}

BrokerQueuePolicy read_queue_policy(const DoxalGraph& g, std::string_view queue) {
  BrokerQueuePolicy p;
  auto m = read_property_map(g, queue_policy_key(queue));
  if (!m) return p;
  bool bad = false;
  auto get = [&](const char* k) -> const Value* {
    auto it = m->find(k);
    if (it == m->end() || it->second.is_null()) return nullptr;
    return &it->second;
  };
  if (auto v = get("dl_exchange")) {
    if (v->is_string()) p.dl_exchange = v->as_string(); else bad = true;
  }
  if (auto v = get("dl_routing_key")) {
    if (v->is_string()) p.dl_routing_key = v->as_string(); else bad = true;
  }
  if (auto v = get("max_delivery_count")) {
    if (v->is_uint() && v->as_uint() <= 0xffffffffu) p.max_delivery_count = std::uint32_t(v->as_uint());
    else bad = true;
  }
  if (auto v = get("message_ttl_ms")) {
    if (v->is_uint()) p.message_ttl_ms = v->as_uint(); else bad = true;
  }
  if (auto v = get("queue_expiry_ms")) {
    if (v->is_uint()) p.queue_expiry_ms = v->as_uint(); else bad = true;
  }
  if (auto v = get("max_priority")) {
    if (v->is_uint() && v->as_uint() <= 255) p.max_priority = std::uint8_t(v->as_uint()); else bad = true;
  }
  return bad ? BrokerQueuePolicy{} : p;
}

std::optional<std::pair<std::string, std::string>> read_delivery_tag(const DoxalGraph& g, std::int64_t tag) {
  auto m = read_property_map(g, delivery_tag_key(tag));
  if (!m) return std::nullopt;
  return std::make_pair(read_text(*m, "node_id").value_or(""), read_text(*m, "queue").value_or(""));
}

// ------------------------------------------------------------ atomic steps

std::int64_t bump_node_counter(DoxalGraph& g, std::string_view id, std::string_view node_type) {
  std::int64_t next;
  {
    auto w = g.lock_write();
    std::int64_t last = 0;
    if (auto m = map_in_ctx(w.ctx, id)) last = read_signed(*m, "last_tag").value_or(0);
    next = last + 1;
    Object m{{"type", text(node_type)}, {"last_tag", Value::i64(next)}};
    (void)add_node_locked(w.ctx, std::string(id), make_buf(encode_property_map(m)));
  }
  mark_graph_changed(g);
  return next;
}

std::uint64_t broker_enqueue_message(DoxalGraph& g, const std::vector<std::string>& queues,
                                     std::string_view exchange, std::string_view routing_key,
                                     std::string_view payload_hex, const Object& extra) {
  std::uint64_t count = 0;
  {
    auto w = g.lock_write();
    for (const auto& q : queues) {
      std::int64_t seq = 0;
      if (auto m = map_in_ctx(w.ctx, queue_seq_key(q))) seq = read_signed(*m, "next_seq").value_or(0);
      Object msg{{"type", text(label_of_queue(q))}, {"status", text("pending")}, {"seq", Value::i64(seq)},
                 {"exchange", text(exchange)}, {"routing_key", text(routing_key)}, {"payload", text(payload_hex)}};
      for (const auto& [k, v] : extra) msg.insert_or_assign(k, v);
      auto bytes = encode_value(Value(msg));
      if (!bytes) continue;
      Object seqm{{"type", text("BrokerQueueSeq")}, {"queue", text(q)}, {"next_seq", Value::i64(seq + 1)}};
      // A queue name the graph refuses as an id gets no message and is not counted.
      if (!add_node_locked(w.ctx, queue_seq_key(q), make_buf(encode_property_map(seqm)))) continue;
      if (add_node_locked(w.ctx, message_key(q, seq), make_buf(std::move(*bytes)))) ++count;
    }
  }
  if (count > 0) mark_graph_changed(g);
  return count;
}

std::int64_t stream_append(DoxalGraph& g, std::string_view stream, std::string_view payload_hex, std::uint64_t ts) {
  std::int64_t off = 0;
  {
    auto w = g.lock_write();
    if (auto m = map_in_ctx(w.ctx, stream_offset_key(stream))) off = read_signed(*m, "next_offset").value_or(0);
    Object om{{"type", text("BrokerStreamOffset")}, {"stream", text(stream)}, {"next_offset", Value::i64(off + 1)}};
    (void)add_node_locked(w.ctx, stream_offset_key(stream), make_buf(encode_property_map(om)));
    Object mm{{"type", text("smsg:" + std::string(stream))}, {"offset", Value::i64(off)},
              {"payload", text(payload_hex)}, {"ts", Value::u64(ts)}};
    (void)add_node_locked(w.ctx, stream_message_key(stream, off), make_buf(encode_property_map(mm)));
  }
  mark_graph_changed(g);
  return off;
}

bool accept_producer_seq(DoxalGraph& g, std::string_view producer_node_id, std::int64_t seq) {
  {
    auto w = g.lock_write();
    std::int64_t last = -1;
    if (auto m = map_in_ctx(w.ctx, producer_node_id)) last = read_signed(*m, "last_seq").value_or(-1);
    if (seq <= last) return false;
    Object m{{"type", text("BrokerProducerSeq")}, {"last_seq", Value::i64(seq)}};
    (void)add_node_locked(w.ctx, std::string(producer_node_id), make_buf(encode_property_map(m)));
  }
  mark_graph_changed(g);
  return true;
}

std::uint64_t remove_nodes(DoxalGraph& g, const std::vector<std::string>& ids) {
  std::uint64_t n = 0;
  {
    auto w = g.lock_write();
    for (const auto& id : ids)
      if (remove_node_locked(w.ctx, id)) ++n;
  }
  if (n > 0) mark_graph_changed(g);
  return n;
}

// ------------------------------------------------------------ exchanges

ov::Status broker_declare_exchange(DoxalGraph& g, std::string_view exchange, ExchangeKind kind) {
  auto cur = read_exchange_kind(g, exchange);
  if (!cur) {
    put_node(g, exchange_key(exchange),
             Object{{"type", text("BrokerExchange")}, {"name", text(exchange)}, {"kind", text(exchange_kind_text(kind))}});
    return {};
  }
  if (*cur == kind) return {};
  return ov::Error(fmt::format("exchange '{}' already declared as '{}', cannot redeclare as '{}'", exchange,
                               exchange_kind_text(*cur), exchange_kind_text(kind)));
}

ov::Status broker_declare_exchange_text(DoxalGraph& g, std::string_view exchange, std::string_view kind) {
  auto k = parse_exchange_kind(kind);
  if (!k) return ov::Error(fmt::format("unknown exchange kind '{}' (want direct/topic/fanout)", kind));
  return broker_declare_exchange(g, exchange, *k);
}

bool broker_delete_exchange(DoxalGraph& g, std::string_view exchange) {
  bool existed = g.has_node(exchange_key(exchange));
  for (const auto& b : bindings_of_exchange(g, exchange)) drop_node(g, binding_key(b.exchange, b.queue, b.routing_key));
  if (existed) drop_node(g, exchange_key(exchange));
  return existed;
}

void broker_bind_queue(DoxalGraph& g, std::string_view exchange, std::string_view queue, std::string_view rk) {
  ensure_queue_seq(g, queue);
  put_node(g, binding_key(exchange, queue, rk),
           Object{{"type", text("BrokerBinding")}, {"exchange", text(exchange)}, {"queue", text(queue)},
                  {"routing_key", text(rk)}});
}

bool broker_unbind_queue(DoxalGraph& g, std::string_view exchange, std::string_view queue, std::string_view rk) {
  std::string id = binding_key(exchange, queue, rk);
  if (!g.has_node(id)) return false;
  drop_node(g, id);
  return true;
}

std::vector<BindingRecord> bindings_of_exchange(const DoxalGraph& g, std::string_view exchange) {
  std::vector<BindingRecord> out;
  for (const auto& [id, bytes] : g.nodes_with_label("BrokerBinding", 0)) {
    auto m = decode_map(bytes);
    if (!m) continue;
    auto e = read_text(*m, "exchange");
    auto q = read_text(*m, "queue");
    auto rk = read_text(*m, "routing_key");
    if (!e || *e != exchange || !q || !rk) continue;
    out.push_back({*e, *q, *rk});
  }
  return out;
}

bool topic_matches(std::string_view pattern, std::string_view routing_key) {
  auto p = split_words(pattern);
  auto k = split_words(routing_key);
  const std::size_t n = k.size();
  // next[j]: the pattern suffix after the current word matches key words j..
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // empty pattern matches only the empty key suffix
  for (std::size_t i = p.size(); i-- > 0;) {
    const std::string& w = p[i];
    if (w == "#") {
      // cur[j] = OR over t >= j of next[t]
      char acc = 0;
      for (std::size_t j = n + 1; j-- > 0;) {
        acc = acc || next[j];
        cur[j] = acc;
      }
    } else {
      for (std::size_t j = 0; j <= n; ++j)
        cur[j] = j < n && (w == "*" || w == k[j]) ? next[j + 1] : 0;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

std::vector<std::string> route_bindings(ExchangeKind kind, const std::vector<BindingRecord>& bindings,
                                        std::string_view routing_key) {
  std::vector<std::string> out;
  for (const auto& b : bindings) {
    bool match = kind == ExchangeKind::Fanout || (kind == ExchangeKind::Direct && b.routing_key == routing_key) ||
                 (kind == ExchangeKind::Topic && topic_matches(b.routing_key, routing_key));
    if (match && std::find(out.begin(), out.end(), b.queue) == out.end()) out.push_back(b.queue);
  }
  return out;
}

std::uint64_t broker_publish(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                             std::string_view payload) {
  auto kind = read_exchange_kind(g, exchange);
  if (!kind) return 0;
  auto queues = route_bindings(*kind, bindings_of_exchange(g, exchange), routing_key);
  if (queues.empty()) return 0;
  return broker_enqueue_message(g, queues, exchange, routing_key, encode_hex_payload(payload), Object{});
}

std::uint64_t broker_publish_with_headers(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                          std::string_view payload, std::int64_t priority,
                                          std::optional<std::uint64_t> deliver_at, std::optional<std::uint64_t> ttl_ms,
                                          std::optional<std::uint64_t> now_ms, const Object& extra) {
  auto kind = read_exchange_kind(g, exchange);
  if (!kind) return 0;
  auto queues = route_bindings(*kind, bindings_of_exchange(g, exchange), routing_key);
  if (queues.empty()) return 0;
  std::string hex = encode_hex_payload(payload);
  std::uint64_t total = 0;
  for (const auto& q : queues) {
    auto policy = read_queue_policy(g, q);
    Object ex = extra;
    if (priority != 0) ex.insert_or_assign("priority", Value::i64(priority));
    if (deliver_at) ex.insert_or_assign("deliver_at", Value::u64(*deliver_at));
    if (now_ms && (ttl_ms || policy.message_ttl_ms))
      ex.insert_or_assign("expires_at", Value::u64(sat_add(*now_ms, ttl_ms ? *ttl_ms : *policy.message_ttl_ms)));
    total += broker_enqueue_message(g, {q}, exchange, routing_key, hex, ex);
  }
  return total;
}

namespace {
std::optional<std::uint64_t> deliver_time(std::optional<std::uint64_t> delay, std::optional<std::uint64_t> now) {
  if (delay && now) return sat_add(*now, *delay);
  return std::nullopt;
}
}  // namespace

std::uint64_t broker_publish_ex(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                std::string_view payload, std::int64_t priority, std::optional<std::uint64_t> delay_ms,
                                std::optional<std::uint64_t> ttl_ms, std::optional<std::uint64_t> now_ms) {
  return broker_publish_with_headers(g, exchange, routing_key, payload, priority, deliver_time(delay_ms, now_ms),
                                     ttl_ms, now_ms, Object{});
}

// ------------------------------------------------------------ confirms

Bytes encode_confirmed_publish(const ConfirmedPublish& c) { return ov::codec::to_msgpack(c); }

Bytes encode_idempotent_publish(const IdempotentPublish& c) { return ov::codec::to_msgpack(c); }

ConfirmedPublish broker_publish_confirmed(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                          std::string_view payload, std::int64_t priority,
                                          std::optional<std::uint64_t> delay_ms, std::optional<std::uint64_t> ttl_ms,
                                          std::optional<std::uint64_t> now_ms) {
  ConfirmedPublish r;
  r.delivery_tag = bump_node_counter(g, "broker:confirm_seq", "BrokerCounter");
  if (!read_exchange_kind(g, exchange)) return r;
  broker_publish_with_headers(g, exchange, routing_key, payload, priority, deliver_time(delay_ms, now_ms), ttl_ms,
                              now_ms, Object{});
  r.confirmed = true;
  return r;
}

IdempotentPublish broker_publish_idempotent(DoxalGraph& g, std::string_view exchange, std::string_view routing_key,
                                            std::string_view payload, const std::optional<std::string>& producer_id,
                                            std::int64_t seq, std::int64_t priority,
                                            std::optional<std::uint64_t> delay_ms, std::optional<std::uint64_t> ttl_ms,
                                            std::optional<std::uint64_t> now_ms) {
  IdempotentPublish r;
  if (!read_exchange_kind(g, exchange)) return r;
  auto publish = [&] {
    return broker_publish_with_headers(g, exchange, routing_key, payload, priority, deliver_time(delay_ms, now_ms),
                                       ttl_ms, now_ms, Object{});
  };
  if (producer_id && !producer_id->empty()) {
    if (!accept_producer_seq(g, "broker:producer:" + *producer_id, seq)) {
      r.confirmed = true;
      r.duplicate = true;
      return r;
    }
  }
  r.confirmed = true;
  r.delivered = publish();
  return r;
}

// ------------------------------------------------------------ queues

void broker_declare_queue(DoxalGraph& g, std::string_view queue, const BrokerQueuePolicy& p) {
  ensure_queue_seq(g, queue);
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  auto opt_u = [](auto v) { return v ? Value::u64(std::uint64_t(*v)) : Value(); };
  put_node(g, queue_policy_key(queue),
           Object{{"type", text("BrokerQueuePolicy")},
                  {"queue", text(queue)},
                  {"dl_exchange", opt_text(p.dl_exchange)},
                  {"dl_routing_key", opt_text(p.dl_routing_key)},
                  {"max_delivery_count", opt_u(p.max_delivery_count)},
                  {"message_ttl_ms", opt_u(p.message_ttl_ms)},
                  {"queue_expiry_ms", opt_u(p.queue_expiry_ms)},
                  {"max_priority", opt_u(p.max_priority)}});
}

namespace {

// Takes a message out of circulation before dead-lettering it: only when it
// still has the status (and delivery tag) it was seen with.
bool claim_for_dead_letter(DoxalGraph& g, std::string_view id, const Object& seen) {
  Object cond{{"status", seen.count("status") ? seen.at("status") : Value()}, {"delivery_tag", tag_value(seen)}};
  if (auto it = seen.find("lease_until"); it != seen.end()) cond.emplace("lease_until", it->second);
  return cas(g, id, cond, Object{{"status", text(kDeadLetteringStatus)}});
}

}  // namespace

std::optional<std::pair<std::string, Object>> broker_consume(DoxalGraph& g, std::string_view queue,
                                                             std::string_view group, std::string_view consumer,
                                                             std::uint64_t now_ms, std::uint64_t lease_ms,
                                                             std::uint32_t prefetch) {
  const std::string label = label_of_queue(queue);
  const std::uint64_t new_lease = sat_add(now_ms, lease_ms);
  struct Best {
    std::int64_t priority;
    std::int64_t seq;
    std::string id;
    std::int64_t delivery_count;
    std::string status;
    Value lease;
  };
  for (int pass = 0; pass < kConsumePasses; ++pass) {
    std::uint64_t held = 0;
    std::vector<std::pair<std::string, Object>> expired;
    std::optional<Best> best;
    for (auto& [id, bytes] : g.nodes_with_label(label, 0)) {
      auto m = decode_map(bytes);
      if (!m) continue;
      auto status = read_text(*m, "status");
      if (!status || (*status != "pending" && *status != "claimed")) continue;
      if (*status == "claimed") {
        auto lease = read_unsigned(*m, "lease_until");
        if (!lease || now_ms < *lease) {
          if (read_text(*m, "owner_consumer").value_or("") == consumer) ++held;
          continue;
        }
      }
      if (auto ea = read_unsigned(*m, "expires_at"); ea && now_ms >= *ea) {
        expired.emplace_back(id, std::move(*m));
        continue;
      }
      if (auto da = read_unsigned(*m, "deliver_at"); da && now_ms < *da) continue;
      Best c{read_signed(*m, "priority").value_or(0),
             read_signed(*m, "seq").value_or(std::numeric_limits<std::int64_t>::max()), id,
             read_signed(*m, "delivery_count").value_or(0), *status,
             m->count("lease_until") ? m->at("lease_until") : Value()};
      bool better = !best || c.priority > best->priority ||
                    (c.priority == best->priority &&
                     (c.seq < best->seq || (c.seq == best->seq && c.id < best->id)));
      if (better) best = std::move(c);
    }
    if (!expired.empty()) {
      std::sort(expired.begin(), expired.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [id, seen] : expired)
        if (claim_for_dead_letter(g, id, seen)) broker_dead_letter(g, queue, id, seen, "expired", now_ms);
      continue;
    }
    if (prefetch > 0 && held >= prefetch) return std::nullopt;
    if (!best) return std::nullopt;
    Object cond{{"status", text(best->status)}};
    if (best->status == "claimed") cond.emplace("lease_until", best->lease);
    Object upd{{"status", text("claimed")},
               {"owner_group", text(group)},
               {"owner_consumer", text(consumer)},
               {"delivery_count", Value::i64(best->delivery_count + 1)},
               {"claimed_at", Value::u64(now_ms)},
               {"lease_until", lease_ms == 0 ? Value() : Value::u64(new_lease)}};
    if (!cas(g, best->id, cond, upd)) continue;
    std::int64_t tag = bump_node_counter(g, "broker:dtag_seq", "BrokerCounter");
    cas(g, best->id, Object{}, Object{{"delivery_tag", Value::i64(tag)}});
    put_node(g, delivery_tag_key(tag),
             Object{{"type", text("BrokerDeliveryTag")}, {"node_id", text(best->id)}, {"queue", text(queue)}});
    auto m = read_property_map(g, best->id);
    if (!m) return std::nullopt;
    return std::make_pair(best->id, std::move(*m));
  }
  return std::nullopt;
}

bool broker_ack(DoxalGraph& g, std::string_view queue, std::string_view node_id) {
  std::optional<std::int64_t> tag;
  {
    auto w = g.lock_write();
    auto m = map_in_ctx(w.ctx, node_id);
    if (!m || !is_message_of(*m, queue)) return false;
    tag = read_signed(*m, "delivery_tag");
    if (tag) remove_node_locked(w.ctx, delivery_tag_key(*tag));
    remove_node_locked(w.ctx, node_id);
  }
  mark_graph_changed(g);
  return true;
}

bool broker_ack_tag(DoxalGraph& g, std::int64_t delivery_tag) {
  auto rec = read_delivery_tag(g, delivery_tag);
  if (!rec) return false;
  bool removed = false;
  {
    auto w = g.lock_write();
    remove_node_locked(w.ctx, delivery_tag_key(delivery_tag));
    auto m = map_in_ctx(w.ctx, rec->first);
    // A message redelivered since (another tag) belongs to its new holder.
    if (m && is_message_of(*m, rec->second) && read_signed(*m, "delivery_tag") == delivery_tag)
      removed = remove_node_locked(w.ctx, rec->first);
  }
  mark_graph_changed(g);
  return removed;
}

namespace {

std::string reject_seen(DoxalGraph& g, std::string_view queue, std::string_view node_id, const Object& m,
                        bool requeue, std::uint64_t now_ms) {
  std::int64_t count = read_signed(m, "delivery_count").value_or(0);
  auto policy = read_queue_policy(g, queue);
  bool do_requeue = requeue && (!policy.max_delivery_count || count < std::int64_t(*policy.max_delivery_count));
  auto tag = read_signed(m, "delivery_tag");
  Object cond{{"status", m.count("status") ? m.at("status") : Value()}, {"delivery_tag", tag_value(m)}};
  if (do_requeue) {
    Object upd{{"status", text("pending")}, {"lease_until", Value()}, {"owner_consumer", Value()},
               {"owner_group", Value()}, {"delivery_tag", Value()}};
    // Conditional on what was seen, so a message claimed again meanwhile
    // stays with its new holder.
    if (!cas(g, node_id, cond, upd)) return "absent";
    if (tag) drop_node(g, delivery_tag_key(*tag));
    return "requeued";
  }
  if (!cas(g, node_id, cond, Object{{"status", text(kDeadLetteringStatus)}})) return "absent";
  if (tag) drop_node(g, delivery_tag_key(*tag));
  std::string reason = requeue ? "max-delivery-exceeded" : "rejected";
  return broker_dead_letter(g, queue, node_id, m, reason, now_ms) ? "dead-lettered" : "kept";
}

}  // namespace

std::string broker_reject(DoxalGraph& g, std::string_view queue, std::string_view node_id, bool requeue,
                          std::uint64_t now_ms) {
  auto m = read_property_map(g, node_id);
  if (!m || !is_message_of(*m, queue)) return "absent";
  auto st = read_text(*m, "status");
  if (!st || (*st != "pending" && *st != "claimed")) return "absent";
  return reject_seen(g, queue, node_id, *m, requeue, now_ms);
}

std::string broker_nack_tag(DoxalGraph& g, std::int64_t delivery_tag, bool requeue, std::uint64_t now_ms) {
  auto rec = read_delivery_tag(g, delivery_tag);
  if (!rec) return "absent";
  drop_node(g, delivery_tag_key(delivery_tag));
  auto m = read_property_map(g, rec->first);
  if (!m || !is_message_of(*m, rec->second) || read_signed(*m, "delivery_tag") != delivery_tag) return "absent";
  return reject_seen(g, rec->second, rec->first, *m, requeue, now_ms);
}

// ------------------------------------------------------------ dead-lettering

bool broker_dead_letter(DoxalGraph& g, std::string_view queue, std::string_view node_id, const Object& msg,
                        std::string_view reason, std::uint64_t now_ms) {
  auto policy = read_queue_policy(g, queue);
  std::uint64_t delivered = 0;
  if (policy.dl_exchange) {
    std::string exchange = read_text(msg, "exchange").value_or("");
    std::string rk = read_text(msg, "routing_key").value_or("");
    std::int64_t priority = read_signed(msg, "priority").value_or(0);
    std::string payload = decode_hex_payload(read_text(msg, "payload").value_or("")).value_or("");
    Array deaths;
    if (auto it = msg.find("x-death"); it != msg.end() && it->second.is_array()) deaths = it->second.as_array();
    std::int64_t count = read_signed(msg, "delivery_count").value_or(0);
    std::string dl_rk = policy.dl_routing_key ? *policy.dl_routing_key : rk;
    Object death{{"count", Value::i64(count)}, {"exchange", text(exchange)}, {"queue", text(queue)},
                 {"reason", text(reason)}, {"routing-keys", Value(Array{text(rk)})}, {"time", Value::u64(now_ms)}};
    deaths.insert(deaths.begin(), Value(std::move(death)));
    Object extra{{"x-death", Value(std::move(deaths))}, {"x-first-death-queue", text(queue)},
                 {"x-first-death-reason", text(reason)}};
    delivered = broker_publish_with_headers(g, *policy.dl_exchange, dl_rk, payload, priority, std::nullopt,
                                            std::nullopt, now_ms, extra);
  }
  if (delivered > 0) {
    drop_node(g, node_id);
    return true;
  }
  // Nowhere to put a copy: keep the message out of circulation rather than
  // destroy it.
  cas(g, node_id, Object{},
      Object{{"status", text(kUnroutableStatus)}, {"dead_letter_reason", text(reason)},
             {"dead_lettered_at", Value::u64(now_ms)}});
  ov::log::warn(kLogTarget, "message '{}' of queue '{}' could not be dead-lettered ({}); kept as unroutable", node_id,
                queue, policy.dl_exchange ? "dead-letter exchange routed nowhere" : "no dead-letter exchange");
  return false;
}

std::uint64_t broker_sweep_expired(DoxalGraph& g, std::uint64_t now_ms) {
  std::set<std::string> queues;
  for (const auto& [id, bytes] : g.nodes_with_label("BrokerQueueSeq", 0))
    if (auto m = decode_map(bytes))
      if (auto q = read_text(*m, "queue")) queues.insert(*q);
  std::uint64_t count = 0;
  for (const auto& q : queues) {
    auto msgs = g.nodes_with_label(label_of_queue(q), 0);
    std::sort(msgs.begin(), msgs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, bytes] : msgs) {
      auto m = decode_map(bytes);
      if (!m) continue;
      auto status = read_text(*m, "status");
      if (!status || (*status != "pending" && *status != "claimed")) continue;
      auto lease = read_unsigned(*m, "lease_until");
      bool lapsed = *status == "claimed" && (!lease || now_ms >= *lease);
      auto ea = read_unsigned(*m, "expires_at");
      if (ea && now_ms >= *ea && (*status == "pending" || lapsed)) {
        if (claim_for_dead_letter(g, id, *m)) {
          broker_dead_letter(g, q, id, *m, "expired", now_ms);
          ++count;
        }
        continue;
      }
      if (lapsed) {
        Object cond{{"status", text("claimed")}, {"lease_until", lease ? Value::u64(*lease) : Value()}};
        if (cas(g, id, cond, Object{{"status", text("pending")}, {"lease_until", Value()}, {"owner_consumer", Value()}}))
          ++count;
      }
    }
  }
  return count;
}

// ------------------------------------------------------------ streams

namespace {
void ensure_stream_offset(DoxalGraph& g, std::string_view stream) {
  std::string id = stream_offset_key(stream);
  bool wrote = false;
  {
    auto w = g.lock_write();
    if (!w.ctx.node_properties.contains(id)) {
      Object m{{"type", text("BrokerStreamOffset")}, {"stream", text(stream)}, {"next_offset", Value::i64(0)}};
      (void)add_node_locked(w.ctx, id, make_buf(encode_property_map(m)));
      wrote = true;
    }
  }
  if (wrote) mark_graph_changed(g);
}

struct StreamLimits {
  std::optional<std::uint64_t> max_messages, max_age_ms;
};

std::optional<StreamLimits> read_stream_limits(const DoxalGraph& g, std::string_view stream) {
  auto m = read_property_map(g, stream_key(stream));
  if (!m) return std::nullopt;
  StreamLimits l;
  for (auto [key, slot] : {std::pair{"max_messages", &l.max_messages}, std::pair{"max_age_ms", &l.max_age_ms}}) {
    auto it = m->find(key);
    if (it == m->end() || it->second.is_null()) continue;
    if (!it->second.is_uint()) return std::nullopt;
    *slot = it->second.as_uint();
  }
  return l;
}
}  // namespace

std::int64_t read_stream_next_offset(const DoxalGraph& g, std::string_view stream) {
  auto m = read_property_map(g, stream_offset_key(stream));
  return m ? read_signed(*m, "next_offset").value_or(0) : 0;
}

void broker_stream_declare(DoxalGraph& g, std::string_view stream, std::optional<std::uint64_t> max_messages,
                           std::optional<std::uint64_t> max_age_ms) {
  ensure_stream_offset(g, stream);
  put_node(g, stream_key(stream),
           Object{{"type", text("BrokerStream")}, {"stream", text(stream)},
                  {"max_messages", max_messages ? Value::u64(*max_messages) : Value()},
                  {"max_age_ms", max_age_ms ? Value::u64(*max_age_ms) : Value()}});
}

std::int64_t broker_stream_publish(DoxalGraph& g, std::string_view stream, std::string_view payload,
                                   std::uint64_t now_ms) {
  ensure_stream_offset(g, stream);
  return stream_append(g, stream, encode_hex_payload(payload), now_ms);
}

std::vector<std::pair<std::int64_t, std::string>> broker_stream_read(const DoxalGraph& g, std::string_view stream,
                                                                     std::int64_t from_offset, std::uint64_t max) {
  std::int64_t start = from_offset < 0 ? read_stream_next_offset(g, stream) : from_offset;
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& [id, bytes] : g.nodes_with_label("smsg:" + std::string(stream), 0)) {
    auto m = decode_map(bytes);
    if (!m) continue;
    auto off = read_signed(*m, "offset");
    if (!off || *off < start) continue;
    auto payload = decode_hex_payload(read_text(*m, "payload").value_or(""));
    if (!payload) continue;
    out.emplace_back(*off, std::move(*payload));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (max > 0 && max < out.size()) out.resize(max);
  return out;
}

std::uint64_t broker_stream_trim(DoxalGraph& g, std::string_view stream, std::uint64_t now_ms) {
  auto limits = read_stream_limits(g, stream);
  if (!limits || (!limits->max_messages && !limits->max_age_ms)) return 0;
  struct Entry {
    std::int64_t offset;
    std::uint64_t ts;
    std::string id;
  };
  std::vector<Entry> entries;
  for (const auto& [id, bytes] : g.nodes_with_label("smsg:" + std::string(stream), 0)) {
    auto m = decode_map(bytes);
    if (!m) continue;
    auto off = read_signed(*m, "offset");
    if (!off) continue;
    entries.push_back({*off, read_unsigned(*m, "ts").value_or(0), id});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::set<std::string> victims;
  if (limits->max_messages && *limits->max_messages < entries.size())
    for (std::size_t i = 0; i < entries.size() - *limits->max_messages; ++i) victims.insert(entries[i].id);
  if (limits->max_age_ms)
    for (const auto& e : entries) {
      std::uint64_t age = e.ts > now_ms ? 0 : now_ms - e.ts;
      if (age > *limits->max_age_ms) victims.insert(e.id);
    }
  if (victims.empty()) return 0;
  return remove_nodes(g, std::vector<std::string>(victims.begin(), victims.end()));
}

void broker_stream_commit_offset(DoxalGraph& g, std::string_view stream, std::string_view group, std::int64_t offset) {
  put_node(g, stream_commit_key(stream, group),
           Object{{"type", text("BrokerStreamCommit")}, {"stream", text(stream)}, {"group", text(group)},
                  {"committed_offset", Value::i64(offset)}});
}

std::optional<std::int64_t> broker_stream_committed_offset(const DoxalGraph& g, std::string_view stream,
                                                           std::string_view group) {
  auto m = read_property_map(g, stream_commit_key(stream, group));
  if (!m) return std::nullopt;
  return read_signed(*m, "committed_offset");
}

}  // namespace ov::core::registry
