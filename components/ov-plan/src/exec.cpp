// The runner, the row utilities and the graph, filter, ranking, fusion and
// limit operators.
#include "ov/plan/exec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <unordered_map>

#include "ov/core/registry/semantic.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/geo/predicates.hpp"
#include "ov/geo/wkt.hpp"
#include "ov/plan/cost.hpp"
#include "ov/plan/optimizer.hpp"
#include "ov/plan/uql.hpp"
#include "ov/util/siphash.hpp"
#include "ops_internal.hpp"
#include "ov/util/float_text.hpp"
#include "ov/plan/options.hpp"

namespace ov::plan {

using ov::core::GraphView;
using ov::types::Value;

PlanCtx with_embedder(PlanCtx ctx, const TextEmbedder* embedder) {
  ctx.embedder = embedder;
  return ctx;
}

// ---- row utilities

std::vector<std::string> row_ids(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(r.id);
  return out;
}

IdSet row_id_set(const Rows& rows) {
  IdSet s;
  s.reserve(rows.size());
  for (auto& r : rows) s.insert(r.id);
  return s;
}

Rows retain_rows_in(Rows rows, const IdSet& ids) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const PlanRow& r) { return !ids.count(r.id); }),
             rows.end());
  return rows;
}

Rows ids_to_rows(const std::vector<std::string>& ids) {
  Rows out;
  IdSet seen;
  for (auto& id : ids)
    if (seen.insert(id).second) out.push_back({id, std::nullopt});
  return out;
}

Rows scored_to_rows(const std::vector<std::pair<std::string, float>>& scored) {
  Rows out;
  IdSet seen;
  for (auto& [id, s] : scored)
    if (seen.insert(id).second) out.push_back({id, s});
  return out;
}

Rows dedup_by_string_key(Rows rows) {
  IdSet seen;
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const PlanRow& r) { return !seen.insert(r.id).second; }),
             rows.end());
  return rows;
}

// ---- shared helpers of the operators

namespace detail {

std::optional<Value> node_value(const GraphView& g, std::string_view id) {
  auto it = g.node_properties.find(id);
  if (it == g.node_properties.end() || !it->second) return std::nullopt;
  return ov::core::decode_value(ov::core::view_of(*it->second));
}

std::optional<ov::types::Object> node_object(const GraphView& g, std::string_view id) {
  auto it = g.node_properties.find(id);
  if (it == g.node_properties.end() || !it->second) return std::nullopt;
  return ov::core::decode_map(*it->second);
}

bool has_text(const ov::types::Object& o, std::string_view key, std::string_view want) {
  auto it = o.find(key);
  return it != o.end() && it->second.is_string() && it->second.as_string() == want;
}

// Stable order: score descending, then id ascending.
void sort_by_score_then_id(std::vector<std::pair<std::string, float>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (a.second < b.second) return false;
    if (a.second == b.second) return a.first < b.first;
    return false;  // unordered (NaN): keep place
  });
}

}  // namespace detail

using namespace detail;

// ---- Scan and Filter

namespace {

Rows op_scan(const OpScan& s, const PlanCtx& ctx) {
  std::vector<std::string> ids;
  for (const auto& [id, buf] : ctx.graph->node_properties) {
    if (!buf) continue;
    auto obj = ov::core::decode_map(*buf);
    if (obj && has_text(*obj, "type", s.label)) ids.push_back(id);
  }
  return ids_to_rows(ids);
}

// The text form a property value is compared with by Eq.
std::optional<std::string> value_text(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_uint()) return std::to_string(v.as_uint());
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_float()) return plain_decimal(v.as_float());
  if (v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
  return std::nullopt;
}

bool simple_holds(const ov::types::Object& o, const Pred& p) {
  if (auto* e = p.if_Eq()) {
    auto it = o.find(e->prop);
    if (it == o.end()) return false;
    auto t = value_text(it->second);
    return t && *t == e->value;
  }
  auto num = [&](const std::string& prop) -> std::optional<double> {
    auto it = o.find(prop);
    if (it == o.end()) return std::nullopt;
    return it->second.number_f64();
  };
  if (auto* g = p.if_GtNum()) {
    auto x = num(g->prop);
    return x && *x > g->n;
  }
  if (auto* l = p.if_LtNum()) {
    auto x = num(l->prop);
    return x && *x < l->n;
  }
  return false;
}

bool is_simple(const Pred& p) { return p.if_Eq() || p.if_GtNum() || p.if_LtNum(); }
bool is_spatial(const Pred& p) { return p.index() >= Pred::kSpatialWithin; }

