// As-of, window, time-series, spatial, sensor, foreign-source and user
// function operators, plus the operators whose provider is not part of the
// executor (they answer with a clear error until one is attached).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ops_internal.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/geo/algebra.hpp"
#include "ov/geo/crs.hpp"
#include "ov/geo/rtree.hpp"
#include "ov/geo/wkt.hpp"
#include "ov/util/text.hpp"
#include "ov/plan/provenance.hpp"
#include "ov/plan/records.hpp"
#include "ov/plan/uql.hpp"
#include "ov/types/json_bridge.hpp"
#include "ov/plan/options.hpp"

namespace ov::plan {
namespace detail {
namespace {

using ov::core::GraphView;
using ov::types::Value;

// ---- AsOf

std::uint64_t ts_to_u64(double ts) {
  if (!(ts > 0)) return 0;
  if (ts >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ts);
}

bool valid_at(const ov::core::PropBuf& buf, std::uint64_t t, const char* lo, const char* hi) {
  if (!buf) return false;
  auto v = ov::core::decode_value(ov::core::view_of(*buf));
  if (!v) return false;
  if (!v->is_object() || v->as_object().empty()) return true;
  auto& o = v->as_object();
  auto lower = o.find(lo);
  if (lower != o.end() && lower->second.is_uint() && t < lower->second.as_uint()) return false;
  auto upper = o.find(hi);
  if (upper != o.end() && upper->second.is_uint() && t >= upper->second.as_uint()) return false;
  return true;
}

Rows op_as_of(double ts, TimeAxis axis, Rows rows, const PlanCtx& ctx) {
  const GraphView& g = *ctx.graph;
  const std::uint64_t t = ts_to_u64(ts);
  const char* lo = axis == TimeAxis::Valid ? "valid_from" : "tx_from";
  const char* hi = axis == TimeAxis::Valid ? "valid_until" : "tx_to";
  if (rows.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, buf] : g.node_properties)
      if (valid_at(buf, t, lo, hi)) ids.push_back(id);
    return ids_to_rows(ids);
  }
  IdSet keep;
  for (auto& r : rows) {
    auto it = g.node_properties.find(r.id);
    if (it != g.node_properties.end() && valid_at(it->second, t, lo, hi)) keep.insert(r.id);
  }
  return retain_rows_in(std::move(rows), keep);
}

// ---- windows and time series

std::int64_t secs_to_i64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  unsigned long long acc = 0;
  const unsigned long long lim = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (acc > (lim - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  if (neg) return acc == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(acc);
  return static_cast<std::int64_t>(acc);
}

std::optional<std::int64_t> int_prop(const ov::types::Object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->second.is_uint()) {
    if (it->second.as_uint() >= (1ull << 63)) return std::nullopt;
    return static_cast<std::int64_t>(it->second.as_uint());
  }
  if (it->second.is_int()) return it->second.as_int();
  return std::nullopt;
}

enum class Agg { First, Last, Min, Max, Sum, Count, Mean };

Agg agg_of(std::string_view text) {
  std::string a(text);
  for (auto& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (a == "first") return Agg::First;
  if (a == "last") return Agg::Last;
  if (a == "min" || a == "minimum") return Agg::Min;
  if (a == "max" || a == "maximum") return Agg::Max;
  if (a == "sum") return Agg::Sum;
  if (a == "count") return Agg::Count;
  return Agg::Mean;
}

double aggregate(Agg a, const std::vector<double>& v) {
  switch (a) {
    case Agg::First: return v.front();
    case Agg::Last: return v.back();
    case Agg::Min: {
      double m = std::numeric_limits<double>::infinity();
      for (double x : v)
        if (x < m) m = x;
      return m;
    }
    case Agg::Max: {
      double m = -std::numeric_limits<double>::infinity();
      for (double x : v)
        if (x > m) m = x;
      return m;
    }
    case Agg::Sum: {
      double s = 0;
      for (double x : v) s += x;
      return s;
    }
    case Agg::Count: return static_cast<double>(v.size());
    case Agg::Mean: {
      double s = 0;
      for (double x : v) s += x;
      return s / static_cast<double>(v.size());
    }
  }
  return 0;
}

Rows op_window(double secs, Agg agg, const Rows& rows, const PlanCtx& ctx) {
  const std::int64_t width = secs_to_i64(secs);
  if (width < 1) return {};
  std::vector<std::pair<std::int64_t, double>> samples;
  for (auto& r : rows) {
    auto it = ctx.graph->node_properties.find(r.id);
    if (it != ctx.graph->node_properties.end()) {
      auto obj = it->second ? ov::core::decode_map(*it->second) : std::nullopt;
      if (!obj) continue;
      auto t = int_prop(*obj, "valid_from");
      if (!t) continue;
      double value;
      if (r.score) {
        value = *r.score;
      } else {
        auto v = obj->find("value");
        if (v == obj->end() || !v->second.number_f64()) continue;
        value = *v->second.number_f64();
      }
      samples.emplace_back(*t, value);
      continue;
    }
    if (!r.score) continue;
    auto ns = parse_i64(r.id);
    if (!ns) continue;
    samples.emplace_back(*ns / 1000000000, *r.score);
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, float>> out;
  std::size_t i = 0;
  while (i < samples.size()) {
    std::int64_t start = samples[i].first - samples[i].first % width;
    std::vector<double> vals;
    while (i < samples.size() && samples[i].first - samples[i].first % width == start)
      vals.push_back(samples[i++].second);
    out.emplace_back(std::to_string(start), static_cast<float>(aggregate(agg, vals)));
  }
  return scored_to_rows(out);
}

Rows op_ts_scan(const OpTsScan& s, const PlanCtx& ctx) {
  auto to_ns = [](double v) -> std::int64_t {
    if (!(v > 0)) return 0;
    double ns = v * 1e9;
    if (ns >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ns);
  };
  const std::int64_t start = to_ns(s.from), end = to_ns(s.to);
  std::vector<std::pair<std::string, float>> out;
  if (ctx.series_samples) {
    for (auto& name : s.series) {
      auto it = ctx.series_samples->find(name);
      if (it == ctx.series_samples->end()) continue;
      for (auto& smp : it->second)
        if (smp.ts >= start && smp.ts < end && !smp.values.empty())
          out.emplace_back(std::to_string(smp.ts), static_cast<float>(smp.values[0]));
    }
  }
  if (ctx.series_store) {
    for (auto& name : s.series) {
      auto r = ctx.series_store->ts_query_range(name, start, end);
      if (!r) continue;
      for (auto& smp : *r)
        if (!smp.values.empty()) out.emplace_back(std::to_string(smp.ts), static_cast<float>(smp.values[0]));
    }
  }
  return scored_to_rows(out);
}

// ---- spatial

struct NodeGeom {
  ov::geo::Geometry geom;
  std::optional<std::uint32_t> srid;
};

std::optional<NodeGeom> node_geometry(const GraphView& g, std::string_view id) {
  auto obj = node_object(g, id);
  if (!obj) return std::nullopt;
  auto it = obj->find("geometry");
  if (it == obj->end()) it = obj->find("geom");
  if (it == obj->end() || !it->second.is_string()) return std::nullopt;
  std::string_view text = it->second.as_string();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto split = ov::geo::parse_ewkt(text);
  auto geom = ov::geo::parse_ewkt_geometry(text);
  if (!geom) return std::nullopt;
  return NodeGeom{std::move(*geom), split.srid};
}

Rows op_spatial_scan(const OpSpatialScan& s, const PlanCtx& ctx) {
  const double* bb = s.bbox.data();
  if (ctx.spatial_layers) return ids_to_rows(ctx.spatial_layers->query(s.layer, bb));
  std::vector<std::string> ids;
  std::vector<ov::geo::RTreeEntry> entries;
  for (const auto& [id, buf] : ctx.graph->node_properties) {
    auto obj = buf ? ov::core::decode_map(*buf) : std::nullopt;
    if (!obj || !has_text(*obj, "type", s.layer)) continue;
    auto ng = node_geometry(*ctx.graph, id);
    if (!ng) continue;
    auto box = ov::geo::geometry_bbox(ng->geom);
    if (!box) continue;
    entries.push_back({ids.size(), *box});
    ids.push_back(id);
  }
  if (entries.empty()) return {};
  auto tree = ov::geo::rtree_bulk_load(entries, 16);
  ov::geo::BBox q{bb[0], bb[1], bb[2], bb[3]};
  std::vector<std::string> hits;
  for (auto i : ov::geo::rtree_search_bbox(tree, q)) hits.push_back(ids[static_cast<std::size_t>(i)]);
  return ids_to_rows(hits);
}

Rows op_reproject(const OpReproject& r, Rows rows, const PlanCtx& ctx) {
  IdSet keep;
  for (auto& row : rows) {
    auto ng = node_geometry(*ctx.graph, row.id);
    if (!ng) continue;
    auto from = r.from_epsg ? r.from_epsg : ng->srid;
    if (!from) continue;
    if (ov::geo::geometry_transform(ng->geom, *from, r.to_epsg)) keep.insert(row.id);
  }
  return retain_rows_in(std::move(rows), keep);
}

bool spatial_op_succeeds(const SpatialOpKind& k, const ov::geo::Geometry& g) {
  using namespace ov::geo;
  if (auto* b = k.if_Buffer()) { (void)geometry_buffer(g, b->distance); return true; }
  if (k.index() == SpatialOpKind::kConvexHull) { (void)geometry_convex_hull(g); return true; }
  if (auto* s = k.if_Simplify()) { (void)geometry_simplify(g, s->tolerance); return true; }
  if (k.index() == SpatialOpKind::kCentroid) return geometry_centroid(g).has_value();
  const std::string* wkt = nullptr;
  if (auto* u = k.if_Union()) wkt = &u->wkt;
  if (auto* i = k.if_Intersection()) wkt = &i->wkt;
  if (auto* d = k.if_Difference()) wkt = &d->wkt;
  if (!wkt) return false;
  auto other = parse_ewkt_geometry(*wkt);
  if (!other) return false;
  if (k.if_Union()) { (void)geometry_union(g, *other); return true; }
  if (k.if_Intersection()) return geometry_intersection(g, *other).has_value();
  return geometry_difference(g, *other).has_value();
}

Rows op_spatial_op(const OpSpatialOp& s, Rows rows, const PlanCtx& ctx) {
  IdSet keep;
  for (auto& row : rows) {
    auto ng = node_geometry(*ctx.graph, row.id);
    if (ng && spatial_op_succeeds(s.kind, ng->geom)) keep.insert(row.id);
  }
  return retain_rows_in(std::move(rows), keep);
}

// ---- sensor fusion

Rows op_sensor_fuse(const OpSensorFuse& s, const PlanCtx& ctx) {
  std::vector<std::vector<std::int64_t>> streams;  // sample times, sorted
  for (auto& name : s.streams) {
    std::vector<std::int64_t> ts;
    for (const auto& [id, buf] : ctx.graph->node_properties) {
      auto obj = buf ? ov::core::decode_map(*buf) : std::nullopt;
      if (!obj || !has_text(*obj, "type", name)) continue;
      auto t = int_prop(*obj, "valid_from");
      if (!t) continue;
      bool has_value = false;
      auto v = obj->find("value");
      if (v != obj->end() && v->second.is_number()) {
        has_value = true;
      } else if (auto tn = obj->find("tensor"); tn != obj->end()) {
        has_value = tn->second.is_string();
      } else if (auto fr = obj->find("frame"); fr != obj->end()) {
        has_value = fr->second.is_string();
      }
      if (has_value) ts.push_back(*t);
    }
    std::stable_sort(ts.begin(), ts.end());
    streams.push_back(std::move(ts));
  }
  std::vector<std::int64_t> all;
  for (auto& st : streams) all.insert(all.end(), st.begin(), st.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::pair<std::string, float>> out;
  for (auto t : all) {
    int n = 0;
    for (auto& st : streams) {
      auto it = std::upper_bound(st.begin(), st.end(), t);
      if (it == st.begin()) continue;
      std::int64_t last = *(it - 1);
      // Difference in unsigned arithmetic: t >= last always holds here.
      if (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(last) <= s.tolerance_ns) ++n;
    }
    out.emplace_back(std::to_string(t), static_cast<float>(n));
  }
  return scored_to_rows(out);
}

// ---- evidence relations

Rows op_relation(const Op& op, Rows rows, const PlanCtx& ctx) {
  BeliefIndex idx = build_belief_index(*ctx.graph);
  std::vector<std::string> ids;
  auto collect = [&](const std::string& claim, bool support) {
    auto it = idx.claims.find(claim);
    if (it == idx.claims.end()) return;
    for (auto& item : it->second)
      if ((item.kind == RelationKind::Support) == support) ids.push_back(item.item);
  };
  if (auto* e = op.if_EvidenceFor()) collect(e->claim_id, true);
  else if (auto* c = op.if_Contradicts()) collect(c->node_id, false);
  else if (auto* sb = op.if_SupportedBy()) {
    for (auto& [claim, items] : idx.claims)
      for (auto& item : items)
        if (item.kind == RelationKind::Support && item.item == sb->node_id) {
          ids.push_back(claim);
          break;
        }
  }
  if (rows.empty()) return ids_to_rows(ids);
  return retain_rows_in(std::move(rows), IdSet(ids.begin(), ids.end()));
}

// ---- belief scores

const char* kNoBeliefModel = " op requires the belief model, which is not available to the plan executor";

std::vector<std::pair<std::string, float>> beliefs_sorted(const BeliefEvaluator& ev, const Rows& rows,
                                                          const BeliefParams& p) {
  std::vector<std::pair<std::string, float>> scored;
  for (auto& r : rows) scored.emplace_back(r.id, static_cast<float>(ev.belief(r.id, p)));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return scored;
}

void flatten(const BeliefTreeNode& n, IdSet& seen, std::vector<std::pair<std::string, float>>& out, int depth) {
  if (depth > 4096) return;
  if (seen.insert(n.id).second) out.emplace_back(n.id, static_cast<float>(n.belief));
  for (auto& c : n.children) flatten(c, seen, out, depth + 1);
}

ov::Result<Rows> op_belief(const Op& op, Rows rows, const PlanCtx& ctx) {
  if (!ctx.beliefs) return ov::Error(std::string(op_name(op)) + kNoBeliefModel);
  const BeliefParams params = ctx.belief_params.value_or(BeliefParams{});
  if (auto* b = op.if_BeliefAsOf()) {
    Rows alive = op_as_of(b->ts, TimeAxis::Transaction, std::move(rows), ctx);
    auto ev = ctx.beliefs->open(*ctx.graph, ts_to_u64(b->ts));
    return scored_to_rows(beliefs_sorted(*ev, alive, params));
  }
  auto ev = ctx.beliefs->open(*ctx.graph, std::nullopt);
  if (op.if_ConfidenceOp()) return scored_to_rows(beliefs_sorted(*ev, rows, params));
  if (auto* s = op.if_SourceReliability()) {
    const float r = static_cast<float>(ev->belief(s->source_id, params));
    std::vector<std::pair<std::string, float>> scored;
    for (auto& row : rows) scored.emplace_back(row.id, row.score.value_or(1.0f) * r);
    return scored_to_rows(scored);
  }
  auto* e = op.if_ExplainBelief();
  IdSet seen;
  std::vector<std::pair<std::string, float>> listed;
  flatten(ev->explanation(e->node_id, params), seen, listed, 0);
  if (rows.empty()) return scored_to_rows(listed);
  std::unordered_map<std::string, float> belief_of(listed.begin(), listed.end());
  std::vector<std::pair<std::string, float>> kept;
  for (auto& row : rows)
    if (auto it = belief_of.find(row.id); it != belief_of.end()) kept.emplace_back(row.id, it->second);
  return scored_to_rows(kept);
}

// ---- reasoning, SPARQL and complex events

std::string reason_target(const std::string& t) {
  if (!t.empty() && t[0] == '<') return t;
  if (t.rfind("http", 0) == 0) return "<" + t + ">";
  return t;
}

ov::Result<Rows> op_reason(const OpReason& r, Rows rows, const PlanCtx& ctx) {
  if (!ctx.reasoner) return ov::Error("Reason op requires an OWL reasoner, which is not available to the plan executor");
  ReasonRequest req{r.ontology, reason_target(r.target_class), ov::util::class_namespace(r.target_class), ctx.decay};
  OV_ASSIGN_OR_RETURN(auto inst, ctx.reasoner->instances(*ctx.graph, req));
  std::vector<std::pair<std::string, float>> scored;
  for (auto& [id, degree] : inst)
    if (degree >= 0.0) scored.emplace_back(id, static_cast<float>(degree));
  sort_by_score_then_id(scored);
  if (rows.empty()) return scored_to_rows(scored);
  IdSet ids;
  for (auto& [id, d] : scored) ids.insert(id);
  return retain_rows_in(std::move(rows), ids);
}

ov::Result<Rows> op_sparql(const OpSparqlBgp& q, const PlanCtx& ctx) {
  if (!ctx.sparql) return ov::Error("SparqlBgp op requires a SPARQL engine, which is not available to the plan executor");
  auto sols = ctx.sparql->run(*ctx.graph, q.query);
  if (!sols) return sols.error();
  std::vector<std::string> ids;
  for (auto& s : *sols)
    if (auto it = s.find(q.var); it != s.end()) ids.push_back(it->second);
  return ids_to_rows(ids);
}

ov::Result<Rows> op_cep(const OpCep& c, Rows rows, const PlanCtx& ctx) {
  if (!ctx.cep) return ov::Error("Cep op requires a complex-event matcher, which is not available to the plan executor");
  std::vector<CepEvent> events;
  for (auto& r : rows) {
    auto obj = node_object(*ctx.graph, r.id);
    if (!obj) continue;
    auto ts = obj->find("ts");
    if (ts == obj->end() || !ts->second.is_uint()) continue;
    CepEvent e;
    e.ts = ts->second.as_uint();
    if (auto k = obj->find("key"); k != obj->end() && k->second.is_string()) e.key = k->second.as_string();
    if (auto a = obj->find("attrs"); a != obj->end() && a->second.is_object()) e.attrs = a->second.as_object();
    e.attrs["_ov_row_id"] = Value(r.id);
    events.push_back(std::move(e));
  }
  IdSet keep;
  for (auto& m : ctx.cep->match(events, c.pattern))
    for (auto i : m)
      if (i < events.size()) {
        auto& v = events[i].attrs["_ov_row_id"];
        if (v.is_string()) keep.insert(v.as_string());
      }
  return retain_rows_in(std::move(rows), keep);
}

// ---- tensors

std::optional<ov::tensor::Tensor> node_tensor(const GraphView& g, std::string_view id) {
  auto obj = node_object(g, id);
  if (!obj) return std::nullopt;
  auto it = obj->find("tensor");
  if (it == obj->end()) return std::nullopt;
  auto t = read_tensor(it->second);
  if (!t) return std::nullopt;
  ov::tensor::Tensor out;
  switch (t->data.index()) {
    case TensorData::kF32: out.data = *t->data.if_F32(); break;
    case TensorData::kF64: out.data = *t->data.if_F64(); break;
    case TensorData::kI32: out.data = *t->data.if_I32(); break;
    case TensorData::kI64: out.data = *t->data.if_I64(); break;
    default: out.data = *t->data.if_U8(); break;
  }
  out.shape.assign(t->shape.begin(), t->shape.end());
  out.dtype = static_cast<ov::tensor::TensorDtype>(static_cast<std::uint8_t>(t->dtype));
  return out;
}

Rows op_tensor_scan(const OpTensorScan& s, const PlanCtx& ctx) {
  std::vector<std::string> ids;
  for (const auto& [id, buf] : ctx.graph->node_properties) {
    auto obj = buf ? ov::core::decode_map(*buf) : std::nullopt;
    if (!obj || !has_text(*obj, "type", s.layer)) continue;
    if (node_tensor(*ctx.graph, id)) ids.push_back(id);
  }
  return ids_to_rows(ids);
}

ov::Result<ov::tensor::Tensor> apply_tensor_op(const TensorOpKind& k, const ov::tensor::Tensor& t) {
  if (auto* sl = k.if_Slice()) {
    std::vector<ov::tensor::TensorRange> ranges;
    for (auto& [a, b] : sl->ranges) ranges.push_back({a, b});
    return ov::tensor::slice_tensor(t, ranges);
  }
  if (auto* r = k.if_Reduce()) {
    return ov::tensor::reduce_tensor(t, r->axis, static_cast<ov::tensor::TensorReduceKind>(static_cast<int>(r->kind)));
  }
  auto* e = k.if_Elementwise();
  return ov::tensor::elementwise_scalar(t, static_cast<ov::tensor::TensorElementwiseOp>(static_cast<int>(e->op)),
                                        e->scalar);
}

Rows op_tensor_op(const OpTensorOp& op, Rows rows, const PlanCtx& ctx) {
  IdSet keep;
  for (auto& r : rows) {
    auto t = node_tensor(*ctx.graph, r.id);
    if (!t) continue;
    auto res = apply_tensor_op(op.kind, *t);
    if (!res) continue;
    if (ctx.tensors) {
      std::lock_guard lock(ctx.tensors->mu);
      ov::tensor::intern_tensor(ctx.tensors->store, *res);
    }
    keep.insert(r.id);
  }
  return retain_rows_in(std::move(rows), keep);
}

// ---- foreign sources and user functions

const char* source_kind(const ForeignSourceSpec& s) {
  switch (s.index()) {
    case ForeignSourceSpec::kRemoteEngine: return "RemoteEngine";
    case ForeignSourceSpec::kHttpJson: return "HttpJson";
    case ForeignSourceSpec::kSql: return "Sql";
    default: return "Named";
  }
}

std::string source_address(const ForeignSourceSpec& s) {
  if (auto* r = s.if_RemoteEngine()) return r->endpoint;
  if (auto* h = s.if_HttpJson()) return h->url;
  if (auto* q = s.if_Sql()) return q->dsn;
  return {};
}

ov::Result<Rows> op_foreign_scan(const OpForeignScan& f, Rows rows, const PlanCtx& ctx) {
  ov::Result<Rows> fetched = Rows{};
  if (auto* named = f.source.if_Named()) {
    if (!ctx.foreign_sources) {
      return ov::Error("federation: Op::ForeignScan names foreign source '" + named->name +
                       "' but no ForeignSourceRegistry is attached to the PlanCtx "
                       "(CONCEPT:OV-KG.query.symmetric-foreign-scan)");
    }
    fetched = ctx.foreign_sources->fetch(named->name);
  } else {
    // Inline sources reach only hosts the operator allowed explicitly.
    std::string host = federation_host_of(source_address(f.source));
    if (!federation_host_allowed(host)) {
      return ov::Error(std::string("federation: Op::ForeignScan ") + source_kind(f.source) +
                       " source refused: host '" + host + "' is not allowed by ORVANE_FEDERATION_ALLOW");
    }
    if (!ctx.foreign_sources) {
      return ov::Error(std::string("federation: Op::ForeignScan has an inline ") + source_kind(f.source) +
                       " source but no ForeignSourceRegistry is attached to the PlanCtx");
    }
    fetched = ctx.foreign_sources->fetch_source(f.source);
  }
  if (!fetched) return fetched.error();
  if (f.join && !rows.empty()) return retain_rows_in(std::move(rows), row_id_set(*fetched));
  return std::move(*fetched);
}

ov::Result<Rows> op_udf(const OpUdf& u, const Rows& rows, const PlanCtx& ctx) {
  if (!ctx.udfs) return ov::Error("Udf op requires a UDF registry on the PlanCtx (none attached)");
  Bytes in = encode_udf_rows(rows);
  if (in.empty()) return ov::Error("udf input encode: the row batch cannot be written");
  auto out = ctx.udfs->call(u.id, ByteView(in.data(), in.size()));
  if (!out) return out.error();
  auto decoded = decode_udf_rows(ByteView(out->data(), out->size()));
  if (!decoded) return ov::Error("udf output decode: " + decoded.error().message);
  return dedup_by_string_key(std::move(*decoded));
}

}  // namespace

ov::Result<Rows> execute_more(const Op& op, Rows rows, const PlanCtx& ctx) {
  switch (op.index()) {
    case Op::kAsOf: return op_as_of(op.if_AsOf()->ts, op.if_AsOf()->axis, std::move(rows), ctx);
    case Op::kWindow: return op_window(op.if_Window()->secs, Agg::Mean, rows, ctx);
    case Op::kWindowAgg: return op_window(op.if_WindowAgg()->secs, agg_of(op.if_WindowAgg()->agg), rows, ctx);
    case Op::kTsScan: return op_ts_scan(*op.if_TsScan(), ctx);
    case Op::kSpatialScan: return op_spatial_scan(*op.if_SpatialScan(), ctx);
    case Op::kReproject: return op_reproject(*op.if_Reproject(), std::move(rows), ctx);
    case Op::kSpatialOp: return op_spatial_op(*op.if_SpatialOp(), std::move(rows), ctx);
    case Op::kSensorFuse: return op_sensor_fuse(*op.if_SensorFuse(), ctx);
    case Op::kUdf: return op_udf(*op.if_Udf(), rows, ctx);
    case Op::kForeignScan: return op_foreign_scan(*op.if_ForeignScan(), std::move(rows), ctx);
    case Op::kForeign:
      if (!ctx.foreign_sources) return rows;
      return ctx.foreign_sources->fetch(op.if_Foreign()->name);
    case Op::kReason: return op_reason(*op.if_Reason(), std::move(rows), ctx);
    case Op::kSparqlBgp: return op_sparql(*op.if_SparqlBgp(), ctx);
    case Op::kTensorScan: return op_tensor_scan(*op.if_TensorScan(), ctx);
    case Op::kTensorOp: return op_tensor_op(*op.if_TensorOp(), std::move(rows), ctx);
    case Op::kCep: return op_cep(*op.if_Cep(), std::move(rows), ctx);
    case Op::kEvidenceFor:
    case Op::kContradicts:
    case Op::kSupportedBy: return op_relation(op, std::move(rows), ctx);
    case Op::kBeliefAsOf:
    case Op::kSourceReliability:
    case Op::kConfidenceOp:
    case Op::kExplainBelief: return op_belief(op, std::move(rows), ctx);
    default: return ov::Error(std::string("unsupported plan operator ") + op_name(op));
  }
}

}  // namespace detail

// ---- SQL text of Filter's simple predicates

std::string sql_quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;  // NUL would end the statement text early
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string sql_quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string filter_sql_text(const std::vector<Pred>& simple, const Rows& incoming) {
  std::vector<std::string> conds;
  for (auto& p : simple) {
    if (auto* e = p.if_Eq()) conds.push_back(sql_quote_ident(e->prop) + " = " + sql_quote_literal(e->value));
    else if (auto* g = p.if_GtNum()) conds.push_back(sql_quote_ident(g->prop) + " > " + plain_decimal(g->n));
    else if (auto* l = p.if_LtNum()) conds.push_back(sql_quote_ident(l->prop) + " < " + plain_decimal(l->n));
  }
  if (conds.empty()) conds.push_back("1 = 1");
  if (!incoming.empty()) {
    std::string in = "\"id\" IN (";
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (i) in += ", ";
      in += sql_quote_literal(incoming[i].id);
    }
    conds.push_back(in + ")");
  }
  std::string sql = "SELECT \"id\" FROM \"nodes\" WHERE ";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i) sql += " AND ";
    sql += conds[i];
  }
  return sql;
}

