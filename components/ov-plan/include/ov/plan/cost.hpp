// Row estimates and costs of plan operators, and per-property histograms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/plan/exec.hpp"

namespace ov::plan {

struct ColumnHistogram {
  std::array<std::uint32_t, 16> buckets{};
  double min = 0, max = 0;
  std::uint64_t count = 0;
};
using ColumnStats = std::unordered_map<std::string, ColumnHistogram>;

struct PlanStats {
  ColumnStats columns;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t embedding_count = 0;
  double mean_degree = 0;
};

struct OpCost {
  double rows = 0, cpu = 0, io = 0;
};

ColumnStats build_column_stats(const ov::core::GraphView& view);
// Computed once per view and memoised in it.
ColumnStats column_stats_snapshot(const ov::core::GraphView& view);
PlanStats plan_stats_of(const PlanCtx& ctx);

double fraction_above(const ColumnHistogram& h, double x);
std::optional<double> gt_selectivity(const PlanStats& s, const std::string& prop, double x);
std::optional<double> lt_selectivity(const PlanStats& s, const std::string& prop, double x);
double pred_selectivity(const PlanStats& s, const Pred& p);

// b^min + ... + b^max, without walking a wide range term by term.
double hop_sum(double b, std::uint64_t min, std::uint64_t max);

double estimate_rows(const PlanStats& s, const Op& op, double r);
OpCost op_cost(const PlanStats& s, const Op& op, double r);
// (cost, output rows), or nothing when the ordering is rejected.
std::optional<std::pair<double, double>> chain_cost(const PlanStats& s, const std::vector<Op>& ops,
                                                    double r0, double k);
double branch_cost(const PlanStats& s, const std::vector<Op>& ops, double r0);

bool is_reorderable(const Op& op);

}  // namespace ov::plan
