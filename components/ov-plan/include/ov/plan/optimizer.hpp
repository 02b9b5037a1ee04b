// Cost-based reordering of plan operators.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/plan/cost.hpp"
#include "ov/plan/dag.hpp"

namespace ov::plan {

class OptimizerRule {
 public:
  virtual ~OptimizerRule() = default;
  virtual const char* name() const = 0;
  virtual std::vector<Op> apply(std::vector<Op> ops, const PlanStats& stats,
                                const PlanCtx& ctx) const = 0;
};

std::vector<std::unique_ptr<OptimizerRule>> optimizer_rules();
std::vector<std::string> optimizer_rule_names();

std::vector<Op> maybe_optimize_ops(std::vector<Op> ops, const PlanCtx& ctx);
std::vector<Op> optimize_ops(const std::vector<Op>& ops, const PlanCtx& ctx);
// Rules applied to a list with statistics already at hand.
std::vector<Op> optimize_with(std::vector<Op> ops, const PlanStats& stats, const PlanCtx& ctx);
std::vector<PlanDagNode> optimize_dag(const PlanDag& dag, const PlanCtx& ctx);

std::vector<Op> replan_suffix(const std::vector<Op>& rest, double estimated, double actual,
                              const PlanStats& stats, const PlanCtx& ctx);
std::optional<std::vector<Op>> best_order(const std::vector<Op>& ops, double r0, double k,
                                          const PlanStats& stats);
std::vector<std::vector<std::size_t>> order_permutations(const std::vector<std::size_t>& positions);
std::vector<std::vector<Op>> reorder_fuse_branches(std::vector<std::vector<Op>> branches, double r0,
                                                   const PlanStats& stats);
// k of the first Limit at or after `from` (0 counts as 1), else 10.
double result_size_from(const std::vector<Op>& ops, std::size_t from);

struct NodeDescription {
  std::string text;
  std::vector<std::uint64_t> inputs;
  std::uint64_t index = 0;
};
struct PlanExplanation {
  std::vector<NodeDescription> before, after;
  std::vector<std::string> rules;
};
PlanExplanation explain_plan_rewrite(const std::vector<Op>& ops, const ov::core::GraphView& view,
                                     const ov::core::SemanticStore& store);

}  // namespace ov::plan
