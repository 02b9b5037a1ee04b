// ov-compute_mcvar N: one Monte Carlo value at risk of N samples, as a
// whole process to time beside NumPy drawing and sorting as many.
#include <cstdio>
#include <cstdlib>

#include "ov/compute/finance/risk.hpp"

int main(int argc, char** argv) {
  const auto n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000ull;
  auto var = ov::compute::finance::monte_carlo_var(0.001, 0.02, n, 0.99);
  if (!var.ok()) {
    std::fprintf(stderr, "%s\n", var.message().c_str());
    return 1;
  }
  std::printf("%.6f\n", *var);
  return 0;
}
