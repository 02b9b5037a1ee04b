#include "ov/compute/numeric.hpp"

#include <cmath>

namespace ov::compute {

double powi(double x, std::uint64_t n) {
  double r = 1.0;
  while (true) {
    if (n & 1) r *= x;
    n >>= 1;
    if (n == 0) break;
    x *= x;
  }
  return r;
}

double erf_approx(double x) {
  if (std::signbit(x)) return -erf_approx(-x);
  const double t = 1.0 / (1.0 + 0.3275911 * x);
  return 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                   std::exp(-x * x);
}

}  // namespace ov::compute
