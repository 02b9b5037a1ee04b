#include "ov/plan/optimizer.hpp"

#include <algorithm>
#include <cmath>

namespace ov::plan {
namespace {

bool is_rank(const Op& op) { return op.if_Rank() || op.if_RankEmbed(); }

double rows_before(const PlanStats& s, const std::vector<Op>& ops, std::size_t end) {
  double r = 0;
  for (std::size_t i = 0; i < end; ++i) r = estimate_rows(s, ops[i], r);
  return r;
}

class PairRule : public OptimizerRule {
 public:
  PairRule(const char* name, bool (*partner)(const Op&)) : name_(name), partner_(partner) {}
  const char* name() const override { return name_; }
  std::vector<Op> apply(std::vector<Op> ops, const PlanStats& s, const PlanCtx&) const override {
    std::size_t i = 1;
    while (i + 1 < ops.size()) {
      const bool p_first = partner_(ops[i]) && is_rank(ops[i + 1]);
      const bool r_first = is_rank(ops[i]) && partner_(ops[i + 1]);
      if (!p_first && !r_first) {
        ++i;
        continue;
      }
      const std::size_t pi = p_first ? i : i + 1, ri = p_first ? i + 1 : i;
      double r = rows_before(s, ops, i);
      double sp = 1, sr = 1;
      if (r > 0) {
        sp = std::clamp(estimate_rows(s, ops[pi], r) / r, 0.0, 1.0);
        sr = std::clamp(estimate_rows(s, ops[ri], r) / r, 0.0, 1.0);
      }
      if (!(r * sp < 1 || r * sr < 1)) {
        double k = result_size_from(ops, ri + 1);
        double w = std::max(std::round(r), 1.0);
        double pcost = w * sp * 21;
        double rcost = k / std::max(sp, 1e-9) * 21 +
                       64 * std::log2(static_cast<double>(std::max<std::uint64_t>(s.embedding_count, 2)));
        const bool want_p_first = pcost <= rcost;
        if (want_p_first != p_first) std::swap(ops[i], ops[i + 1]);
      }
      i += 2;
    }
    return ops;
  }