// Spatial predicate fields in one shape.
struct SpatialPred {
  const std::string* column;
  const std::string* wkt;
  double distance = 0;
};
SpatialPred spatial_fields(const Pred& p) {
  switch (p.index()) {
#define OV_SP(V) \
  case Pred::k##V: return {&p.if_##V()->column, &p.if_##V()->wkt};
    OV_SP(SpatialWithin)
    OV_SP(SpatialContains)
    OV_SP(SpatialCovers)
    OV_SP(SpatialTouches)
    OV_SP(SpatialCrosses)
    OV_SP(SpatialOverlaps)
    OV_SP(SpatialEquals)
    OV_SP(SpatialDisjoint)
#undef OV_SP
    case Pred::kSpatialDWithin: {
      auto* d = p.if_SpatialDWithin();
      return {&d->column, &d->wkt, d->distance};
    }
    default: return {nullptr, nullptr};
  }
}

bool spatial_test(const Pred& p, const ov::geo::Geometry& g, const ov::geo::Geometry& q, double dist) {
  using namespace ov::geo;
  switch (p.index()) {
    case Pred::kSpatialWithin: return geometry_within(g, q);
    case Pred::kSpatialDWithin: return geometry_distance(g, q) <= dist;
    case Pred::kSpatialContains: return geometry_contains(g, q);
    case Pred::kSpatialCovers: return geometry_within(q, g);
    case Pred::kSpatialTouches: return geometry_touches(g, q);
    case Pred::kSpatialCrosses: return geometry_crosses(g, q);
    case Pred::kSpatialOverlaps: return geometry_overlaps(g, q);
    case Pred::kSpatialEquals: return geometry_equals(g, q);
    case Pred::kSpatialDisjoint: return !geometry_intersects(g, q);
    default: return false;
  }
}

ov::Result<Rows> op_filter(const OpFilter& f, Rows rows, const PlanCtx& ctx) {
  const GraphView& g = *ctx.graph;
  std::vector<Pred> simple;
  std::vector<const Pred*> spatial, jpath;
  for (auto& p : f.preds) {
    if (is_simple(p)) simple.push_back(p);
    else if (is_spatial(p)) spatial.push_back(&p);
    else jpath.push_back(&p);
  }
  // Simple comparisons, evaluated on the decoded properties (the same rows
  // the `nodes` statement of filter_sql_text selects).
  if (rows.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, buf] : g.node_properties) {
      std::optional<ov::types::Object> obj;
      if (!simple.empty()) {
        if (!buf || !(obj = ov::core::decode_map(*buf))) continue;
      }
      bool ok = true;
      for (auto& p : simple)
        if (!simple_holds(*obj, p)) { ok = false; break; }
      if (ok) ids.push_back(id);
    }
    rows = ids_to_rows(ids);
  } else {
    IdSet keep;
    for (auto& r : rows) {
      if (keep.count(r.id)) continue;
      auto it = g.node_properties.find(r.id);
      if (it == g.node_properties.end()) continue;
      if (!simple.empty()) {
        auto obj = it->second ? ov::core::decode_map(*it->second) : std::nullopt;
        if (!obj) continue;
        bool ok = true;
        for (auto& p : simple)
          if (!simple_holds(*obj, p)) { ok = false; break; }
        if (!ok) continue;
      }
      keep.insert(r.id);
    }
    rows = retain_rows_in(std::move(rows), keep);
  }
  for (const Pred* p : spatial) {
    auto sp = spatial_fields(*p);
    auto q = ov::geo::parse_ewkt_geometry(*sp.wkt);
    if (!q) return q.error();
    IdSet keep;
    for (auto& r : rows) {
      auto obj = node_object(g, r.id);
      if (!obj) continue;
      auto it = obj->find(*sp.column);
      if (it == obj->end() || !it->second.is_string()) continue;
      auto geom = ov::geo::parse_ewkt_geometry(it->second.as_string());
      if (!geom) continue;
      if (spatial_test(*p, *geom, *q, sp.distance)) keep.insert(r.id);
    }
    rows = retain_rows_in(std::move(rows), keep);
  }
  for (const Pred* p : jpath) {
    auto* jp = p->if_JsonPath();
    auto path = parse_json_path(jp->path);
    IdSet keep;
    for (auto& r : rows) {
      if (!path) break;  // an unparsable path matches nothing
      auto v = node_value(g, r.id);
      if (!v) continue;
      if (json_path_op_holds(*path, *v, jp->op)) keep.insert(r.id);
    }
    rows = retain_rows_in(std::move(rows), keep);
  }
  return rows;
}

