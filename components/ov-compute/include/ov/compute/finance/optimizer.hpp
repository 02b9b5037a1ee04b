// Portfolio weights from expected returns and a covariance matrix (a list
// of rows; only the first n rows and n entries of each are used). Fixed
// iteration counts, no convergence test, so the time depends on n alone.
// Pure functions, safe on any thread. A covariance (or pick matrix) with
// fewer rows or entries than the kernel reads is refused naming the field.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// Gradient ascent on the Sharpe ratio (500 steps of 0.01), each step
// projected onto the budget within [min_weight, max_weight] (defaults 0, 1).
// A min_weight above max_weight, or either NaN, is refused naming both.
ov::Result<PortfolioWeights> optimize_portfolio_mvo(std::span<const double> expected_returns,
                                                    const std::vector<std::vector<double>>& cov_matrix,
                                                    double risk_free_rate, std::optional<double> min_weight,
                                                    std::optional<double> max_weight);
// Equal risk contributions from the inverse-volatility start (1000 steps).
ov::Result<PortfolioWeights> risk_parity_weights(const std::vector<std::vector<double>>& cov_matrix);
// Posterior returns from equilibrium returns and the views, then
// optimize_portfolio_mvo with risk-free rate 0 and bounds 0, 1.
ov::Result<PortfolioWeights> black_litterman_weights(std::span<const double> market_weights,
                                                     const std::vector<std::vector<double>>& cov_matrix,
                                                     std::span<const double> views,
                                                     const std::vector<std::vector<double>>& pick_matrix, double tau,
                                                     double risk_aversion);
// Long-only weights near target_return by a penalised gradient descent,
// each step projected onto the simplex.
ov::Result<PortfolioWeights> efficient_frontier_weights(std::span<const double> expected_returns,
                                                        const std::vector<std::vector<double>>& cov_matrix,
                                                        double target_return);

}  // namespace ov::compute::finance
