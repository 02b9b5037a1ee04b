// SABR stochastic-volatility model: Hagan's lognormal implied volatility
// and a fit of alpha, rho and nu to a smile with beta fixed. Pure
// functions, safe on any thread.
#pragma once

#include <span>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// Black implied volatility of strike k; 0 when f, k or alpha is not positive.
double sabr_implied_vol(double f, double k, double t, double alpha, double beta, double rho, double nu);
// sabr_implied_vol of every strike, in order.
std::vector<double> sabr_smile(double f, std::span<const double> strikes, double t, double alpha, double beta,
                               double rho, double nu);
// Nelder-Mead fit minimising the RMSE against market_vols (over the shorter
// list), at most 400 steps, spread tolerance 1e-10. Non-finite inputs are
// refused naming the field, since the fit must order its objective values.
ov::Result<SabrFit> sabr_calibrate(double f, double t, std::span<const double> strikes,
                                   std::span<const double> market_vols, double beta);

}  // namespace ov::compute::finance