// ---- Traverse

bool edge_matches(const GraphView& g, const std::string& src, const std::string& dst,
                  const std::string& rel) {
  auto it = g.edge_properties.find(ov::core::EdgeKeyView{src, dst});
  if (it == g.edge_properties.end()) return false;
  for (auto& buf : it->second) {
    if (!buf) continue;
    auto obj = ov::core::decode_map(*buf);
    if (!obj) continue;
    const Value* t = nullptr;
    for (const char* key : {"relationship", "type", "rel_type"}) {
      auto f = obj->find(key);
      if (f != obj->end()) {
        t = &f->second;
        break;
      }
    }
    if (t && t->is_string() && t->as_string() == rel) return true;
  }
  return false;
}

Rows op_traverse(const OpTraverse& t, const Rows& rows, const PlanCtx& ctx) {
  const GraphView& g = *ctx.graph;
  const auto& topo = g.graph;
  std::vector<std::uint32_t> frontier;
  std::unordered_set<std::uint32_t> visited;
  for (auto& r : rows) {
    auto it = g.node_map.find(r.id);
    if (it == g.node_map.end() || !topo.contains_node(it->second)) continue;
    frontier.push_back(it->second);
    visited.insert(it->second);
  }
  std::vector<std::string> out;
  IdSet out_set;
  // The loop ends when the frontier empties, which happens after at most
  // node-count levels, so a huge `max` cannot make it run long.
  std::uint64_t depth = 0;
  while (depth < t.max && !frontier.empty()) {
    ++depth;
    std::vector<std::uint32_t> next;
    for (auto v : frontier) {
      const std::string& src = topo.node_weight(v);
      for (auto e = topo.first_edge(v, ov::core::kOutgoing); e != ov::core::kNoIndex;
           e = topo.next_edge(e, ov::core::kOutgoing)) {
        auto dst = topo.edge_target(e);
        const std::string& dst_id = topo.node_weight(dst);
        if (!edge_matches(g, src, dst_id, t.rel)) continue;
        if (visited.insert(dst).second) next.push_back(dst);
        if (depth >= t.min && out_set.insert(dst_id).second) out.push_back(dst_id);
      }
    }
    frontier = std::move(next);
  }
  return ids_to_rows(out);
}

// ---- ranking

std::string vector_text(const std::vector<float>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    auto t = ov::util::shortest_chars(v[i]);
    if (std::isfinite(v[i]) && t.find_first_of(".eEn") == std::string::npos) t += ".0";
    s += t;
  }
  return s + "]";
}

// Cosine similarity of q with every stored embedding whose id is a
// candidate; the k best, best first.
std::vector<std::pair<std::string, float>> exact_search(const ov::core::SemanticStore& st,
                                                        const std::vector<float>& q, std::size_t k,
                                                        const IdSet& candidates) {
  std::vector<std::pair<std::string, float>> out;
  const std::size_t d = st.dim;
  if (d == 0 || st.count() == 0 || q.empty() || k == 0) return out;
  float qn = ov::core::embedding_norm(q.data(), q.size());
  if (qn == 0) return out;
  const std::size_t n = std::min(d, q.size());
  for (std::size_t s = 0; s < st.count(); ++s) {
    const std::string& id = st.ids[s];
    if (id.empty() || !candidates.count(id)) continue;
    const float* row = st.data.data() + s * d;
    float dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += row[i] * q[i];
    float nr = st.norms.size() > s ? st.norms[s] : ov::core::embedding_norm(row, d);
    if (nr == 0) continue;
    out.emplace_back(id, dot / (nr * qn));
  }
  auto better = [](const auto& a, const auto& b) { return a.second > b.second; };
  if (out.size() > k) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), better);
    out.resize(k);
  } else {
    std::sort(out.begin(), out.end(), better);
  }
  return out;
}

}  // namespace

