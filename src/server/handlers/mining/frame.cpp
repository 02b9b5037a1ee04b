#include "server/handlers/mining/frame.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/codec/engine.hpp"
#include "ov/plan/doxal_beliefs.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/plan.hpp"
#include "ov/util/crypto.hpp"
#include "server/dispatch/dispatch.hpp"

namespace ov::server::mining {

namespace {

using ov::codec::ByteView;
using ov::codec::Bytes;

ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

std::optional<Json> decode_json(ByteView bytes) {
  ov::codec::Reader r(bytes);
  auto v = ov::codec::read_json(r);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// The embeddings of the given nodes, in order; nodes without one are left out.
GatheredRows rows_of_nodes(const ov::core::DoxalGraph& g, const std::vector<std::string>& ids) {
  GatheredRows out;
  auto lock = g.embeddings();
  for (const auto& id : ids) {
    auto e = ov::core::registry::semantic_store_get(lock.value, id);
    if (!e) continue;
    out.rows.push_back(widen(*e));
    out.ids.push_back(id);
  }
  return out;
}

GatheredRows rows_from_plan(const MiningScope& scope, const ov::method::Plan& method_plan) {
  // The request vocabulary carries its own copy of the plan types; the wire
  // form is shared, so the plan crosses over as bytes.
  Bytes bytes = ov::codec::to_msgpack(method_plan, true);
  auto plan = ov::plan::decode_plan(view(bytes));
  if (!plan.ok()) return {};
  const auto& g = scope.graph;
  std::optional<ov::core::GraphView> own;
  const ov::core::GraphView* graph_view = scope.agent_view.get();
  if (!graph_view) graph_view = &own.emplace(ov::core::build_graph_view(g));
  ov::plan::PlanCtx ctx;
  ctx.graph = graph_view;
  ctx.beliefs = &ov::plan::doxal_belief_model();
  std::vector<std::string> ids;
  {
    auto lock = g.embeddings();
    ctx.embeddings = &lock.value;
    auto rows = ov::plan::run_plan(plan.value(), ctx);
    if (!rows.ok()) return {};
    for (const auto& r : rows.value()) ids.push_back(r.id);
  }
  return rows_of_nodes(g, ids);
}

bool is_text(const Json& j) { return j.type() == Json::Type::String; }

}  // namespace

// ---- feature rows

GatheredRows gather_feature_rows(const MiningScope& scope, const std::vector<std::vector<double>>& explicit_rows,
                                 const std::vector<double>* values, const std::optional<ov::method::Plan>& plan,
                                 const std::optional<ov::method::VectorSource>& source) {
  GatheredRows out;
  if (!explicit_rows.empty()) {
    out.rows = explicit_rows;
    return out;
  }
  if (values && !values->empty()) {
    for (double v : *values) out.rows.push_back({v});
    return out;
  }
  if (plan) return rows_from_plan(scope, *plan);
  if (source) {
    std::vector<std::string> ids;
    for (auto& [id, props] : labelled_nodes(scope, source->node_label, source->limit)) ids.push_back(std::move(id));
    return rows_of_nodes(scope.graph, ids);
  }
  return out;
}

ov::Status check_feature_rows(const ov::compute::FeatureRows& rows) {
  if (rows.empty()) return {};
  if (rows.front().empty()) return ov::Error("mining: feature rows must be non-empty");
  const auto d = rows.front().size();
  for (const auto& r : rows)
    if (r.size() != d) return ov::Error("mining: all feature rows must have the same dimensionality");
  return {};
}

ov::Status check_pairwise(const char* algorithm, std::size_t n) { return ov::compute::check_pairwise_rows(algorithm, n); }

ov::Status check_cap(const char* field, std::uint64_t value, std::uint64_t cap) {
  if (value <= cap) return {};
  return ov::Error(std::string("mining: ") + field + " " + std::to_string(value) + " exceeds the limit of " +
                   std::to_string(cap));
}

std::string row_key(const std::vector<std::string>& ids, std::size_t i) {
  return i < ids.size() ? ids[i] : std::to_string(i);
}

Json row_id_json(const std::vector<std::string>& ids, std::size_t i) {
  return i < ids.size() ? Json::string(ids[i]) : Json::uint(i);
}

std::string vector_input_key(const std::optional<ov::method::VectorSource>& source) {
  return source ? "vectors:" + source->node_label : std::string("vectors:explicit");
}

// ---- result node ids

DigestInput& DigestInput::text(std::string_view s) {
  bytes_.append(s);
  return *this;
}
DigestInput& DigestInput::sep() {
  bytes_.push_back('\0');
  return *this;
}
DigestInput& DigestInput::list(const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) bytes_.push_back('\x01');
    bytes_.append(items[i]);
  }
  return *this;
}
DigestInput& DigestInput::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}
DigestInput& DigestInput::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }

