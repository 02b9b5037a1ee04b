// Market-microstructure, event, sizing, backtest and signal-combination
// kernels of the finance operations. Pure functions of their arguments
// (the bootstrap of empirical_kelly is driven by its seed alone), safe on
// any thread. Kernels that can meet caller errors (lists shorter than the
// one that drives them, request-sized work past a bound, values that cannot
// be ordered) return an error naming the operation and the field.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

using Matrix = std::vector<std::vector<double>>;

// ---- order-book and trade-flow series (one value per snapshot)

// Order-flow imbalance summed over a trailing window of window_secs
// (inclusive at its far end). The book lists must be as long as ts, and
// the window not negative.
ov::Result<std::vector<double>> ofi_series(std::span<const double> ts, std::span<const double> bid_px,
                                           std::span<const double> bid_sz, std::span<const double> ask_px,
                                           std::span<const double> ask_sz, double window_secs);
// Size-weighted mid; the plain mid when both sizes are 0. The other lists
// must be as long as bid_px.
ov::Result<std::vector<double>> microprice_series(std::span<const double> bid_px, std::span<const double> bid_sz,
                                                  std::span<const double> ask_px, std::span<const double> ask_sz);
// (bid - ask) / (bid + ask), 0 when the sum is not positive.
std::vector<double> order_book_imbalance(std::span<const double> v_bid, std::span<const double> v_ask);
// Skew (ask - bid) / (ask + bid) and queue fill times; a missing rate is 1,
// a rate is at least 1e-9.
QueueImbalanceSeries queue_imbalance(std::span<const double> bid_q, std::span<const double> ask_q,
                                     std::span<const double> bid_rate, std::span<const double> ask_rate);
// Root of the sum of the last max(window, 1) squared log changes of mid.
std::vector<double> realized_vol_tick(std::span<const double> mid, std::uint64_t window);
// Rolling z-score of the spread over max(window, 2) points and its negation.
SpreadReversionSeries spread_reversion(std::span<const double> bid_px, std::span<const double> ask_px,
                                       std::uint64_t window);

// ---- self-exciting event models

inline constexpr std::uint64_t kMaxFitIterations = 1'000'000;
// Negative log-likelihood of an exponential-kernel Hawkes process; 1e10
// outside mu > 0, alpha >= 0, beta > 0, alpha / beta < 1.
double hawkes_neg_log_likelihood(double mu, double alpha, double beta, std::span<const double> times,
                                 double t_horizon);
// Maximum-likelihood fit by Nelder-Mead (spread 1e-8, max(max_iter, 50)
// steps). Refuses non-finite times or horizon and max_iter above
// kMaxFitIterations.
ov::Result<HawkesFit> hawkes_mle(std::span<const double> times, double t_horizon, std::uint64_t max_iter);
inline constexpr std::uint64_t kMaxWindows = 10'000'000;
// Branching ratio 1 - sqrt(mean / variance) of the counts in n_windows
// equal windows; 0 unless over-dispersed. Refuses n_windows above kMaxWindows.
ov::Result<double> hardiman_bouchaud(std::span<const double> times, double t_horizon, std::uint64_t n_windows);

// ---- bet sizing and the Beta posterior

inline constexpr std::uint64_t kMaxQuadratureNodes = 1000;
inline constexpr int kMaxNewtonSteps = 100;
// Kelly fraction shrunk by the bootstrap spread of the mean return
// (SplitMix64 from seed); n_simulations above kMaxSimulations is refused.
ov::Result<double> empirical_kelly(double p, double b, std::span<const double> historical_returns,
                                   std::uint64_t n_simulations, std::uint64_t seed);
// Grid fraction k / 200 maximising expected log growth under a Beta(alpha,
// beta) win probability (Gauss-Legendre quadrature, at least 8 nodes, at
// most kMaxQuadratureNodes; each node's Newton search stops after
// kMaxNewtonSteps steps).
ov::Result<double> bayesian_kelly(double alpha, double beta, double c, std::uint64_t n_quadrature);
// Equal-tailed interval of Beta(alpha, beta) with total tail mass `level`.
CredibleInterval posterior_credible_interval(double alpha, double beta, double level);
// ln Gamma(x), Lanczos g = 7 with nine coefficients; reflection below 0.5.
double ln_gamma(double x);
// The continued fraction of I_x(a, b) by modified Lentz (at most 199 steps).
double beta_continued_fraction(double a, double b, double x);
// Regularized incomplete beta I_x(a, b).
double incomplete_beta(double x, double a, double b);
// x with I_x(a, b) = q by 100 bisection steps.
double inverse_incomplete_beta(double q, double a, double b);

// ---- backtest overfitting statistics

inline constexpr std::uint64_t kMaxCpcvIndices = 100'000'000;
inline constexpr std::uint64_t kMaxCpcvSplits = 1'000'000;
// Train and test sample indices of every n_test_groups-subset of the
// n_groups contiguous groups, test groups purged before and embargoed
// after. Refused when splits x n_samples passes kMaxCpcvIndices or the
// splits kMaxCpcvSplits.
ov::Result<std::vector<CpcvSplit>> purged_cpcv(std::uint64_t n_samples, std::uint64_t n_groups,
                                               std::uint64_t n_test_groups, std::uint64_t purge_window,
                                               std::uint64_t embargo);
// Probability that observed_sr beats the expected best of n_trials.
double deflated_sharpe(double observed_sr, std::uint64_t n_trials, std::span<const double> sr_returns);
// Share of splits whose in-sample best strategy ranks below the
// out-of-sample median; every row needs the first in-sample row's length.
ov::Result<double> probability_backtest_overfit(const Matrix& insample, const Matrix& oos);
inline constexpr std::uint64_t kMaxSeries = 4096;
// (sum lambda)^2 / sum lambda^2 of the correlation matrix's eigenvalues
// (cyclic Jacobi). Rows must not be empty; at most kMaxSeries rows.
ov::Result<double> effective_independent_n(const Matrix& returns_matrix);

// ---- informed flow, surveillance and quoting

double vpin_pm(std::span<const double> buy_vol, std::span<const double> sell_vol, std::span<const double> p_mean);
double kyle_lambda_estimate(std::span<const double> price_changes, std::span<const double> signed_order_flow);
SurveillanceRisk surveillance_risk(std::span<const double> buy_vol, std::span<const double> sell_vol,
                                   std::span<const double> p_mean, std::span<const double> signed_flow,
                                   std::span<const double> price_changes, double baseline_sigma);
QuoteSet logit_quotes(double p_mid, double inventory, double sigma, double gamma, double kappa, double tau,
                      double boundary_m);

// ---- forecast comparison and signal combination

DmResult diebold_mariano(std::span<const double> losses_a, std::span<const double> losses_b, std::uint64_t h);
GateVerdict convergence_gate(std::span<const double> strengths, double strong_threshold, std::uint64_t min_agree);
// Weights from the residual expected returns of the normalised alphas;
// every row needs the first row's length.
ov::Result<std::vector<double>> alpha_combination_engine(const Matrix& returns_matrix, std::uint64_t lookback);

}  // namespace ov::compute::finance
