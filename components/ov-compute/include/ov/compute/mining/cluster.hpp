// Clustering of feature rows: density-based (DBSCAN), agglomerative
// (single, complete or average linkage), a diagonal Gaussian mixture by
// expectation-maximisation, and k-medoids; a label per row and a summary
// per label. Only the mixture draws random numbers (the seeded mining
// generator, in its seeding step), so replay reproduces every result.
//
// Limits: agglomerative clustering and k-medoids hold an n x n matrix and
// refuse more than kMaxPairwiseRows rows; rows shorter than the first are
// refused (the centroid and mixture steps read every column).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

enum class Linkage { Single, Complete, Average };

struct DbscanSpec {
  double eps = 0.5;
  std::uint64_t min_pts = 5;
};
struct HierarchicalSpec {
  std::uint64_t k = 3;
  Linkage linkage = Linkage::Average;
};
struct GmmSpec {
  std::uint64_t k = 3;
  std::uint64_t max_iter = 100;
  std::uint64_t seed = 0;
};
struct KMedoidsSpec {
  std::uint64_t k = 3;
  std::uint64_t max_iter = 100;
};
using ClusterSpec = std::variant<DbscanSpec, HierarchicalSpec, GmmSpec, KMedoidsSpec>;

struct ClusterSummary {
  std::int64_t cluster_id = 0;          // -1: DBSCAN noise
  std::vector<std::uint64_t> members;  // ascending row indices
  std::vector<double> centroid;
  double score = 0.0;  // mean distance of the members from the centroid
};

struct ClusterResult {
  std::vector<std::int64_t> labels;       // one per row
  std::vector<ClusterSummary> clusters;   // by label ascending
  std::optional<std::vector<std::vector<double>>> responsibilities;  // mixture only
};

Result<ClusterResult> cluster_vectors(const FeatureRows& rows, const ClusterSpec& spec);

// Rows within squared distance `radius2` of row p (p included), ascending.
std::vector<std::uint64_t> dbscan_neighbours(const FeatureRows& rows, std::uint64_t p, double radius2);
std::vector<std::int64_t> dbscan_labels(const FeatureRows& rows, double eps, std::uint64_t min_pts);
Result<std::vector<std::int64_t>> agglomerative_labels(const FeatureRows& rows, std::uint64_t k, Linkage linkage);
struct MixtureFit {
  std::vector<std::int64_t> labels;
  std::vector<std::vector<double>> responsibilities;
};
MixtureFit gmm_cluster(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed);
Result<std::vector<std::int64_t>> kmedoids_labels(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iter);
ClusterResult summarize_clusters(const FeatureRows& rows, std::vector<std::int64_t> labels,
                                 std::optional<std::vector<std::vector<double>>> responsibilities);

}  // namespace ov::compute
