// Feature rows as the mining kernels take them, the row distance they all
// measure with, and the input limits of the kernels that compare every pair
// of rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

using FeatureRows = std::vector<std::vector<double>>;

// Pairwise kernels keep n x n matrices; beyond this many rows they refuse.
inline constexpr std::uint64_t kMaxPairwiseRows = 10'000;

// Squared Euclidean distance over the common prefix of the two rows, the
// squares added in component order from zero; 0 for an empty overlap.
double squared_row_distance(std::span<const double> a, std::span<const double> b);
double row_distance(std::span<const double> a, std::span<const double> b);

// "mining: {algorithm} accepts at most 10000 rows, got {n}" beyond the limit.
Status check_pairwise_rows(const char* algorithm, std::uint64_t n);
// Rows shorter than the first: "{operation}: row {i} of {field} has {} values,
// fewer than the first row's {}".
Status check_row_lengths(const char* operation, const char* field, const FeatureRows& rows);
// "mining: feature rows must be finite" when any value is NaN or infinite.
Status check_finite_rows(const FeatureRows& rows);

}  // namespace ov::compute
