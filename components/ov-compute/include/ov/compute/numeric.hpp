// Small numeric routines that several kernels must compute the same way,
// bit for bit, because their results are replayed and compared.
#pragma once

#include <cstdint>

namespace ov::compute {

// x raised to an integer power by binary exponentiation (square-and-multiply
// from the lowest bit), the way an integer power is evaluated everywhere in
// the kernels; powi(x, 0) is 1.
double powi(double x, std::uint64_t n);

// The error function by Abramowitz and Stegun 7.1.26 (absolute error below
// 1.5e-7), odd: erf(-x) = -erf(x). Gives about 1e-9 at 0, not 0.
double erf_approx(double x);

// The standard normal distribution function 0.5 * (1 + erf(z / sqrt 2)) on
// erf_approx.
double normal_cdf_approx(double z);

// The standard normal quantile by Acklam's rational approximation (relative
// error below 1.15e-9, no refinement step): -inf at p <= 0, +inf at p >= 1.
double normal_quantile(double p);

}  // namespace ov::compute
