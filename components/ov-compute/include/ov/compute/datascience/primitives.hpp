// Stateless data-science kernels: summary statistics, train/test split,
// ordinary least squares, principal components by power iteration, k-means
// from the first rows, and the losses of model training and alignment
// (softmax, log-softmax, cross-entropy, DPO, the GRPO surrogate, a KL
// estimate). Input whose lengths do not fit gives the empty result stated
// for each; input that would be read out of bounds (rows shorter than the
// first, fewer labels than rows) is refused with an error naming the field.
#pragma once

#include <cstdint>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

struct StatsResult {
  std::vector<double> means, stds, mins, maxs;
  std::vector<std::vector<double>> correlation_matrix;
  std::uint64_t n_samples = 0, n_features = 0;
};

struct SplitResult {
  FeatureRows x_train, x_test;
  std::vector<double> y_train, y_test;
};

struct RegressionResult {
  std::vector<double> coefficients;
  double intercept = 0.0;
  double r_squared = 0.0;
  std::vector<double> residuals;
};

struct PcaResult {
  FeatureRows components;
  std::vector<double> explained_variance, explained_variance_ratio;
  FeatureRows transformed;
};

struct KMeansResult {
  std::vector<std::uint64_t> labels;
  FeatureRows centroids;
  double inertia = 0.0;
  std::uint64_t n_iterations = 0;
};

struct CrossEntropyResult {
  double loss = 0.0;
  std::vector<std::vector<double>> grad;
};

struct DpoLossResult {
  double loss = 0.0;
  std::vector<double> grad_chosen, grad_rejected;
};

struct GrpoResult {
  double loss = 0.0;
  std::vector<double> grad;
};

Result<StatsResult> compute_stats(const FeatureRows& rows);
// Fails when `labels` has fewer entries than `rows`.
Result<SplitResult> train_test_split(const FeatureRows& rows, const std::vector<double>& labels, double test_ratio,
                                     bool shuffle, std::uint64_t seed);
Result<RegressionResult> linear_regression(const FeatureRows& x, const std::vector<double>& y);
Result<PcaResult> pca(const FeatureRows& rows, std::uint64_t n_components);
Result<KMeansResult> kmeans(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter);

std::vector<double> softmax(const std::vector<double>& logits, double temperature);
std::vector<double> log_softmax(const std::vector<double>& logits);
CrossEntropyResult cross_entropy(const std::vector<std::vector<double>>& logits, const std::vector<std::uint64_t>& labels);
DpoLossResult dpo_loss(const std::vector<double>& policy_chosen, const std::vector<double>& policy_rejected,
                       const std::vector<double>& ref_chosen, const std::vector<double>& ref_rejected, double beta);
GrpoResult grpo_surrogate(const std::vector<double>& logprob, const std::vector<double>& old_logprob,
                          const std::vector<double>& advantage, double clip_eps);
double kl_divergence(const std::vector<double>& logprob, const std::vector<double>& ref_logprob);

}  // namespace ov::compute