// The index answers only when it is in use, covers exactly the store's
// current rows and has the query's dimension; below 4,096 rows the exact
// scan is cheaper anyway.
CandidateHits search_candidates(const ov::core::SemanticStore& st, const std::vector<float>& q, std::size_t k,
                                const IdSet& candidates) {
  CandidateHits out;
  if (candidates.empty() || k == 0) return out;
  // A zero query has no direction: neither path can rank by it.
  if (q.empty() || ov::core::embedding_norm(q.data(), q.size()) == 0) return out;
  if (st.count() >= ov::core::registry::kAnnMinEmbeddings && st.ann.state && st.ann.state->ann_ready.load()) {
    const auto& x = *st.ann.state;
    std::shared_lock index_lock(x.ann_lock);
    if (x.ann) {
      std::uint64_t built = 0;
      {
        std::shared_lock count_lock(x.count_lock);
        built = x.indexed_count;
      }
      if (built == st.count() && x.ann->dim == q.size()) {
        out.hits = ov::core::registry::ann_search_among(*x.ann, q, k, candidates);
        out.from_index = true;
        return out;
      }
    }
  }
  out.hits = exact_search(st, q, k, candidates);
  return out;
}

namespace {

ov::Result<Rows> op_rank(const OpRank& r, const Rows& rows, const PlanCtx& ctx) {
  IdSet cand = row_id_set(rows);
  if (cand.empty()) return Rows{};
  const auto& st = *ctx.embeddings;
  if (st.dim != 0 && r.query.size() != st.dim) {
    return ov::Error("RANK BY ~" + vector_text(r.query) +
                     ": query vector dimension mismatch — expected " + std::to_string(st.dim) +
                     " (the store's embedding dimension), got " + std::to_string(r.query.size()));
  }
  return scored_to_rows(search_candidates(st, r.query, cand.size(), cand).hits);
}

ov::Result<Rows> op_rank_embed(const OpRankEmbed& r, const Rows& rows, const PlanCtx& ctx) {
  if (!ctx.embedder) {
    return ov::Error("RANK BY ~ \"" + r.text +
                     "\": no server-side text embedder is bound on this query (bind one via "
                     "PlanCtx::with_embedder, or pass an inline literal vector `RANK BY ~[…]`)");
  }
  auto q = ctx.embedder->embed(r.text);
  if (!q) return q.error();
  IdSet cand = row_id_set(rows);
  return scored_to_rows(search_candidates(*ctx.embeddings, *q, std::max<std::size_t>(cand.size(), 1), cand).hits);
}

Rows op_rank_node_distance(const OpRankNodeDistance& r, Rows rows, const PlanCtx& ctx) {
  if (rows.empty()) return rows;
  const GraphView& g = *ctx.graph;
  const auto& topo = g.graph;
  std::unordered_map<std::string, std::uint64_t> dist;
  auto it = g.node_map.find(r.center);
  if (it != g.node_map.end() && topo.contains_node(it->second)) {
    std::unordered_set<std::uint32_t> seen{it->second};
    std::deque<std::pair<std::uint32_t, std::uint64_t>> queue{{it->second, 0}};
    dist[r.center] = 0;
    while (!queue.empty()) {
      auto [v, d] = queue.front();
      queue.pop_front();
      for (auto e = topo.first_edge(v, ov::core::kOutgoing); e != ov::core::kNoIndex;
           e = topo.next_edge(e, ov::core::kOutgoing)) {
        auto w = topo.edge_target(e);
        if (!seen.insert(w).second) continue;
        dist[topo.node_weight(w)] = d + 1;
        queue.emplace_back(w, d + 1);
      }
    }
  }
  std::vector<std::pair<std::string, float>> scored;
  for (auto& row : rows) {
    auto d = dist.find(row.id);
    float s = d == dist.end() ? 0.0f : static_cast<float>(1.0 / (static_cast<double>(d->second) + 1.0));
    scored.emplace_back(row.id, s);
  }
  sort_by_score_then_id(scored);
  return scored_to_rows(scored);
}

Rows op_rank_mentions(const Rows& rows, const PlanCtx& ctx) {
  const GraphView& g = *ctx.graph;
  const auto& topo = g.graph;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::uint64_t m = 0;
  for (auto& row : rows) {
    std::uint64_t c = 0;
    auto it = g.node_map.find(row.id);
    if (it != g.node_map.end() && topo.contains_node(it->second)) {
      for (auto e = topo.first_edge(it->second, ov::core::kIncoming); e != ov::core::kNoIndex;
           e = topo.next_edge(e, ov::core::kIncoming))
        ++c;
    }
    m = std::max(m, c);
    counts.emplace_back(row.id, c);
  }
  std::vector<std::pair<std::string, float>> scored;
  for (auto& [id, c] : counts)
    scored.emplace_back(id, m > 0 ? static_cast<float>(static_cast<double>(c) / static_cast<double>(m)) : 0.0f);
  sort_by_score_then_id(scored);
  return scored_to_rows(scored);
}

const float* embedding_of(const ov::core::SemanticStore& st, const std::string& id) {
  auto it = st.slot_of.find(id);
  if (it == st.slot_of.end() || st.dim == 0) return nullptr;
  return st.data.data() + it->second * st.dim;
}

Rows op_rank_mmr(const OpRankMmr& m, Rows rows, const PlanCtx& ctx) {
  const std::size_t n = rows.size();
  if (n < 2) return rows;
  const auto& st = *ctx.embeddings;
  const std::size_t d = st.dim;
  std::vector<float> rel(n);
  std::vector<const float*> emb(n);
  std::vector<float> norm(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    rel[i] = rows[i].score ? *rows[i].score : static_cast<float>(1.0 / (static_cast<double>(i) + 1.0));
    emb[i] = embedding_of(st, rows[i].id);
    if (emb[i]) norm[i] = ov::core::embedding_norm(emb[i], d);
  }
  const std::size_t K = (m.k != 0 && m.k <= n) ? static_cast<std::size_t>(m.k) : n;
  float lambda = m.lambda;
  if (!(lambda >= 0)) lambda = 0;  // NaN and negatives
  lambda = std::min(lambda, 1.0f);
  std::vector<std::size_t> remaining(n), selected;
  for (std::size_t i = 0; i < n; ++i) remaining[i] = i;
  auto cosine = [&](std::size_t a, std::size_t b) -> float {
    if (norm[a] == 0 || norm[b] == 0) return 0;
    float dot = 0;
    for (std::size_t i = 0; i < d; ++i) dot += emb[a][i] * emb[b][i];
    return dot / (norm[a] * norm[b]);
  };
  while (selected.size() < K) {
    std::size_t best_pos = remaining.size();
    float best = 0;
    for (std::size_t ri = 0; ri < remaining.size(); ++ri) {
      std::size_t c = remaining[ri];
      float sim = 0;
      if (emb[c])
        for (auto s : selected)
          if (emb[s]) sim = std::max(sim, cosine(c, s));
      float v = lambda * rel[c] - (1 - lambda) * sim;
      if (best_pos == remaining.size()) {
        if (!std::isnan(v)) { best_pos = ri; best = v; }
        continue;
      }
      if (v > best || (v == best && rows[c].id < rows[remaining[best_pos]].id)) {
        best_pos = ri;
        best = v;
      }
    }
    if (best_pos == remaining.size()) best_pos = 0;  // every value unordered
    selected.push_back(remaining[best_pos]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_pos));
  }
  std::vector<std::pair<std::string, float>> scored;
  for (std::size_t j = 0; j < selected.size(); ++j)
    scored.emplace_back(rows[selected[j]].id, static_cast<float>(1.0 / (static_cast<double>(j) + 1.0)));
  return scored_to_rows(scored);
}

