#include "ov/plan/cost.hpp"

#include <algorithm>
#include <cmath>

#include "ov/core/value_codec.hpp"

namespace ov::plan {

ColumnStats build_column_stats(const ov::core::GraphView& view) {
  struct Work {
    std::vector<double> samples;
    double min = 0, max = 0;
    std::uint64_t total = 0;
  };
  std::unordered_map<std::string, Work> work;
  for (const auto& [id, buf] : view.node_properties) {
    if (!buf) continue;
    auto obj = ov::core::decode_map(*buf);
    if (!obj) continue;
    for (const auto& [name, v] : *obj) {
      auto x = v.number_f64();
      if (!x || !std::isfinite(*x)) continue;
      auto [it, fresh] = work.try_emplace(name);
      Work& w = it->second;
      if (fresh) {
        w.samples.push_back(*x);
        w.min = w.max = *x;
        w.total = 1;
        continue;
      }
      w.min = std::min(w.min, *x);
      w.max = std::max(w.max, *x);
      ++w.total;
      if (w.samples.size() <= 8191) w.samples.push_back(*x);
    }
  }
  ColumnStats out;
  for (auto& [name, w] : work) {
    if (!std::isfinite(w.min) || !std::isfinite(w.max) || w.total == 0) continue;
    ColumnHistogram h;
    h.min = w.min;
    h.max = w.max;
    h.count = w.samples.size();
    if (w.max - w.min <= 0) {
      h.buckets[0] = static_cast<std::uint32_t>(w.samples.size());
    } else {
      for (double v : w.samples) {
        double f = std::floor((v - w.min) / (w.max - w.min) * 16.0);
        auto b = static_cast<std::size_t>(std::clamp(f, 0.0, 15.0));
        ++h.buckets[b];
      }
    }
    out.emplace(name, h);
  }
  return out;
}

ColumnStats column_stats_snapshot(const ov::core::GraphView& view) {
  auto& memo = const_cast<ov::core::PlanStatsMemo&>(view.plan_stats_memo);
  auto p = memo.get_or_init<ColumnStats>([&] { return new ColumnStats(build_column_stats(view)); });
  if (!p) return {};  // the slot holds something else; estimate without histograms
  return *p;
}

PlanStats plan_stats_of(const PlanCtx& ctx) {
  PlanStats s;
  if (ctx.graph) {
    s.columns = column_stats_snapshot(*ctx.graph);
    s.node_count = ctx.graph->node_properties.size();
    s.edge_count = ctx.graph->edge_properties.size();
  }
  if (ctx.embeddings) s.embedding_count = ctx.embeddings->count();
  s.mean_degree = s.node_count == 0 ? 0.0
                                    : static_cast<double>(s.edge_count) / static_cast<double>(s.node_count);
  return s;
}

double fraction_above(const ColumnHistogram& h, double x) {
  const double nb = 16;
  if (h.count == 0) return 0.0;
  if (x <= h.min) return 1.0;
  if (x >= h.max) return 0.0;
  double width = (h.max - h.min) / nb;
  double fi = std::floor((x - h.min) / width);
  auto i = static_cast<std::size_t>(std::clamp(fi, 0.0, nb - 1));
  double f = h.buckets[i] *
             std::clamp(((h.min + static_cast<double>(i + 1) * width) - x) / width, 0.0, 1.0);
  for (std::size_t j = i + 1; j < 16; ++j) f += h.buckets[j];
  return std::clamp(f / static_cast<double>(h.count), 0.0, 1.0);
}

std::optional<double> gt_selectivity(const PlanStats& s, const std::string& prop, double x) {
  auto it = s.columns.find(prop);
  if (it == s.columns.end()) return std::nullopt;
  return fraction_above(it->second, x);
}
std::optional<double> lt_selectivity(const PlanStats& s, const std::string& prop, double x) {
  auto it = s.columns.find(prop);
  if (it == s.columns.end()) return std::nullopt;
  return std::clamp(1.0 - fraction_above(it->second, x), 0.0, 1.0);
}

double pred_selectivity(const PlanStats& s, const Pred& p) {
  if (p.if_Eq()) return 0.1;
  if (auto* g = p.if_GtNum()) return gt_selectivity(s, g->prop, g->n).value_or(0.33);
  if (auto* l = p.if_LtNum()) return lt_selectivity(s, l->prop, l->n).value_or(0.33);
  if (p.if_JsonPath()) return 0.4;
  return 0.25;
}

double hop_sum(double b, std::uint64_t min, std::uint64_t max) {
  if (max < min) return 0;
  if (max - min <= 64) {
    double s = 0;
    for (std::uint64_t e = min;; ++e) {
      s += std::pow(b, static_cast<double>(e));
      if (e == max) break;
    }
    return s;
  }
  // Closed form of the geometric series for wide ranges.
  const double lo = std::pow(b, static_cast<double>(min));
  const double terms = static_cast<double>(max - min) + 1.0;
  if (b == 1.0) return terms;
  if (b == 0.0) return min == 0 ? 1.0 : 0.0;
  return lo * (1.0 - std::pow(b, terms)) / (1.0 - b);
}

namespace {
double traverse_s(const PlanStats& s, const OpTraverse& t) {
  return hop_sum(std::max(s.mean_degree, 0.0) * 0.5, t.min, t.max);
}
double log_emb(const PlanStats& s) {
  return std::log2(static_cast<double>(std::max<std::uint64_t>(s.embedding_count, 2)));
}
bool is_rank(const Op& op) { return op.if_Rank() || op.if_RankEmbed(); }
}  // namespace

bool is_reorderable(const Op& op) {
  return op.if_Filter() || op.if_Rank() || op.if_RankEmbed() || op.if_Reason() || op.if_AsOf();
}

double estimate_rows(const PlanStats& s, const Op& op, double r) {
  const double nodes = static_cast<double>(s.node_count);
  if (op.if_Scan()) return std::max(nodes * 0.5, 0.0);
  if (auto* f = op.if_Filter()) {
    double prod = 1;
    for (auto& p : f->preds) prod *= pred_selectivity(s, p);
    return r * std::clamp(prod, 1e-6, 1.0);
  }
  if (auto* t = op.if_Traverse()) {
    if (r <= 0 || t->max < t->min) return 0;
    return std::min(traverse_s(s, *t) * r * 0.7, std::max(nodes, r));
  }
  if (is_rank(op)) {
    const double emb = static_cast<double>(s.embedding_count);
    if (r <= 0) return std::min(emb, 10.0);
    double f = s.node_count == 0 ? 1.0 : std::min(emb / nodes, 1.0);
    return r * f;
  }
  if (op.if_FuseRrf()) return std::max(r, 1.0);
  if (op.if_Reason()) return r > 0 ? r * 0.5 * 0.9 : nodes * 0.5;
  if (op.if_AsOf()) return r > 0 ? r * 0.8 : nodes * 0.8;
  if (auto* l = op.if_Limit()) return std::min(r, static_cast<double>(l->k));
  return r;
}

OpCost op_cost(const PlanStats& s, const Op& op, double r) {
  OpCost c;
  c.rows = estimate_rows(s, op, r);
  if (op.if_Filter()) {
    c.cpu = r;
    c.io = 0.1 * r;
  } else if (auto* t = op.if_Traverse()) {
    if (t->max >= t->min) {
      double S = traverse_s(s, *t);
      c.cpu = 2 * r * S;
      c.io = r * S;
    }
  } else if (is_rank(op)) {
    if (r > 0) {
      c.cpu = 20 * r;
      c.io = r;
    } else {
      c.cpu = 64 * log_emb(s);
      c.io = log_emb(s);
    }
  } else if (op.if_Reason()) {
    c.cpu = r + 500;
    c.io = 0.2 * r;
  } else if (op.if_AsOf()) {
    c.cpu = 2 * r;
    c.io = 0.2 * r;
  } else {
    c.cpu = std::max(r, 1.0);
    c.io = 0.1 * r;
  }
  return c;
}

std::optional<std::pair<double, double>> chain_cost(const PlanStats& s, const std::vector<Op>& ops,
                                                    double r0, double k) {
  double cost = 0, r = r0;
  for (std::size_t p = 0; p < ops.size(); ++p) {
    if (r < 1) return std::nullopt;
    if (p == 0 && is_rank(ops[p])) {
      double sel = 1;
      for (std::size_t q = 1; q < ops.size(); ++q)
        sel *= std::clamp(estimate_rows(s, ops[q], r0) / r0, 0.0, 1.0);
      sel = std::max(sel, 1e-6);
      cost += k / sel * 21 + 64 * log_emb(s);
      r = std::min(k / sel, r);
    } else {
      auto c = op_cost(s, ops[p], r);
      cost += c.cpu + c.io;
      r = estimate_rows(s, ops[p], r);
    }
  }
  if (r < 1) return std::nullopt;
  return std::make_pair(cost, r);
}

double branch_cost(const PlanStats& s, const std::vector<Op>& ops, double r0) {
  double cost = 0, r = r0;
  for (auto& op : ops) {
    auto c = op_cost(s, op, r);
    cost += c.cpu + c.io;
    r = estimate_rows(s, op, r);
  }
  return cost;
}

}  // namespace ov::plan
