#include "server/services/change_capture.hpp"
#include "ov/util/text.hpp"

#include <cstdlib>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {

using ov::method::Method;

namespace {
constexpr std::uint32_t kDefaultReadLimit = 1024;

std::uint32_t effective_limit(std::uint32_t limit) { return limit == 0 ? kDefaultReadLimit : limit; }

std::string behind_message(std::uint64_t from, std::uint64_t oldest) {
  return "CDC cursor " + std::to_string(from) + " is behind the retained window (oldest seq " +
         std::to_string(oldest) + "); re-seed";
}
}  // namespace

std::string_view cdc_kind_name(CdcKind k) {
  switch (k) {
    case CdcKind::AddNode: return "AddNode";
    case CdcKind::RemoveNode: return "RemoveNode";
    case CdcKind::UpdateNode: return "UpdateNode";
    case CdcKind::AddEdge: return "AddEdge";
    case CdcKind::RemoveEdge: return "RemoveEdge";
  }
  return "AddNode";
}

std::string_view cdc_op_word(CdcKind k) {
  switch (k) {
    case CdcKind::AddNode:
    case CdcKind::AddEdge: return "add";
    case CdcKind::RemoveNode:
    case CdcKind::RemoveEdge: return "remove";
    case CdcKind::UpdateNode: return "update";
  }
  return "add";
}

// ---- notifier

std::uint64_t CdcNotifier::arm() const {
  std::lock_guard g(mu_);
  return generation_;
}

bool CdcNotifier::wait(std::uint64_t ticket, std::optional<std::chrono::milliseconds> timeout) const {
  std::unique_lock g(mu_);
  const auto fired = [&] { return closed_ || generation_ != ticket; };
  if (!timeout) {
    cv_.wait(g, fired);
    return true;
  }
  return cv_.wait_for(g, *timeout, fired);
}

