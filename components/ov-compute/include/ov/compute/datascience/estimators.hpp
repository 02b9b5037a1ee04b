// The estimator registry: fitting the regression estimators by name (ridge,
// lasso, elastic net, decision tree, random forest, gradient boosting,
// AdaBoost, support-vector regression) into a `FittedModel`, and prediction
// with a model that a client sends back. The randomised estimators draw from
// ChaCha8 seeded from `random_state` with a fixed offset each, so fitting is
// reproducible; the forest fits its trees on the work-stealing pool and
// collects them in tree order, so thread count changes nothing.
//
// Input checks (the estimators' own contracts, reported by name instead of
// read out of bounds): `y` with one value per row of `x`, rows at least as
// long as the first, at most `kMaxEstimators` ensemble members, and at most
// `kMaxPairwiseRows` rows for support-vector regression. Models from clients
// are validated before prediction: tree children must lie after their
// parent inside the node list (so every walk ends) and rows must hold every
// feature a tree tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/compute/datascience/chacha.hpp"
#include "ov/compute/feature_rows.hpp"
#include "ov/method/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

using ov::method::DecisionTree;
using ov::method::EstimatorParams;
using ov::method::FittedModel;
using ov::method::TreeNode;

inline constexpr std::uint64_t kMaxEstimators = 10'000;

// Lower-cases the name (full Unicode) and keeps its alphabetic and numeric
// characters: "Random_Forest" -> "randomforest".
std::string normalize_estimator_name(std::string_view name);

// Fails with "Unknown estimator '{normalized name}'" outside the registry.
Result<FittedModel> fit_estimator(std::string_view name, const FeatureRows& x, const std::vector<double>& y,
                                  const EstimatorParams& params);

// One prediction per row of `x`.
Result<std::vector<double>> predict(const FittedModel& model, const FeatureRows& x);

// Cyclic coordinate descent on (1/2n)|r|^2 + alpha l1 |w|_1 + alpha (1 - l1)/2 |w|^2.
FittedModel fit_elastic_net(const FeatureRows& x, const std::vector<double>& y, double alpha, double l1_ratio,
                            const EstimatorParams& params);
FittedModel fit_ridge(const FeatureRows& x, const std::vector<double>& y, double alpha);

// Component k: sum of x[i][k] over the first n rows, in row order, over n.
std::vector<double> column_means(const FeatureRows& x, std::size_t n, std::size_t p);

// Gaussian elimination with partial pivoting; an unknown whose pivot is
// below 1e-15 comes out 0. Reads the first m components of each row.
std::vector<double> solve_linear_system(const std::vector<std::vector<double>>& rows, const std::vector<double>& rhs);

// ---- regression trees ------------------------------------------------------

struct TreeSettings {
  std::optional<std::uint64_t> max_depth;  // none: unlimited
  std::uint64_t min_samples_split = 2;     // at least 2
  std::uint64_t min_samples_leaf = 1;      // at least 1
  std::optional<std::uint64_t> max_features;
};

// Grows a tree over the listed rows (repeats allowed) by the smallest summed
// squared error of the two children, appending its nodes in pre-order to
// `nodes`; returns the index of its root. Draws (for the feature subset)
// come from `rng` when given.
std::int64_t build_regression_tree(const FeatureRows& x, std::span<const double> targets,
                                   std::vector<std::uint64_t> rows, std::uint64_t depth, const TreeSettings& settings,
                                   std::size_t p, ChaCha8Rng* rng, std::vector<TreeNode>& nodes);

FittedModel fit_random_forest(const FeatureRows& x, const std::vector<double>& y, const EstimatorParams& params,
                              std::uint64_t trees);

// Tree t of a random forest: bootstrap and feature draws from the generator
// seeded base_seed + t + 1.
DecisionTree fit_forest_tree(std::uint64_t t, const FeatureRows& x, const std::vector<double>& y,
                             const TreeSettings& settings, std::uint64_t base_seed);

// The row's leaf value; a component that is not a number goes right. The
// tree must be valid (see validate_tree) and the row long enough.
double walk_tree(const DecisionTree& tree, std::span<const double> row);
Status validate_tree(const DecisionTree& tree);

}  // namespace ov::compute
