// Anomaly detection: an outlier score per feature row from one of four
// detectors (robust z-score, isolation forest, local outlier factor,
// one-class SVM), and a flag where the score reaches a threshold. The forest
// draws from the seeded mining generator in a fixed order; the other
// detectors draw nothing, so replay reproduces every score.
//
// Limits: the local outlier factor and the one-class SVM compare every pair
// of rows and refuse more than `kMaxPairwiseRows` rows; the one-class SVM
// refuses non-finite rows (its box bounds need finite values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/compute/mining/rng.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

enum class SvmKernel { Linear, Rbf };

struct ZScoreDetector {};
struct IsolationForestDetector {
  std::uint64_t n_trees = 100;
  std::uint64_t sample_size = 256;
  std::uint64_t seed = 0;
};
struct LofDetector {
  std::uint64_t k = 20;
};
struct OneClassSvmDetector {
  double nu = 0.1;
  SvmKernel kernel = SvmKernel::Rbf;
  double gamma = 0.0;  // not positive: 1 / d
};
using AnomalyDetector = std::variant<ZScoreDetector, IsolationForestDetector, LofDetector, OneClassSvmDetector>;

// 3.5, 0.6, 1.5 and 0.0 in the order of the variants.
double default_anomaly_threshold(const AnomalyDetector& detector);

struct AnomalyResult {
  std::vector<double> scores;
  std::vector<bool> flags;  // score >= threshold (one-class SVM: score > threshold); NaN never
  double threshold = 0.0;
};

// Rows must all be at least as long as the first (the handler's checks).
Result<AnomalyResult> detect_anomalies(const FeatureRows& rows, const AnomalyDetector& detector,
                                       std::optional<double> threshold);

std::vector<double> zscore_scores(const FeatureRows& rows);
std::vector<double> isolation_forest_scores(const FeatureRows& rows, std::uint64_t n_trees, std::uint64_t sample_size,
                                            std::uint64_t seed);
Result<std::vector<double>> lof_scores(const FeatureRows& rows, std::uint64_t k);
Result<std::vector<double>> one_class_svm_scores(const FeatureRows& rows, SvmKernel kernel, double gamma, double nu);

// A node of an isolation tree over sample rows (by index into the rows).
struct IsolationNode {
  std::uint64_t size = 0;  // rows that reached a leaf
  std::size_t feature = 0;
  double split = 0.0;
  std::unique_ptr<IsolationNode> left, right;  // both set for a split
  bool leaf() const { return !left; }
};
std::unique_ptr<IsolationNode> build_isolation_tree(const FeatureRows& rows, std::vector<std::uint64_t> sample,
                                                    std::size_t d, std::uint64_t depth, std::uint64_t height_limit,
                                                    MiningRng& rng);

// The one-class SVM's kernel, one value for two rows over their common prefix.
class SvmKernelFunction {
 public:
  virtual ~SvmKernelFunction() = default;
  virtual double operator()(std::span<const double> a, std::span<const double> b) const = 0;
};
class LinearKernel final : public SvmKernelFunction {
 public:
  double operator()(std::span<const double> a, std::span<const double> b) const override;
};
class RbfKernel final : public SvmKernelFunction {
 public:
  explicit RbfKernel(double gamma) : gamma_(gamma) {}
  double operator()(std::span<const double> a, std::span<const double> b) const override;

 private:
  double gamma_;
};

}  // namespace ov::compute