Rows op_rank_text(const OpRankText& t, const Rows& rows, const PlanCtx& ctx) {
  if (!ctx.text_index) return {};
  IdSet cand = row_id_set(rows);
  std::size_t m = std::max<std::size_t>(cand.size(), 1);
  std::size_t limit = std::max(4 * m, m + 32);
  auto hits = ctx.text_index->search(t.query, limit);
  std::vector<std::pair<std::string, float>> kept;
  for (auto& h : hits)
    if (cand.count(h.first)) kept.push_back(h);
  return scored_to_rows(kept);
}

// ---- fusion and limit

ov::Result<Rows> op_fuse(const OpFuseRrf& f, const Rows& rows, const PlanCtx& ctx) {
  std::vector<std::vector<std::string>> lists;
  for (auto& branch : f.branches) {
    Rows b = rows;
    for (auto& op : branch) {
      auto r = execute_op(op, std::move(b), ctx);
      if (!r) return r.error();
      b = std::move(*r);
    }
    lists.push_back(row_ids(b));
  }
  return scored_to_rows(rrf_fuse(lists, f.k));
}

}  // namespace

std::vector<std::pair<std::string, float>> rrf_fuse(const std::vector<std::vector<std::string>>& lists,
                                                    float k) {
  const float kk = (k > 0) ? k : 60.0f;
  std::unordered_map<std::string, float> score;
  std::vector<std::string> order;
  for (auto& l : lists) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      auto [it, fresh] = score.try_emplace(l[i], 0.0f);
      if (fresh) order.push_back(l[i]);
      it->second += 1.0f / (kk + static_cast<float>(i));
    }
  }
  std::vector<std::pair<std::string, float>> out;
  for (auto& id : order) out.emplace_back(id, score[id]);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (a.second < b.second) return false;
    return a.first < b.first;  // ties and NaN by id
  });
  return out;
}