// ---- user-function row batch

Bytes encode_udf_rows(const Rows& rows) {
  ov::codec::Writer w;
  w.write_array_header(rows.size());
  for (auto& r : rows) {
    w.write_array_header(2);
    w.write_str(r.id);
    if (r.score) w.write_f32(*r.score);
    else w.write_nil();
  }
  if (!w.ok()) return {};
  return w.take();
}

ov::Result<Rows> decode_udf_rows(ByteView bytes) {
  ov::codec::Reader r(bytes, 64);
  OV_ASSIGN_OR_RETURN(std::uint32_t n, r.read_array_header());
  Rows out;
  out.reserve(std::min<std::size_t>(n, bytes.size()));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(std::uint32_t m, r.read_array_header());
    if (m < 2) return ov::Error("row " + std::to_string(i) + " has " + std::to_string(m) + " items, expected 2");
    OV_ASSIGN_OR_RETURN(std::string_view id, r.read_str());
    OV_ASSIGN_OR_RETURN(auto h, r.read_head());
    std::optional<float> score;
    switch (h.family) {
      case ov::codec::Family::Nil: break;
      case ov::codec::Family::UInt: score = static_cast<float>(h.u); break;
      case ov::codec::Family::Int: score = static_cast<float>(h.i); break;
      case ov::codec::Family::F32: score = h.f32; break;
      case ov::codec::Family::F64: score = static_cast<float>(h.f64); break;
      default: return ov::Error("row " + std::to_string(i) + " score is neither a number nor nil");
    }
    PlanRow row{std::string(id), score};
    for (std::uint32_t k = 2; k < m; ++k) OV_TRY(r.skip());
    out.push_back(std::move(row));
  }
  return out;
}

