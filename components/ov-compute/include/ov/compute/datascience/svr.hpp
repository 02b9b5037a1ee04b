// Epsilon-insensitive support-vector regression for the estimator registry:
// pairwise coordinate steps on one signed coefficient per training row, the
// partner of each step drawn from ChaCha8 seeded random_state + 7. Holds the
// n x n kernel matrix, so it refuses more than kMaxPairwiseRows rows.
#pragma once

#include <span>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/method/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

Result<ov::method::FittedModel> fit_svr(const FeatureRows& x, const std::vector<double>& y,
                                        const ov::method::EstimatorParams& params);

// intercept + sum of dual_coef_j x kernel(row, support_vector_j); the kernel
// is the dot product for exactly "linear", the Gaussian one otherwise.
double svr_decision(const ov::method::FittedModelSvr& model, std::span<const double> row);

}  // namespace ov::compute