// ---- runner

namespace {
PlanOptions& options_slot() {
  static PlanOptions o;
  return o;
}
}  // namespace

void set_plan_options(PlanOptions options) { options_slot() = std::move(options); }
const PlanOptions& plan_options() { return options_slot(); }

bool cost_opt_from(std::optional<std::string_view> text) { return !(text && *text == "0"); }

bool cost_opt_disabled() { return !plan_options().cost_opt; }

ov::Result<Rows> run_plan(const Plan& plan, const PlanCtx& ctx) {
  std::vector<Op> ops = plan.ops;
  if (!cost_opt_disabled()) ops = maybe_optimize_ops(std::move(ops), ctx);
  return execute_ops(std::move(ops), ctx);
}

ov::Result<Rows> execute_ops(std::vector<Op> ops, const PlanCtx& ctx) {
  Rows rows;
  if (cost_opt_disabled()) {
    for (auto& op : ops) {
      auto r = execute_op(op, std::move(rows), ctx);
      if (!r) return r.error();
      rows = std::move(*r);
    }
    return rows;
  }
  PlanStats stats = plan_stats_of(ctx);
  double m = 0;
  for (std::size_t j = 0; j < ops.size(); ++j) {
    double est = estimate_rows(stats, ops[j], m);
    Op op = ops[j];
    auto r = execute_op(op, std::move(rows), ctx);
    if (!r) return r.error();
    rows = std::move(*r);
    m = static_cast<double>(rows.size());
    if (j + 1 < ops.size()) {
      std::vector<Op> rest(ops.begin() + static_cast<std::ptrdiff_t>(j + 1), ops.end());
      rest = replan_suffix(rest, est, m, stats, ctx);
      for (std::size_t i = 0; i < rest.size(); ++i) ops[j + 1 + i] = std::move(rest[i]);
    }
  }
  return rows;
}

ov::Result<Rows> execute_op(const Op& op, Rows rows, const PlanCtx& ctx) {
  switch (op.index()) {
    case Op::kScan: return op_scan(*op.if_Scan(), ctx);
    case Op::kFilter: return op_filter(*op.if_Filter(), std::move(rows), ctx);
    case Op::kTraverse: return op_traverse(*op.if_Traverse(), rows, ctx);
    case Op::kRank: return op_rank(*op.if_Rank(), rows, ctx);
    case Op::kRankEmbed: return op_rank_embed(*op.if_RankEmbed(), rows, ctx);
    case Op::kRankNodeDistance: return op_rank_node_distance(*op.if_RankNodeDistance(), std::move(rows), ctx);
    case Op::kRankMentions: return op_rank_mentions(rows, ctx);
    case Op::kRankMmr: return op_rank_mmr(*op.if_RankMmr(), std::move(rows), ctx);
    case Op::kRankText: return op_rank_text(*op.if_RankText(), rows, ctx);
    case Op::kFuseRrf: return op_fuse(*op.if_FuseRrf(), rows, ctx);
    case Op::kLimit: {
      auto k = op.if_Limit()->k;
      if (rows.size() > k) rows.resize(static_cast<std::size_t>(k));
      return rows;
    }
    default: return execute_more(op, std::move(rows), ctx);
  }
}

// ---- hash text embedder

std::vector<float> hash_embed(std::string_view text) {
  std::vector<float> x(8);
  std::string buf;
  for (std::uint64_t i = 0; i < 8; ++i) {
    buf.clear();
    for (int b = 0; b < 8; ++b) buf.push_back(static_cast<char>((i >> (8 * b)) & 0xFF));
    buf.append(text);
    buf.push_back(static_cast<char>(0xFF));
    std::uint64_t h = ov::util::siphash13(0, 0, buf);
    float u = static_cast<float>(static_cast<double>(h) * 0x1p-64);
    x[i] = 2.0f * u - 1.0f;
  }
  float s = 0;
  for (float v : x) s += v * v;
  if (s > 0) {
    float r = std::sqrt(s);
    for (float& v : x) v /= r;
  }
  return x;
}

ov::Result<std::vector<float>> HashTextEmbedder::embed(std::string_view text) const {
  return hash_embed(text);
}

}  // namespace ov::plan
