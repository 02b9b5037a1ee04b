#include "ov/compute/feature_rows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ov::compute {

double squared_row_distance(std::span<const double> a, std::span<const double> b) {
  const std::size_t m = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t c = 0; c < m; ++c) {
    const double d = a[c] - b[c];
    s += d * d;
  }
  return s;
}

double row_distance(std::span<const double> a, std::span<const double> b) {
  return std::sqrt(squared_row_distance(a, b));
}

Status check_pairwise_rows(const char* algorithm, std::uint64_t n) {
  if (n <= kMaxPairwiseRows) return {};
  return make_error(std::string("mining: ") + algorithm + " accepts at most " + std::to_string(kMaxPairwiseRows) +
                    " rows, got " + std::to_string(n));
}

Status check_row_lengths(const char* operation, const char* field, const FeatureRows& rows) {
  const std::size_t p = rows.empty() ? 0 : rows.front().size();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].size() < p)
      return make_error(std::string(operation) + ": row " + std::to_string(i) + " of " + field + " has " +
                        std::to_string(rows[i].size()) + " values, fewer than the first row's " + std::to_string(p));
  return {};
}

Status check_finite_rows(const FeatureRows& rows) {
  for (const auto& r : rows)
    for (double x : r)
      if (!std::isfinite(x)) return make_error("mining: feature rows must be finite");
  return {};
}

}  // namespace ov::compute
