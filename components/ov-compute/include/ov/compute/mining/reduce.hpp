// Dimensionality reduction of feature rows to k coordinates: truncated SVD
// of the uncentred rows, linear discriminant analysis (supervised), and the
// neighbour-graph embeddings UMAP and t-SNE. Our own symmetric Jacobi
// eigen-decomposition serves the linear methods; the embeddings draw from
// the seeded mining generator, so the same rows and settings give the same
// result on replay.
//
// Limits: SVD and LDA refuse non-finite rows and more than
// `kMaxReduceColumns` columns (their d x d matrices); UMAP and t-SNE refuse
// more than `kMaxPairwiseRows` rows (their n x n matrices).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

inline constexpr std::uint64_t kMaxReduceColumns = 4096;

struct SvdReducer {};
struct LdaReducer {};  // uses the labels
struct UmapReducer {
  std::uint64_t n_neighbors = 15;
  double min_dist = 0.1;
  std::uint64_t epochs = 300;
  std::uint64_t seed = 0;
};
struct TsneReducer {
  double perplexity = 30.0;
  std::uint64_t epochs = 300;
  double lr = 100.0;
  std::uint64_t seed = 0;
};
using Reducer = std::variant<SvdReducer, LdaReducer, UmapReducer, TsneReducer>;

struct ReductionResult {
  FeatureRows embedding;                // one row of coordinates per input row
  std::vector<double> singular_values;  // SVD only, largest first
};

// Rows must all be at least as long as the first, which is non-empty (the
// handler's checks). k = clamp(n_components, 1, d); LDA picks its own count.
// LDA without one label per row gives an empty result.
Result<ReductionResult> reduce_dimensions(const FeatureRows& rows, const std::optional<std::vector<std::uint64_t>>& labels,
                                          const Reducer& reducer, std::uint64_t n_components);

// Eigenvalues (diagonal order, unsorted) and eigenvectors of a symmetric
// matrix; vectors[i][j] is component i of the eigenvector of value j.
struct EigenDecomposition {
  std::vector<double> values;
  std::vector<std::vector<double>> vectors;
};
// Classical Jacobi with the largest pivot: at most 100 rotations, stopping
// once every off-diagonal entry is below 1e-12 in absolute value.
EigenDecomposition jacobi_eigen(std::vector<std::vector<double>> a);

// Subtracts from each of the first k columns its mean over the rows.
void center_columns(FeatureRows& rows, std::uint64_t k);
// Rows cut or zero-padded to exactly k values.
FeatureRows resize_rows(const FeatureRows& rows, std::uint64_t k);

// The two embeddings on their own (k already clamped; rows as above).
Result<FeatureRows> umap_embedding(const FeatureRows& rows, std::uint64_t k, const UmapReducer& settings);
Result<FeatureRows> tsne_embedding(const FeatureRows& rows, std::uint64_t k, const TsneReducer& settings);

// The UMAP output curve 1 / (1 + a d^(2b)) fitted to min_dist on a grid.
std::pair<double, double> umap_curve(double min_dist);

}  // namespace ov::compute