std::string mining_node_id(std::string_view prefix, const DigestInput& input) {
  auto d = ov::util::sha256(input.bytes());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out.push_back(':');
  for (std::size_t i = 0; i < 12; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xf]);
  }
  return out;
}

// ---- graph-structure rules

std::optional<std::string> node_type_from_properties(ByteView props) {
  auto v = decode_json(props);
  if (!v || v->type() != Json::Type::Object) return std::nullopt;
  for (const char* key : {"type", "node_type", "label"}) {
    auto it = v->as_object().find(key);
    if (it != v->as_object().end() && is_text(it->second)) return it->second.as_string();
  }
  return std::nullopt;
}

std::optional<std::string> json_scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::Type::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Json::Type::UInt:
    case Json::Type::Int:
    case Json::Type::Float: return ov::codec::to_json_text(v);
    case Json::Type::String: return v.as_string();
    default: return std::nullopt;
  }
}

std::optional<std::string> node_attribute_text(const ov::core::DoxalGraph& g, const std::string& id,
                                               const std::optional<std::string>& attribute) {
  if (!attribute) return id;
  auto props = g.get_node_properties(id);
  if (!props) return std::nullopt;
  if (*attribute == "label") return node_type_from_properties(view(*props));
  auto v = decode_json(view(*props));
  if (!v || v->type() != Json::Type::Object) return std::nullopt;
  std::string_view name = *attribute;
  if (name.starts_with("prop:")) name.remove_prefix(5);
  auto it = v->as_object().find(std::string(name));
  if (it == v->as_object().end()) return std::nullopt;
  return json_scalar_text(it->second);
}

std::string edge_type_from_properties(ByteView props) {
  auto v = decode_json(props);
  if (!v || v->type() != Json::Type::Object) return "_";
  for (const char* key : {"relation", "type", "rel"}) {
    auto it = v->as_object().find(key);
    if (it != v->as_object().end() && is_text(it->second)) return it->second.as_string();
  }
  return "_";
}

