// Transforms and scores of trading-signal series. Pure functions, safe on
// any thread; NaN marks a position of a result series with no value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ov::compute::finance {

// Exponentially weighted average with alpha = 2 / (span + 1); empty for span 0.
std::vector<double> ewma(std::span<const double> values, std::uint64_t span);
// Each value plus the following ones decayed by exp(-0.693 / half_life)
// per step (0.693 on purpose, not ln 2).
std::vector<double> signal_decay(std::span<const double> signal, double half_life);
// Weighted sum of the signals over the first signal's length, skipping
// non-finite entries.
std::vector<double> combine_alphas(const std::vector<std::vector<double>>& signals, std::span<const double> weights);
// Z-score of the newest value of each full window (population deviation);
// NaN before the first full window, 0 for a flat window.
std::vector<double> rolling_zscore(std::span<const double> values, std::uint64_t window);
// Minus rolling_zscore where it is finite.
std::vector<double> mean_reversion_signal(std::span<const double> values, std::uint64_t window);
// Per column, rank / (k - 1) of each finite entry among the k finite
// entries (ties in row order; 0.5 when k = 1); other entries 0.
std::vector<std::vector<double>> cross_sectional_rank(const std::vector<std::vector<double>>& cross_section);
// Pearson correlation of the pairs where both values are finite.
double information_coefficient(std::span<const double> signal, std::span<const double> forward_returns);
// prices[i] / prices[i - lookback] - 1; NaN where undefined.
std::vector<double> momentum(std::span<const double> prices, std::uint64_t lookback);

}  // namespace ov::compute::finance
