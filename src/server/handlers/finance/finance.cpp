#include "server/handlers/finance/finance.hpp"

#include <algorithm>
#include <cmath>

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/compute/finance/derivatives.hpp"
#include "ov/compute/finance/exchange.hpp"
#include "ov/compute/finance/forensic.hpp"
#include "ov/compute/finance/optimizer.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/finance/regime.hpp"
#include "ov/compute/finance/risk.hpp"
#include "ov/compute/finance/signals.hpp"
#include "ov/compute/finance/statespace.hpp"

namespace ov::server::finance {

namespace {

namespace fi = ov::compute::finance;
using ov::codec::Json;
using ov::codec::Writer;
using ov::method::Method;
using transport::Bytes;
using transport::Response;

// ---- the three reply forms

Response as_float(std::uint64_t id, double v) { return Response::ok(id, v); }

template <class T>
Response as_json(std::uint64_t id, const T& record) {
  return Response::ok(id, ov::codec::json_of(record));
}

Response as_bytes(std::uint64_t id, Writer& w) {
  if (!w.ok()) return Response::fail(id, "finance result encoding failed: " + w.status().message());
  return Response::ok(id, w.take());
}

template <class T>
Response as_record(std::uint64_t id, const T& record) {
  return Response::ok(id, ov::codec::to_msgpack(record, true));
}

void write_floats(Writer& w, const std::vector<double>& v) {
  w.write_array_header(v.size());
  for (double x : v) w.write_f64(x);
}

Response as_floats(std::uint64_t id, const std::vector<double>& v) {
  Writer w;
  write_floats(w, v);
  return as_bytes(id, w);
}

Response as_rows(std::uint64_t id, const std::vector<std::vector<double>>& rows) {
  Writer w;
  w.write_array_header(rows.size());
  for (const auto& r : rows) write_floats(w, r);
  return as_bytes(id, w);
}

template <class T>
Response as_records(std::uint64_t id, const std::vector<T>& records) {
  Writer w;
  w.write_array_header(records.size());
  for (const auto& r : records) w.write_raw(ov::codec::ByteView(ov::codec::to_msgpack(r, true)));
  return as_bytes(id, w);
}

Response as_schedule(std::uint64_t id, const std::vector<fi::ScheduleSlice>& slices) {
  Writer w;
  w.write_array_header(slices.size());
  for (const auto& [time, quantity] : slices) {
    w.write_array_header(2);
    w.write_uint(time);
    w.write_f64(quantity);
  }
  return as_bytes(id, w);
}

// A kernel that may refuse its input: its error, or the reply of `form`.
template <class T, class Form>
Response or_error(std::uint64_t id, ov::Result<T> r, Form form) {
  if (!r.ok()) return Response::fail(id, r.message());
  return form(id, r.value());
}

// ---- the computations made here

double max_drawdown(const std::vector<double>& returns) {
  double wealth = 1, peak = 1, worst = 0;
  for (double r : returns) {
    wealth *= 1 + r;
    peak = std::max(peak, wealth);
    const double d = (peak - wealth) / peak;
    if (d > worst) worst = d;  // a NaN drawdown leaves the worst as it was
  }
  return worst;
}

double kelly_fraction(double q, double c, double fraction) {
  if (c >= 1 || c >= q || c <= 0) return 0.0;
  return std::clamp((q - c) / (1 - c) * fraction, 0.0, 1.0);
}

double brier_score(const std::vector<double>& forecasts, const std::vector<double>& outcomes) {
  const std::size_t n = std::min(forecasts.size(), outcomes.size());
  if (n == 0) return 0.0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (forecasts[i] - outcomes[i]) * (forecasts[i] - outcomes[i]);
  return sum / double(n);
}

fi::QuoteSet avellaneda_stoikov(const ov::method::FinanceAvellanedaStoikovParams& p) {
  const double var = p.sigma * p.sigma;
  const double reservation = p.mid - p.inventory * p.gamma * var * p.tau;
  const double half = p.gamma * var * p.tau + (2 / p.gamma) * std::log(1 + p.gamma / p.kappa);
  return {reservation - half, reservation + half, reservation, half, false};
}

fi::QuoteSet glt_quotes(const ov::method::FinanceGltQuotesParams& p) {
  const double h = std::log(1 + p.gamma / p.kappa) / p.gamma;
  const double omega = std::sqrt(p.sigma * p.sigma * p.gamma / (2 * p.kappa * p.a) *
                                 std::pow(1 + p.gamma / p.kappa, 1 + p.kappa / p.gamma));
  return {p.mid - (h + omega * (1 - 2 * p.inventory) / 2), p.mid + h + omega * (1 + 2 * p.inventory) / 2, p.mid,
          h + omega / 2, false};
}

fi::Order order_of(const ov::method::Order& o) { return {o.id, o.side, o.price, o.quantity, o.timestamp}; }

fi::YearData year_of(const ov::method::YearData& y) {
  return {y.sales, y.cogs, y.sga, y.net_income, y.cfo, y.receivables, y.current_assets, y.current_liabilities,
          y.ppe_net, y.depreciation, y.total_assets, y.total_liabilities, y.long_term_debt, y.retained_earnings,
          y.ebit, y.market_cap, y.shares};
}

}  // namespace

namespace {
std::optional<Response> reply_of(std::uint64_t id, const Method& m) {
  switch (m.index()) {
    case Method::kFindSimilarPairs:
      return Response::fail(id, "FindSimilarPairs is deprecated. Use datascience primitives.");

    // portfolios
    case Method::kFinanceOptimizePortfolio: {
      const auto* p = m.if_FinanceOptimizePortfolio();
      return or_error(id, fi::optimize_portfolio_mvo(p->expected_returns, p->cov_matrix, p->risk_free_rate,
                                                     p->min_weight, p->max_weight),
                      as_json<fi::PortfolioWeights>);
    }
    case Method::kFinanceRiskParity:
      return or_error(id, fi::risk_parity_weights(m.if_FinanceRiskParity()->cov_matrix), as_json<fi::PortfolioWeights>);
    case Method::kFinanceBlackLitterman: {
      const auto* p = m.if_FinanceBlackLitterman();
      return or_error(id, fi::black_litterman_weights(p->market_weights, p->cov_matrix, p->views, p->pick_matrix,
                                                      p->tau, p->risk_aversion),
                      as_json<fi::PortfolioWeights>);
    }
    case Method::kFinanceEfficientFrontier: {
      const auto* p = m.if_FinanceEfficientFrontier();
      return or_error(id, fi::efficient_frontier_weights(p->expected_returns, p->cov_matrix, p->target_return),
                      as_json<fi::PortfolioWeights>);
    }

    // risk
    case Method::kFinanceVar: {
      const auto* p = m.if_FinanceVar();
      return as_float(id, fi::historical_var(p->returns, p->confidence));
    }
    case Method::kFinanceCvar: {
      const auto* p = m.if_FinanceCvar();
      return as_float(id, fi::historical_cvar(p->returns, p->confidence));
    }
    case Method::kFinanceMaxDrawdown:
      return as_float(id, max_drawdown(m.if_FinanceMaxDrawdown()->returns));
    case Method::kFinanceDrawdownSeries:
      return as_floats(id, fi::drawdown_series(m.if_FinanceDrawdownSeries()->returns));
    case Method::kFinanceDownsideDeviation: {
      const auto* p = m.if_FinanceDownsideDeviation();
      return as_float(id, fi::downside_deviation(p->returns, p->target));
    }
    case Method::kFinanceRiskMetrics: {
      const auto* p = m.if_FinanceRiskMetrics();
      return as_json(id, fi::risk_metrics(p->returns, p->risk_free_rate));
    }
    case Method::kFinanceMonteCarloVar: {
      const auto* p = m.if_FinanceMonteCarloVar();
      return or_error(id, fi::monte_carlo_var(p->mean, p->std_dev, p->n_simulations, p->confidence), as_float);
    }
    case Method::kFinanceStressTest: {
      const auto* p = m.if_FinanceStressTest();
      return or_error(id, fi::stress_test(p->weights, p->expected_returns, p->cov_matrix, p->shock_factors), as_floats);
    }
    case Method::kFinanceDetectRegimes: {
      const auto* p = m.if_FinanceDetectRegimes();
      return or_error(id, fi::detect_regimes(p->observations, p->n_states, p->max_iter, p->tol),
                      as_json<fi::RegimeFit>);
    }

    // signals
    case Method::kFinanceRollingZscore: {
      const auto* p = m.if_FinanceRollingZscore();
      return as_floats(id, fi::rolling_zscore(p->values, p->window));
    }
    case Method::kFinanceEwma: {
      const auto* p = m.if_FinanceEwma();
      return as_floats(id, fi::ewma(p->values, p->span));
    }
    case Method::kFinanceSignalDecay: {
      const auto* p = m.if_FinanceSignalDecay();
      return as_floats(id, fi::signal_decay(p->signal, p->half_life));
    }
    case Method::kFinanceCombineAlphas: {
      const auto* p = m.if_FinanceCombineAlphas();
      return as_floats(id, fi::combine_alphas(p->signals, p->weights));
    }
    case Method::kFinanceCrossSectionalRank:
      return as_rows(id, fi::cross_sectional_rank(m.if_FinanceCrossSectionalRank()->cross_section));
    case Method::kFinanceMomentum: {
      const auto* p = m.if_FinanceMomentum();
      return as_floats(id, fi::momentum(p->prices, p->lookback));
    }
    case Method::kFinanceMeanReversion: {
      const auto* p = m.if_FinanceMeanReversion();
      return as_floats(id, fi::mean_reversion_signal(p->values, p->window));
    }
    case Method::kFinanceInformationCoefficient: {
      const auto* p = m.if_FinanceInformationCoefficient();
      return as_float(id, fi::information_coefficient(p->signal, p->forward_returns));
    }

    // execution
    case Method::kFinanceTwap: {
      const auto* p = m.if_FinanceTwap();
      return or_error(id, fi::twap_schedule(p->total_quantity, p->n_slices, p->start_time, p->interval_secs),
                      as_schedule);
    }
    case Method::kFinanceVwap: {
      const auto* p = m.if_FinanceVwap();
      return as_schedule(id, fi::vwap_schedule(p->total_quantity, p->volume_profile, p->start_time, p->interval_secs));
    }
    case Method::kFinanceMarketImpact: {
      const auto* p = m.if_FinanceMarketImpact();
      if (p->average_daily_volume <= 0) return as_float(id, 0.0);
      return as_float(id, p->impact_coefficient * p->daily_volatility *
                              std::sqrt(p->order_quantity / p->average_daily_volume));
    }
    case Method::kFinancePairsTrading: {
      const auto* p = m.if_FinancePairsTrading();
      return as_floats(id, fi::pairs_zscore(p->prices_a, p->prices_b, p->lookback));
    }
    case Method::kFinanceMatchOrders: {
      std::vector<fi::Order> orders;
      for (const auto& o : m.if_FinanceMatchOrders()->orders) orders.push_back(order_of(o));
      return or_error(id, fi::match_orders(orders), as_records<fi::Fill>);
    }

    // quoting
    case Method::kFinanceAvellanedaStoikov:
      return as_record(id, avellaneda_stoikov(*m.if_FinanceAvellanedaStoikov()));
    case Method::kFinanceGltQuotes:
      return as_record(id, glt_quotes(*m.if_FinanceGltQuotes()));
    case Method::kFinanceLogitQuotes: {
      const auto* p = m.if_FinanceLogitQuotes();
      return as_record(id, fi::logit_quotes(p->p_mid, p->inventory, p->sigma, p->gamma, p->kappa, p->tau,
                                            p->boundary_m));
    }
    case Method::kFinanceGlostenMilgromSpread: {
      const auto* p = m.if_FinanceGlostenMilgromSpread();
      return as_float(id, 2 * p->alpha * p->p * (1 - p->p));
    }
    case Method::kFinanceExpectedPnlRate: {
      const auto* p = m.if_FinanceExpectedPnlRate();
      return as_float(id, 2 * p->a * std::exp(-p->kappa * p->delta) *
                              (p->delta * (1 - p->alpha) - p->alpha * p->p * (1 - p->p) * std::fabs(p->v_h - p->v_l)));
    }
    case Method::kFinanceBreakevenAlpha: {
      const auto* p = m.if_FinanceBreakevenAlpha();
      return as_float(id, p->delta / (p->delta + p->p * (1 - p->p) * std::fabs(p->v_h - p->v_l)));
    }

    // microstructure
    case Method::kFinanceOfiSeries: {
      const auto* p = m.if_FinanceOfiSeries();
      return or_error(id, fi::ofi_series(p->ts, p->bid_px, p->bid_sz, p->ask_px, p->ask_sz, p->window_secs), as_floats);
    }
    case Method::kFinanceMicropriceSeries: {
      const auto* p = m.if_FinanceMicropriceSeries();
      return or_error(id, fi::microprice_series(p->bid_px, p->bid_sz, p->ask_px, p->ask_sz), as_floats);
    }
    case Method::kFinanceVpinPm: {
      const auto* p = m.if_FinanceVpinPm();
      return as_float(id, fi::vpin_pm(p->buy_vol, p->sell_vol, p->p_mean));
    }
    case Method::kFinanceHawkesMle: {
      const auto* p = m.if_FinanceHawkesMle();
      return or_error(id, fi::hawkes_mle(p->times, p->t_horizon, p->max_iter), as_record<fi::HawkesFit>);
    }
    case Method::kFinanceHardimanBouchaud: {
      const auto* p = m.if_FinanceHardimanBouchaud();
      return or_error(id, fi::hardiman_bouchaud(p->times, p->t_horizon, p->n_windows), as_float);
    }
    case Method::kFinanceKyleLambda: {
      const auto* p = m.if_FinanceKyleLambda();
      return as_float(id, fi::kyle_lambda_estimate(p->price_changes, p->signed_order_flow));
    }
    case Method::kFinanceSurveillanceRisk: {
      const auto* p = m.if_FinanceSurveillanceRisk();
      return as_record(id, fi::surveillance_risk(p->buy_vol, p->sell_vol, p->p_mean, p->signed_flow,
                                                 p->price_changes, p->baseline_sigma));
    }

    // sizing
    case Method::kFinanceKellyFraction: {
      const auto* p = m.if_FinanceKellyFraction();
      return as_float(id, kelly_fraction(p->q, p->c, p->fraction));
    }
    case Method::kFinanceBayesianKelly: {
      const auto* p = m.if_FinanceBayesianKelly();
      return or_error(id, fi::bayesian_kelly(p->alpha, p->beta, p->c, p->n_quadrature), as_float);
    }
    case Method::kFinancePosteriorCredibleInterval: {
      const auto* p = m.if_FinancePosteriorCredibleInterval();
      return as_json(id, fi::posterior_credible_interval(p->alpha, p->beta, p->level));
    }
    case Method::kFinanceEmpiricalKelly: {
      const auto* p = m.if_FinanceEmpiricalKelly();
      return or_error(id, fi::empirical_kelly(p->p, p->b, p->historical_returns, p->n_simulations, p->seed), as_float);
    }

    // backtest validation
    case Method::kFinancePurgedCpcv: {
      const auto* p = m.if_FinancePurgedCpcv();
      return or_error(id, fi::purged_cpcv(p->n_samples, p->n_groups, p->n_test_groups, p->purge_window, p->embargo),
                      as_records<fi::CpcvSplit>);
    }
    case Method::kFinanceDeflatedSharpe: {
      const auto* p = m.if_FinanceDeflatedSharpe();
      return as_float(id, fi::deflated_sharpe(p->observed_sr, p->n_trials, p->sr_returns));
    }
    case Method::kFinanceProbabilityBacktestOverfit: {
      const auto* p = m.if_FinanceProbabilityBacktestOverfit();
      return or_error(id, fi::probability_backtest_overfit(p->insample, p->oos), as_float);
    }
    case Method::kFinanceDieboldMariano: {
      const auto* p = m.if_FinanceDieboldMariano();
      return as_record(id, fi::diebold_mariano(p->losses_a, p->losses_b, p->h));
    }
    case Method::kFinanceForensicReport: {
      const auto* p = m.if_FinanceForensicReport();
      return as_record(id, fi::forensic_report(year_of(p->this_year), year_of(p->prior_year)));
    }

    // state space and mean reversion
    case Method::kFinanceKalmanFilter1d: {
      const auto* p = m.if_FinanceKalmanFilter1d();
      return as_record(id, fi::kalman_filter_1d(p->observations, p->f, p->q, p->h, p->r, p->x0, p->p0));
    }
    case Method::kFinanceKalmanBeta: {
      const auto* p = m.if_FinanceKalmanBeta();
      return as_record(id, fi::kalman_beta(p->market_returns, p->asset_returns, p->q, p->r, p->beta0, p->p0));
    }
    case Method::kFinanceKalmanVolatility: {
      const auto* p = m.if_FinanceKalmanVolatility();
      return as_floats(id, fi::kalman_volatility(p->returns, p->q, p->r, p->log_var0, p->p0, p->annualization));
    }
    case Method::kFinanceAdfTest: {
      const auto* p = m.if_FinanceAdfTest();
      return as_record(id, fi::adf_test(p->series, p->max_lag));
    }
    case Method::kFinanceOuCalibrate: {
      const auto* p = m.if_FinanceOuCalibrate();
      return as_record(id, fi::ou_calibrate(p->spread, p->dt));
    }
    case Method::kFinanceOuOptimalThresholds: {
      const auto* p = m.if_FinanceOuOptimalThresholds();
      const double half_life = p->theta > 1e-12 ? std::log(2.0) / p->theta : INFINITY;
      return as_record(id, fi::ou_optimal_thresholds({p->theta, p->mu, p->sigma, half_life, p->sigma_eq}, p->cost));
    }
    case Method::kFinanceMarkovTransitionMatrix: {
      const auto* p = m.if_FinanceMarkovTransitionMatrix();
      return or_error(id, fi::markov_transition_matrix(p->states, p->n_states), as_rows);
    }
    case Method::kFinanceOrderBookImbalance: {
      const auto* p = m.if_FinanceOrderBookImbalance();
      return as_floats(id, fi::order_book_imbalance(p->v_bid, p->v_ask));
    }
    case Method::kFinanceQueueImbalance: {
      const auto* p = m.if_FinanceQueueImbalance();
      return as_record(id, fi::queue_imbalance(p->bid_q, p->ask_q, p->bid_rate, p->ask_rate));
    }
    case Method::kFinanceRealizedVolTick: {
      const auto* p = m.if_FinanceRealizedVolTick();
      return as_floats(id, fi::realized_vol_tick(p->mid, p->window));
    }
    case Method::kFinanceSpreadReversion: {
      const auto* p = m.if_FinanceSpreadReversion();
      return as_record(id, fi::spread_reversion(p->bid_px, p->ask_px, p->window));
    }

    // alpha research
    case Method::kFinanceInformationRatio: {
      const auto* p = m.if_FinanceInformationRatio();
      const double n = p->n_independent > 0 ? p->n_independent : 0.0;  // NaN counts as 0
      return as_float(id, p->ic * std::sqrt(n));
    }
    case Method::kFinanceEffectiveIndependentN:
      return or_error(id, fi::effective_independent_n(m.if_FinanceEffectiveIndependentN()->returns_matrix), as_float);
    case Method::kFinanceAlphaCombinationEngine: {
      const auto* p = m.if_FinanceAlphaCombinationEngine();
      return or_error(id, fi::alpha_combination_engine(p->returns_matrix, p->lookback), as_floats);
    }
    case Method::kFinanceBrierScore: {
      const auto* p = m.if_FinanceBrierScore();
      return as_float(id, brier_score(p->forecasts, p->outcomes));
    }
    case Method::kFinanceConvergenceGate: {
      const auto* p = m.if_FinanceConvergenceGate();
      return as_record(id, fi::convergence_gate(p->strengths, p->strong_threshold, p->min_agree));
    }

    // SABR
    case Method::kFinanceSabrImpliedVol: {
      const auto* p = m.if_FinanceSabrImpliedVol();
      return as_float(id, fi::sabr_implied_vol(p->f, p->k, p->t, p->alpha, p->beta, p->rho, p->nu));
    }
    case Method::kFinanceSabrSmile: {
      const auto* p = m.if_FinanceSabrSmile();
      return as_floats(id, fi::sabr_smile(p->f, p->strikes, p->t, p->alpha, p->beta, p->rho, p->nu));
    }
    case Method::kFinanceSabrCalibrate: {
      const auto* p = m.if_FinanceSabrCalibrate();
      return or_error(id, fi::sabr_calibrate(p->f, p->t, p->strikes, p->market_vols, p->beta), as_record<fi::SabrFit>);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Response> handle_finance(std::uint64_t id, const Method& m) {
  // A kernel that throws (memory for an input it was asked to size) fails
  // its request only.
  try {
    return reply_of(id, m);
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::finance