void CdcNotifier::notify() {
  {
    std::lock_guard g(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void CdcNotifier::close() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- settings

std::size_t parse_cdc_ring_capacity(const char* text) {
  if (!text) return kDefaultCdcRingCapacity;
  auto n = ov::util::parse_unsigned_decimal(text);
  if (!n || *n == 0 || *n > SIZE_MAX) return kDefaultCdcRingCapacity;
  return std::size_t(*n);
}

std::shared_ptr<ChangeCaptureHub> create_change_capture_hub() {
  const auto ring = setting_text("ORVANE_CDC_RING");
  return std::make_shared<ChangeCaptureHub>(parse_cdc_ring_capacity(ring ? ring->c_str() : nullptr));
}

// ---- property helpers

namespace {
std::optional<ov::core::Object> decode_props(const CdcBytes& b) {
  if (b.empty()) return std::nullopt;
  return ov::core::decode_map(ov::core::view_of(b));
}
}  // namespace

std::string cdc_label_of(const CdcBytes& props) {
  auto m = decode_props(props);
  if (!m) return {};
  for (const char* key : {"type", "node_type", "label"}) {
    auto it = m->find(key);
    if (it != m->end() && it->second.is_string()) return it->second.as_string();
  }
  return {};
}

double cdc_numeric_property(const CdcBytes& props, std::string_view key) {
  auto m = decode_props(props);
  if (!m) return 0;
  auto it = m->find(key);
  if (it == m->end()) return 0;
  const auto& v = it->second;
  if (v.is_uint()) return double(v.as_uint());
  if (v.is_int()) return double(v.as_int());
  if (v.is_float()) return v.as_float();
  return 0;
}

// ---- hub

ChangeCaptureHub::ChangeCaptureHub(std::size_t capacity) : capacity_(capacity == 0 ? kDefaultCdcRingCapacity : capacity) {}

std::uint64_t ChangeCaptureHub::append(std::string_view graph, CdcKind kind, std::string node_id,
                                       std::string target_id, std::optional<CdcBytes> before,
                                       std::optional<CdcBytes> after) {
  // The label needs no lock: the after image when there is one, else the before image.
  std::string label;
  if (after)
    label = cdc_label_of(*after);
  else if (before)
    label = cdc_label_of(*before);

  CdcRecord rec;
  rec.graph = std::string(graph);
  rec.kind = kind;
  rec.node_id = std::move(node_id);
  rec.target_id = std::move(target_id);
  rec.label = std::move(label);
  rec.had_before = before.has_value();
  rec.had_after = after.has_value();
  if (before) rec.before = std::move(*before);
  if (after) rec.after = std::move(*after);

  std::shared_ptr<CdcNotifier> wake;
  std::uint64_t seq = 0;
  {
    std::lock_guard r(rings_mu_);
    Ring& ring = ring_for(graph);
    seq = ring.next_seq++;
    rec.seq = seq;
    ring.records.push_back(rec);
    if (ring.records.size() > capacity_) {
      ring.records.pop_front();
      ring.oldest_seq = ring.records.front().seq;
    }

    {
      std::lock_guard q(queries_mu_);
      for (auto& [name, query] : queries_) {
        if (query.spec.graph != rec.graph || seq < query.next_seq) continue;
        if (query.spec.label.empty() || query.spec.label == rec.label) {
          if (query.spec.agg == ContinuousQuerySpec::Agg::Count) {
            if (kind == CdcKind::AddNode) query.value += 1.0;
            if (kind == CdcKind::RemoveNode) query.value -= 1.0;
          } else {
            const double b = rec.had_before ? cdc_numeric_property(rec.before, query.spec.field) : 0.0;
            const double a = rec.had_after ? cdc_numeric_property(rec.after, query.spec.field) : 0.0;
            if (kind == CdcKind::UpdateNode) query.value += a - b;
            if (kind == CdcKind::RemoveNode) query.value -= b;
            if (kind == CdcKind::AddNode) query.value += a;
          }
        }
        query.next_seq = seq + 1;
      }
    }

    std::vector<std::pair<std::string, CdcBytes>> fired;
    {
      std::lock_guard t(triggers_mu_);
      const std::string_view op = cdc_op_word(kind);
      for (auto& [name, trig] : triggers_) {
        if (trig.graph != rec.graph) continue;
        if (!trig.label.empty() && trig.label != rec.label) continue;
        if (trig.op != "any" && trig.op != op) continue;
        ++trig.fire_count;
        fired.emplace_back(name, trig.action);
      }
    }
    for (auto& [name, action] : fired) {
      FiredTrigger f;
      f.fire_seq = ring.next_fire_seq++;
      f.trigger = std::move(name);
      f.graph = rec.graph;
      f.change_seq = seq;
      f.node_id = rec.node_id;
      f.action = std::move(action);
      ring.fired.push_back(std::move(f));
      if (ring.fired.size() > capacity_) ring.fired.pop_front();
    }
    wake = ring.notifier;
  }
  wake->notify();
  return seq;
}

void ChangeCaptureHub::on_graph_cleared(std::string_view graph) {
  std::shared_ptr<CdcNotifier> wake;
  {
    std::lock_guard r(rings_mu_);
    if (auto it = rings_.find(graph); it != rings_.end()) {
      Ring& ring = it->second;
      ring.records.clear();
      ring.fired.clear();
      ring.next_seq = ring.oldest_seq = ring.next_fire_seq = 0;
      wake = ring.notifier;
    }
  }
  {
    std::lock_guard q(queries_mu_);
    for (auto& [name, query] : queries_) {
      if (query.spec.graph != graph) continue;
      query.value = 0;
      query.next_seq = 0;
    }
  }
  if (wake) wake->notify();
}

ov::Result<std::vector<CdcRecord>> ChangeCaptureHub::read(std::string_view graph, std::uint64_t from_seq,
                                                          std::uint32_t limit) const {
  const std::uint32_t n = effective_limit(limit);
  std::lock_guard r(rings_mu_);
  std::vector<CdcRecord> out;
  auto it = rings_.find(graph);
  if (it == rings_.end()) return out;
  const Ring& ring = it->second;
  if (from_seq < ring.oldest_seq) return ov::Error(behind_message(from_seq, ring.oldest_seq));
  for (const auto& rec : ring.records) {
    if (out.size() >= n) break;
    if (rec.seq >= from_seq) out.push_back(rec);
  }
  return out;
}

ov::Result<CdcBatch> ChangeCaptureHub::watch_read(std::string_view graph, std::uint64_t from_seq,
                                                  std::string_view label, std::uint32_t limit) const {
  auto records = read(graph, from_seq, limit);
  if (!records.ok()) return records.error();
  CdcBatch batch;
  for (auto& rec : records.value())
    if (label.empty() || rec.label == label) batch.events.push_back(std::move(rec));
  if (!batch.events.empty())
    batch.next_seq = batch.events.back().seq + 1;
  else
    batch.next_seq = std::max(from_seq, head_seq(graph));
  return batch;
}

std::uint64_t ChangeCaptureHub::head_seq(std::string_view graph) const {
  std::lock_guard r(rings_mu_);
  auto it = rings_.find(graph);
  return it == rings_.end() ? 0 : it->second.next_seq;
}

ChangeCaptureHub::Ring& ChangeCaptureHub::ring_for(std::string_view graph) {
  auto it = rings_.find(graph);
  if (it == rings_.end()) {
    it = rings_.emplace(std::string(graph), Ring{}).first;
    if (closed_) it->second.notifier->close();
  }
  return it->second;
}

std::shared_ptr<CdcNotifier> ChangeCaptureHub::notifier(std::string_view graph) {
  std::lock_guard r(rings_mu_);
  return ring_for(graph).notifier;
}

void ChangeCaptureHub::close() {
  std::vector<std::shared_ptr<CdcNotifier>> all;
  {
    std::lock_guard r(rings_mu_);
    closed_ = true;
    for (auto& [name, ring] : rings_) all.push_back(ring.notifier);
  }
  for (auto& n : all) n->close();
}

std::vector<FiredTrigger> ChangeCaptureHub::fired_triggers(std::string_view graph, std::uint64_t from_seq,
                                                           std::uint32_t limit) const {
  const std::uint32_t n = effective_limit(limit);
  std::lock_guard r(rings_mu_);
  std::vector<FiredTrigger> out;
  auto it = rings_.find(graph);
  if (it == rings_.end()) return out;
  for (const auto& f : it->second.fired) {
    if (out.size() >= n) break;
    if (f.fire_seq >= from_seq) out.push_back(f);
  }
  return out;
}

void ChangeCaptureHub::register_continuous_query(std::string name, ContinuousQuerySpec spec, double initial) {
  // Changes recorded before the registration are already in the initial value.
  const std::uint64_t head = head_seq(spec.graph);
  std::lock_guard q(queries_mu_);
  queries_.insert_or_assign(std::move(name), Query{std::move(spec), initial, head});
}

std::optional<ContinuousQueryState> ChangeCaptureHub::read_continuous_query(std::string_view name) const {
  std::lock_guard q(queries_mu_);
  auto it = queries_.find(name);
  if (it == queries_.end()) return std::nullopt;
  return ContinuousQueryState{it->first, it->second.value, it->second.next_seq};
}

bool ChangeCaptureHub::drop_continuous_query(std::string_view name) {
  std::lock_guard q(queries_mu_);
  auto it = queries_.find(name);
  if (it == queries_.end()) return false;
  queries_.erase(it);
  return true;
}

void ChangeCaptureHub::register_trigger(std::string name, std::string graph, std::string label, std::string op,
                                        CdcBytes action) {
  std::lock_guard t(triggers_mu_);
  triggers_.insert_or_assign(std::move(name), Trigger{std::move(graph), std::move(label), std::move(op),
                                                      std::move(action), 0});
}

bool ChangeCaptureHub::drop_trigger(std::string_view name) {
  std::lock_guard t(triggers_mu_);
  auto it = triggers_.find(name);
  if (it == triggers_.end()) return false;
  triggers_.erase(it);
  return true;
}

std::vector<TriggerInfo> ChangeCaptureHub::list_triggers(std::string_view graph) const {
  std::lock_guard t(triggers_mu_);
  std::vector<TriggerInfo> out;
  for (const auto& [name, trig] : triggers_)
    if (trig.graph == graph) out.push_back(TriggerInfo{name, trig.graph, trig.label, trig.op, trig.fire_count});
  return out;
}

// ---- capture from requests

std::optional<BeforeImage> read_mutation_before_image(const ov::core::DoxalGraph& g, const Method& m) {
  const auto node_image = [&](const std::string& id) {
    BeforeImage img;
    img.node_id = id;
    img.properties = g.get_node_properties(id);
    return img;
  };
  const auto edge_image = [&](const std::string& s, const std::string& t) {
    BeforeImage img;
    img.edge = true;
    img.node_id = s;
    img.target_id = t;
    auto all = g.get_edge_properties(s, t);
    if (!all.empty()) img.properties = std::move(all.front());
    return img;
  };
  switch (m.index()) {
    case Method::kAddNode: return node_image(m.if_AddNode()->node_id);
    case Method::kRemoveNode: return node_image(m.if_RemoveNode()->node_id);
    case Method::kCompareAndSetNodeFields: return node_image(m.if_CompareAndSetNodeFields()->node_id);
    case Method::kAddEdge: return edge_image(m.if_AddEdge()->source_id, m.if_AddEdge()->target_id);
    case Method::kRemoveEdge: return edge_image(m.if_RemoveEdge()->source_id, m.if_RemoveEdge()->target_id);
    default: return std::nullopt;
  }
}

void record_cdc_event(ChangeCaptureHub& hub, const ov::core::DoxalGraph& g, std::string_view graph, const Method& m,
                      const std::optional<BeforeImage>& before) {
  const bool node_img = before && !before->edge;
  const bool edge_img = before && before->edge;
  switch (m.index()) {
    case Method::kAddNode: {
      if (!node_img) return;
      const auto& id = m.if_AddNode()->node_id;
      const CdcKind kind = before->properties ? CdcKind::UpdateNode : CdcKind::AddNode;
      hub.append(graph, kind, id, {}, before->properties, g.get_node_properties(id));
      return;
    }
    case Method::kRemoveNode:
      if (!node_img) return;
      hub.append(graph, CdcKind::RemoveNode, m.if_RemoveNode()->node_id, {}, before->properties, std::nullopt);
      return;
    case Method::kCompareAndSetNodeFields: {
      if (!node_img) return;
      const auto& id = m.if_CompareAndSetNodeFields()->node_id;
      hub.append(graph, CdcKind::UpdateNode, id, {}, before->properties, g.get_node_properties(id));
      return;
    }
    case Method::kAddEdge: {
      if (!edge_img) return;
      const auto* p = m.if_AddEdge();
      hub.append(graph, CdcKind::AddEdge, p->source_id, p->target_id, before->properties, p->properties_msgpack);
      return;
    }
    case Method::kRemoveEdge: {
      if (!edge_img) return;
      const auto* p = m.if_RemoveEdge();
      hub.append(graph, CdcKind::RemoveEdge, p->source_id, p->target_id, before->properties, std::nullopt);
      return;
    }
    case Method::kClearGraph:
      hub.on_graph_cleared(graph);
      return;
    default:
      return;
  }
}

CdcCapture begin_cdc_capture(const StateHandle& state, const ov::core::DoxalGraph& g, const Method& m) {
  CdcCapture c;
  if (!state || !ov::method::operation_descriptor(m).before_image) return c;
  c.hub = state->read([](const ServerState& s) { return s.cdc; });
  if (c.hub) c.before = read_mutation_before_image(g, m);
  return c;
}

void finish_cdc_capture(const CdcCapture& c, const ov::core::DoxalGraph& g, std::string_view graph, const Method& m) {
  if (c.hub) record_cdc_event(*c.hub, g, graph, m, c.before);
}

// ---- reply forms, by the declared records. An encoding failure gives an
// empty byte string.

namespace {
CdcBytes finish(ov::codec::Writer& w) { return w.ok() ? w.take() : CdcBytes{}; }

template <class T>
CdcBytes encode_one(const T& v) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<T>(), &v);
  return finish(w);
}

template <class T>
CdcBytes encode_list(const std::vector<T>& v) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::list_type_of<T>(), &v);
  return finish(w);
}
}  // namespace

CdcBytes encode_cdc_record_list(const std::vector<CdcRecord>& records) { return encode_list(records); }
CdcBytes encode_cdc_batch(const CdcBatch& batch) { return encode_one(batch); }
CdcBytes encode_continuous_query_state(const ContinuousQueryState& s) { return encode_one(s); }
CdcBytes encode_trigger_list(const std::vector<TriggerInfo>& triggers) { return encode_list(triggers); }
CdcBytes encode_fired_trigger_list(const std::vector<FiredTrigger>& fired) { return encode_list(fired); }

// ---- spec decoding

ov::Result<ContinuousQuerySpec> decode_continuous_query_spec(ov::codec::ByteView bytes) {
  OV_ASSIGN_OR_RETURN(records::ContinuousQuerySpec rec, ov::codec::from_msgpack<records::ContinuousQuerySpec>(bytes));
  ContinuousQuerySpec spec;
  spec.graph = std::move(rec.graph);
  spec.label = std::move(rec.label);
  if (const auto* sum = rec.agg.if_Sum()) {
    spec.agg = ContinuousQuerySpec::Agg::Sum;
    spec.field = sum->field;
  }
  return spec;
}

}  // namespace ov::server
