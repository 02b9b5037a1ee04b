// Regression trees and the random forest of the estimator registry.
#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "ov/compute/datascience/estimators.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TreeNode leaf(double value) { return TreeNode{-1, 0.0, -1, -1, value}; }

struct Split {
  std::size_t feature = 0;
  double threshold = 0.0;
  std::vector<std::uint64_t> left, right;
};

// The best split of the listed rows, or nothing. Draws the candidate
// features first when a generator and a smaller max_features are given.
std::optional<Split> best_split(const FeatureRows& x, std::span<const double> targets,
                                const std::vector<std::uint64_t>& rows, const TreeSettings& settings, std::size_t p,
                                ChaCha8Rng* rng) {
  std::vector<std::size_t> candidates(p);
  for (std::size_t f = 0; f < p; ++f) candidates[f] = f;
  if (rng && settings.max_features && *settings.max_features < p) {
    const std::size_t keep = static_cast<std::size_t>(*settings.max_features);
    for (std::size_t q = 0; q < keep; ++q) std::swap(candidates[q], candidates[q + rng->below(p - q)]);
    candidates.resize(keep);
  }
  const std::size_t k = rows.size();
  const std::size_t leaf_min = static_cast<std::size_t>(std::min<std::uint64_t>(settings.min_samples_leaf, k));
  std::optional<Split> best;
  double best_sse = std::numeric_limits<double>::infinity();
  std::vector<std::uint64_t> sorted;
  std::vector<double> s(k + 1), q(k + 1);
  for (std::size_t f : candidates) {
    if (k < 2 * leaf_min) break;
    sorted = rows;
    sort_rows_by_feature(sorted, x, f);
    s[0] = q[0] = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double t = targets[sorted[i]];
      s[i + 1] = s[i] + t;
      q[i + 1] = q[i] + t * t;
    }
    for (std::size_t i = leaf_min; i <= k - leaf_min; ++i) {
      const double lo = x[sorted[i - 1]][f], hi = x[sorted[i]][f];
      if (std::fabs(hi - lo) < 1e-12) continue;
      const double left = q[i] - s[i] * s[i] / static_cast<double>(i);
      const double right = (q[k] - q[i]) - (s[k] - s[i]) * (s[k] - s[i]) / static_cast<double>(k - i);
      const double sse = left + right;
      if (sse < best_sse) {
        best_sse = sse;
        if (!best) best.emplace();
        best->feature = f;
        best->threshold = (lo + hi) * 0.5;
        best->left.assign(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i));
        best->right.assign(sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.end());
      }
    }
  }
  return best;
}

}  // namespace

std::int64_t build_regression_tree(const FeatureRows& x, std::span<const double> targets,
                                   std::vector<std::uint64_t> rows, std::uint64_t depth, const TreeSettings& settings,
                                   std::size_t p, ChaCha8Rng* rng, std::vector<TreeNode>& nodes) {
  // Depth-first with an explicit stack (a deep tree must not exhaust the
  // thread's stack); a task's right sibling waits below its left one, so
  // nodes come out in pre-order and draws follow the same order.
  struct Task {
    std::vector<std::uint64_t> rows;
    std::uint64_t depth;
    std::int64_t parent;  // -1 for the root
    bool left;
  };
  const auto root = static_cast<std::int64_t>(nodes.size());
  std::vector<Task> stack;
  stack.push_back({std::move(rows), depth, -1, false});
  while (!stack.empty()) {
    Task task = std::move(stack.back());
    stack.pop_back();
    const auto index = static_cast<std::int64_t>(nodes.size());
    if (task.parent >= 0) {
      auto& parent = nodes[static_cast<std::size_t>(task.parent)];
      (task.left ? parent.left : parent.right) = index;
    }
    const std::size_t k = task.rows.size();
    if (k == 0) {
      nodes.push_back(leaf(kNaN));
      continue;
    }
    double sum = 0.0;
    for (std::uint64_t r : task.rows) sum += targets[r];
    const double mean = sum / static_cast<double>(k);
    const double first = targets[task.rows.front()];
    bool constant = true;
    for (std::uint64_t r : task.rows) constant = constant && std::fabs(targets[r] - first) < 1e-12;
    if ((settings.max_depth && task.depth >= *settings.max_depth) || k < settings.min_samples_split || constant) {
      nodes.push_back(leaf(mean));
      continue;
    }
    auto split = best_split(x, targets, task.rows, settings, p, rng);
    if (!split) {
      nodes.push_back(leaf(mean));
      continue;
    }
    nodes.push_back(TreeNode{static_cast<std::int64_t>(split->feature), split->threshold, -1, -1, mean});
    stack.push_back({std::move(split->right), task.depth + 1, index, false});
    stack.push_back({std::move(split->left), task.depth + 1, index, true});
  }
  return root;
}

DecisionTree fit_forest_tree(std::uint64_t t, const FeatureRows& x, const std::vector<double>& y,
                             const TreeSettings& settings, std::uint64_t base_seed) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  ChaCha8Rng rng(base_seed + t + 1);
  std::vector<std::uint64_t> sample(n);
  for (auto& s : sample) s = rng.below(n);
  DecisionTree tree;
  build_regression_tree(x, y, std::move(sample), 0, settings, p, &rng, tree.nodes);
  return tree;
}

FittedModel fit_random_forest(const FeatureRows& x, const std::vector<double>& y, const EstimatorParams& params,
                              std::uint64_t trees) {
  TreeSettings settings;
  settings.max_depth = params.max_depth;
  settings.min_samples_split = std::max<std::uint64_t>(params.min_samples_split.value_or(2), 2);
  settings.min_samples_leaf = std::max<std::uint64_t>(params.min_samples_leaf.value_or(1), 1);
  settings.max_features = params.max_features;
  const std::uint64_t seed = params.random_state.value_or(0);
  ov::method::FittedModelForest out;
  out.trees.resize(static_cast<std::size_t>(trees));
  // Each tree has its own generator and writes its own slot: the model is
  // the same whatever the pool's scheduling.
  tbb::parallel_for(std::size_t{0}, out.trees.size(),
                    [&](std::size_t t) { out.trees[t] = fit_forest_tree(t, x, y, settings, seed); });
  return FittedModel::make_Forest(std::move(out));
}

}  // namespace ov::compute
