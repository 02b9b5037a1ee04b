// Regime detection: a Gaussian hidden Markov model fitted by Baum-Welch in
// log space, then Viterbi labels. Regime k keeps the index it was
// initialised under (regime 0 starts at the lowest quantile). A pure
// function, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

// Largest observations x n_states accepted: each EM table holds that many
// entries.
inline constexpr std::uint64_t kMaxRegimeCells = 10'000'000;
// At most max_iter EM iterations, stopping when the log-likelihood changes
// by less than tol. Refuses n_states above kMaxStates, max_iter above
// kMaxFitIterations and tables above kMaxRegimeCells.
ov::Result<RegimeFit> detect_regimes(std::span<const double> observations, std::uint64_t n_states,
                                     std::uint64_t max_iter, double tol);

}  // namespace ov::compute::finance