 private:
  const char* name_;
  bool (*partner_)(const Op&);
};

class FuseRule : public OptimizerRule {
 public:
  const char* name() const override { return "fuse-rrf-branch-reorder"; }
  std::vector<Op> apply(std::vector<Op> ops, const PlanStats& s, const PlanCtx&) const override {
    walk(ops, 0.0, s);
    return ops;
  }
  static void walk(std::vector<Op>& ops, double r, const PlanStats& s) {
    for (auto& op : ops) {
      if (auto* f = op.if_FuseRrf()) f->branches = reorder_fuse_branches(std::move(f->branches), r, s);
      r = estimate_rows(s, op, r);
    }
  }
};

class ChainRule : public OptimizerRule {
 public:
  const char* name() const override { return "global-chain-cost"; }
  std::vector<Op> apply(std::vector<Op> ops, const PlanStats& s, const PlanCtx&) const override {
    std::size_t i = 1;
    while (i < ops.size()) {
      if (!is_reorderable(ops[i])) {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < ops.size() && is_reorderable(ops[e])) ++e;
      const std::size_t len = e - i;
      if (len >= 3 && len <= 5) {
        double r = rows_before(s, ops, i);
        double k = result_size_from(ops, e);
        std::vector<Op> run(ops.begin() + static_cast<std::ptrdiff_t>(i),
                            ops.begin() + static_cast<std::ptrdiff_t>(e));
        if (auto best = best_order(run, r, k, s)) {
          for (std::size_t j = 0; j < len; ++j) ops[i + j] = std::move((*best)[j]);
        }
      }
      i = e;
    }
    return ops;
  }
};

bool filter_or_asof(const Op& op) { return op.if_Filter() || op.if_AsOf(); }
bool reason(const Op& op) { return op.if_Reason() != nullptr; }

}  // namespace

double result_size_from(const std::vector<Op>& ops, std::size_t from) {
  for (std::size_t i = from; i < ops.size(); ++i)
    if (auto* l = ops[i].if_Limit()) return l->k == 0 ? 1.0 : static_cast<double>(l->k);
  return 10.0;
}

std::vector<std::unique_ptr<OptimizerRule>> optimizer_rules() {
  std::vector<std::unique_ptr<OptimizerRule>> r;
  r.push_back(std::make_unique<PairRule>("filter-asof-before-rank", &filter_or_asof));
  r.push_back(std::make_unique<PairRule>("reason-rank-reorder", &reason));
  r.push_back(std::make_unique<FuseRule>());
  r.push_back(std::make_unique<ChainRule>());
  return r;
}

std::vector<std::string> optimizer_rule_names() {
  std::vector<std::string> out;
  for (auto& r : optimizer_rules()) out.emplace_back(r->name());
  return out;
}

std::vector<Op> optimize_with(std::vector<Op> ops, const PlanStats& stats, const PlanCtx& ctx) {
  for (auto& rule : optimizer_rules()) ops = rule->apply(std::move(ops), stats, ctx);
  return ops;
}

std::vector<Op> optimize_ops(const std::vector<Op>& ops, const PlanCtx& ctx) {
  PlanStats stats = plan_stats_of(ctx);
  return optimize_with(ops, stats, ctx);
}

std::vector<Op> maybe_optimize_ops(std::vector<Op> ops, const PlanCtx& ctx) {
  if (cost_opt_disabled()) return ops;
  return optimize_ops(ops, ctx);
}

std::vector<std::vector<std::size_t>> order_permutations(const std::vector<std::size_t>& positions) {
  if (positions.empty()) return {{}};
  std::vector<std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    std::vector<std::size_t> rest;
    for (std::size_t j = 0; j < positions.size(); ++j)
      if (j != i) rest.push_back(positions[j]);
    for (auto& tail : order_permutations(rest)) {
      std::vector<std::size_t> o{positions[i]};
      o.insert(o.end(), tail.begin(), tail.end());
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::optional<std::vector<Op>> best_order(const std::vector<Op>& ops, double r0, double k,
                                          const PlanStats& stats) {
  if (ops.size() > 5) return std::nullopt;
  std::vector<std::size_t> pos(ops.size());
  for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  std::optional<std::vector<std::size_t>> best;
  double best_cost = 0;
  for (auto& order : order_permutations(pos)) {
    std::vector<Op> cand;
    cand.reserve(order.size());
    for (auto p : order) cand.push_back(ops[p]);
    auto c = chain_cost(stats, cand, r0, k);
    if (!c) continue;
    if (!best || c->first < best_cost - 1e-9) {
      best = order;
      best_cost = c->first;
    }
  }
  if (!best) return std::nullopt;
  std::vector<Op> out;
  for (auto p : *best) out.push_back(ops[p]);
  return out;
}

std::vector<std::vector<Op>> reorder_fuse_branches(std::vector<std::vector<Op>> branches, double r0,
                                                   const PlanStats& stats) {
  for (auto& b : branches) FuseRule::walk(b, r0, stats);
  std::vector<std::pair<double, std::size_t>> keyed;
  for (std::size_t i = 0; i < branches.size(); ++i)
    keyed.emplace_back(branch_cost(stats, branches[i], r0), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<Op>> out;
  out.reserve(branches.size());
  for (auto& [c, i] : keyed) out.push_back(std::move(branches[i]));
  return out;
}

std::vector<Op> replan_suffix(const std::vector<Op>& rest, double estimated, double actual,
                              const PlanStats& stats, const PlanCtx&) {
  std::vector<Op> ops = rest;
  if (ops.empty() || std::fabs(actual - estimated) / std::max(estimated, 1.0) <= 0.5) return ops;
  std::size_t j = 0;
  while (j < ops.size() && is_reorderable(ops[j])) ++j;
  if (j < 2) return ops;
  const std::size_t w = std::min<std::size_t>(j, 5);
  double k = result_size_from(ops, w);
  std::vector<Op> head(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(w));
  if (auto best = best_order(head, actual, k, stats)) {
    for (std::size_t i = 0; i < w; ++i) ops[i] = std::move((*best)[i]);
  }
  return ops;
}

std::vector<PlanDagNode> optimize_dag(const PlanDag& dag, const PlanCtx& ctx) {
  const std::size_t n = dag.nodes.size();
  if (n == 0) return {};
  PlanStats stats = plan_stats_of(ctx);
  std::vector<PlanDagNode> out = dag.nodes;
  std::vector<std::size_t> consumers(n, 0);
  for (auto& node : dag.nodes)
    for (auto u : node.inputs)
      if (u < n) ++consumers[u];
  auto order = plan_dag_topo_order(dag);
  if (!order) return out;
  std::vector<std::vector<std::size_t>> chains;
  std::vector<std::size_t> chain_of(n, 0);
  for (auto v : *order) {
    const auto& in = dag.nodes[v].inputs;
    if (in.size() == 1 && consumers[in[0]] == 1) {
      chain_of[v] = chain_of[in[0]];
      chains[chain_of[v]].push_back(v);
    } else {
      chain_of[v] = chains.size();
      chains.push_back({v});
    }
  }
  for (auto& chain : chains) {
    if (chain.size() < 2) continue;
    std::vector<Op> ops;
    for (auto v : chain) ops.push_back(dag.nodes[v].op);
    ops = optimize_with(std::move(ops), stats, ctx);
    if (ops.size() != chain.size()) continue;
    for (std::size_t j = 0; j < chain.size(); ++j) out[chain[j]].op = std::move(ops[j]);
  }
  return out;
}

PlanExplanation explain_plan_rewrite(const std::vector<Op>& ops, const ov::core::GraphView& view,
                                     const ov::core::SemanticStore& store) {
  PlanDag dag = plan_dag_from_ops(ops);
  PlanCtx ctx;
  ctx.graph = &view;
  ctx.embeddings = &store;
  auto after = optimize_dag(dag, ctx);
  auto describe = [](const std::vector<PlanDagNode>& nodes) {
    std::vector<NodeDescription> d;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      d.push_back({op_debug_text(nodes[i].op), nodes[i].inputs, i});
    return d;
  };
  PlanExplanation e;
  e.before = describe(dag.nodes);
  e.after = describe(after);
  e.rules = optimizer_rule_names();
  return e;
}

}  // namespace ov::plan