Rows http_json_rows(const ov::codec::Json& array, const std::string& id_field,
                    const std::optional<std::string>& score_field) {
  using T = ov::codec::Json::Type;
  std::vector<std::pair<std::string, std::optional<float>>> raw;
  Rows out;
  IdSet seen;
  if (array.type() != T::Array) return out;
  for (auto& e : array.as_array()) {
    if (e.type() != T::Object) continue;
    auto& o = e.as_object();
    auto it = o.find(id_field);
    if (it == o.end()) continue;
    std::string id = it->second.type() == T::String
                         ? it->second.as_string()
                         : ov::types::to_json_text(ov::types::value_from_json(it->second));
    std::optional<float> score;
    if (score_field) {
      auto s = o.find(*score_field);
      if (s != o.end()) {
        auto v = ov::types::value_from_json(s->second).number_f64();
        if (v) score = static_cast<float>(*v);
      }
    }
    if (seen.insert(id).second) out.push_back({std::move(id), score});
  }
  return out;
}

// ---- federation allow-list

std::string federation_host_of(std::string_view a) {
  // key=value DSN form ("host=db.example port=5432 ...").
  if (a.find("://") == std::string_view::npos) {
    auto p = a.find("host=");
    if (p == std::string_view::npos) return {};
    auto v = a.substr(p + 5);
    return std::string(v.substr(0, v.find_first_of(" \t;")));
  }
  auto rest = a.substr(a.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

namespace {
std::string ascii_lower_text(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}
}  // namespace

std::vector<std::string> federation_allow_from(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view list = *text;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.push_back(ascii_lower_text(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool federation_host_allowed(std::string_view host) {
  if (host.empty()) return false;
  const std::string h = ascii_lower_text(host);
  for (const auto& allowed : plan_options().federation_allow)
    if (allowed == h) return true;
  return false;
}

}  // namespace ov::plan