std::vector<std::string> neighbors_by_direction(const ov::core::DoxalGraph& g, const std::string& id,
                                                std::string_view direction) {
  auto take = [](ov::Result<std::vector<std::string>> r) {
    return r.ok() ? std::move(r).value() : std::vector<std::string>{};
  };
  if (direction == "in") return take(g.incoming_neighbors(id));
  if (direction != "any") return take(g.outgoing_neighbors(id));
  auto out = take(g.outgoing_neighbors(id));
  auto in = take(g.incoming_neighbors(id));
  out.insert(out.end(), in.begin(), in.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_edge_with_relation(const ov::core::DoxalGraph& g, const std::string& a, const std::string& b,
                            std::string_view direction, std::string_view relation) {
  std::vector<std::pair<const std::string*, const std::string*>> pairs;
  if (direction == "any") pairs = {{&a, &b}, {&b, &a}};
  else if (direction == "in") pairs = {{&b, &a}};
  else pairs = {{&a, &b}};
  for (auto [from, to] : pairs) {
    for (const auto& props : g.get_edge_properties(*from, *to)) {
      auto v = decode_json(view(props));
      if (!v || v->type() != Json::Type::Object) continue;
      for (const char* key : {"relation", "type", "rel"}) {
        auto it = v->as_object().find(key);
        if (it != v->as_object().end() && is_text(it->second) && it->second.as_string() == relation) return true;
      }
    }
  }
  return false;
}

std::vector<std::pair<std::string, Bytes>> labelled_nodes(const MiningScope& scope, std::string_view label,
                                                          std::uint64_t limit) {
  auto nodes = scope.graph.nodes_with_label(label, 0);
  std::erase_if(nodes, [&](const auto& n) { return !scope.readable(n.first); });
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (limit != 0 && nodes.size() > limit) nodes.resize(limit);
  return nodes;
}

// ---- writeback

bool write_result_node(ov::core::DoxalGraph& g, const std::string& id, const Json& props) {
  ov::codec::Writer w;
  ov::codec::write_json(w, props);
  if (!w.ok()) return false;
  (void)g.add_node(id, w.take());
  return true;
}

namespace {
Bytes relation_props(std::string_view key, std::string_view value) {
  Json::Object o;
  o[std::string(key)] = Json::string(std::string(value));
  ov::codec::Writer w;
  ov::codec::write_json(w, Json::object(std::move(o)));
  return w.take();
}
}  // namespace

void link_result(ov::core::DoxalGraph& g, const std::string& from, const std::string& to, std::string_view relation) {
  if (!g.has_node(to)) return;
  (void)g.add_edge(from, to, relation_props("relation", relation));
}

Json f64_array(const std::vector<double>& values) {
  Json::Array a;
  a.reserve(values.size());
  for (double v : values) a.push_back(Json::number(v));
  return Json::array(std::move(a));
}

Json f64_matrix(const std::vector<std::vector<double>>& rows) {
  Json::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(f64_array(r));
  return Json::array(std::move(a));
}

Json i64_array(const std::vector<std::int64_t>& values) {
  Json::Array a;
  a.reserve(values.size());
  for (auto v : values) a.push_back(Json::integer(v));
  return Json::array(std::move(a));
}

Json text_array(const std::vector<std::string>& values) {
  Json::Array a;
  a.reserve(values.size());
  for (const auto& v : values) a.push_back(Json::string(v));
  return Json::array(std::move(a));
}

double clamp01(double v) {
  if (std::isnan(v)) return v;
  return std::min(1.0, std::max(0.0, v));
}

// ---- claims

namespace {
thread_local std::vector<std::string>* deferred_claims = nullptr;
}  // namespace

std::string algo_env_version() { return "linux-x86_64"; }

void record_mining_claim(const MiningScope& scope, const std::string& subject, std::string_view kind,
                         double confidence, const std::string& input_key) {
  auto& g = scope.graph;
  const std::string claim_id = mining_node_id("claim", DigestInput().text("claim").sep().text(kind).sep().text(subject));
  const std::string evidence_id = mining_node_id(
      "evidence", DigestInput().text("evidence").sep().text(kind).sep().text(subject).sep().text(input_key));
  const std::string activity_id =
      mining_node_id("activity", DigestInput().text("activity").sep().text(kind).sep().text(input_key));
  const double c = clamp01(confidence);
  const std::string family(kind);
  const std::uint64_t version = scope.input_version.value_or(g.change_count());

  Json::Object claim;
  claim["about"] = Json::string(subject);
  claim["algo_code_version"] = Json::string(dispatch::kServerVersion);
  claim["algo_env_version"] = Json::string(algo_env_version());
  claim["algo_family"] = Json::string(family);
  claim["algo_provenance"] = Json::string(input_key);
  claim["calibration"] = Json::null();
  claim["confidence"] = Json::number(c);
  claim["family"] = Json::string(family);
  claim["input_snapshot_version"] = Json::uint(version);
  claim["invalidation_deps"] = text_array({subject, evidence_id});
  claim["type"] = Json::string("Claim");
  claim["validation_state"] = Json::string("unvalidated");
  (void)write_result_node(g, claim_id, Json::object(std::move(claim)));
  (void)g.add_edge(subject, claim_id, relation_props("relationship_type", "SUPPORTS"));

  Json::Object evidence;
  evidence["about"] = Json::string(subject);
  evidence["confidence"] = Json::number(c);
  evidence["family"] = Json::string(family);
  evidence["provenance"] = Json::string(input_key);
  evidence["type"] = Json::string("Evidence");
  evidence["validation_state"] = Json::string("unvalidated");
  (void)write_result_node(g, evidence_id, Json::object(std::move(evidence)));
  (void)g.add_edge(evidence_id, claim_id, relation_props("relationship_type", "SUPPORTS"));

  Json::Object activity;
  activity["algo_code_version"] = Json::string(dispatch::kServerVersion);
  activity["algo_env_version"] = Json::string(algo_env_version());
  activity["family"] = Json::string(family);
  activity["input_snapshot_version"] = Json::uint(version);
  activity["provenance"] = Json::string(input_key);
  activity["type"] = Json::string("Activity");
  (void)write_result_node(g, activity_id, Json::object(std::move(activity)));
  (void)g.add_edge(claim_id, activity_id, relation_props("relationship_type", "GENERATED_BY"));

  // Log replay knows no graph name; the index file kept the live registration.
  if (scope.graph_name.empty()) return;
  if (deferred_claims) deferred_claims->push_back(claim_id);
  else (void)ov::doxal::truth_maintenance().register_node_provenance(scope.graph_name, g, claim_id);
}

DeferredClaimRegistration::DeferredClaimRegistration(const MiningScope& scope)
    : scope_(scope), outer_(deferred_claims) {
  deferred_claims = &claims_;
}

DeferredClaimRegistration::~DeferredClaimRegistration() {
  deferred_claims = outer_;
  if (!claims_.empty())
    (void)ov::doxal::truth_maintenance().register_node_provenances(scope_.graph_name, scope_.graph, claims_);
}

}  // namespace ov::server::mining
