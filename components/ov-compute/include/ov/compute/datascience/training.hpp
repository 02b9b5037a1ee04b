// Optimiser steps that a caller drives one call at a time, keeping the
// optimiser state itself: Adam and plain gradient descent. Link prediction
// trains with the same Adam step.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::compute {

struct AdamStepResult {
  std::vector<double> params, m, v;
};

// Moment lists of the wrong length (the empty ones of a first step
// included) restart from zero; t = 0 counts as 1. With no params, or grads
// of another length, the three lists come back unchanged.
AdamStepResult adam_step(const std::vector<double>& params, const std::vector<double>& grads,
                         const std::vector<double>& m, const std::vector<double>& v, double lr, double beta1,
                         double beta2, double eps, std::uint64_t t);

// params - grads x lr; lists of different lengths give params unchanged.
std::vector<double> sgd_step(const std::vector<double>& params, const std::vector<double>& grads, double lr);

}  // namespace ov::compute
