// Finance kernels at request sizes: regimes over 100,000 observations,
// a Hawkes fit of 10,000 events, portfolios of 500 assets, and matching a
// million orders beside a plain std::map price-level book.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <random>

#include "ov/compute/finance/exchange.hpp"
#include "ov/compute/finance/optimizer.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/finance/regime.hpp"
#include "ov/compute/finance/risk.hpp"

using namespace ov::compute::finance;

namespace {

std::vector<double> regime_series(std::size_t n) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = double((i / 5000) % 4) * 3.0 + noise(rng);
  return x;
}

void BM_DetectRegimes(benchmark::State& st) {
  const auto x = regime_series(100000);
  for (auto _ : st) {
    auto fit = detect_regimes(x, 4, std::uint64_t(st.range(0)), 1e-6);
    benchmark::DoNotOptimize(fit);
    st.counters["iterations"] = double(fit->n_iterations);
  }
}
BENCHMARK(BM_DetectRegimes)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_HawkesMle(benchmark::State& st) {
  std::mt19937_64 rng(2);
  std::exponential_distribution<double> gap(10.0);
  std::vector<double> times;
  double t = 0;
  for (int i = 0; i < 10000; ++i) times.push_back(t += gap(rng));
  for (auto _ : st) {
    auto fit = hawkes_mle(times, t, 200);
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_HawkesMle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::vector<std::vector<double>> covariance(std::size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  std::vector<std::vector<double>> c(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) c[i][j] = c[j][i] = i == j ? 0.04 + 0.01 * double(i % 7) : u(rng) * 0.1;
  return c;
}

void BM_OptimizePortfolio(benchmark::State& st) {
  const std::size_t n = 500;
  const auto cov = covariance(n);
  std::vector<double> mu(n);
  for (std::size_t i = 0; i < n; ++i) mu[i] = 0.02 + 0.0002 * double(i);
  for (auto _ : st) benchmark::DoNotOptimize(optimize_portfolio_mvo(mu, cov, 0.01, std::nullopt, std::nullopt));
}
BENCHMARK(BM_OptimizePortfolio)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RiskParity(benchmark::State& st) {
  const auto cov = covariance(500);
  for (auto _ : st) benchmark::DoNotOptimize(risk_parity_weights(cov));
}
BENCHMARK(BM_RiskParity)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::vector<Order> order_flow(std::size_t n) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> px(100, 1);
  std::uniform_int_distribution<int> qty(1, 10), side(0, 1);
  std::vector<Order> orders;
  orders.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    orders.push_back(Order{std::to_string(i), side(rng) ? "buy" : "sell", std::round(px(rng) * 100) / 100,
                           double(qty(rng)), i});
  return orders;
}

void BM_MatchOrders(benchmark::State& st) {
  const auto orders = order_flow(1'000'000);
  for (auto _ : st) {
    auto fills = match_orders(orders);
    benchmark::DoNotOptimize(fills);
  }
  st.SetItemsProcessed(st.iterations() * std::int64_t(orders.size()));
}
BENCHMARK(BM_MatchOrders)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reference a user would write: price levels in two std::maps, FIFO
// queues, one fill record per trade.
void BM_MatchOrdersStdMapReference(benchmark::State& st) {
  const auto orders = order_flow(1'000'000);
  for (auto _ : st) {
    std::map<double, std::deque<double>> asks;
    std::map<double, std::deque<double>, std::greater<double>> bids;
    std::vector<Fill> fills;
    for (const Order& o : orders) {
      double left = o.quantity;
      auto walk = [&](auto& book, auto crosses) {
        for (auto it = book.begin(); it != book.end() && left > 0 && crosses(it->first);) {
          auto& q = it->second;
          while (!q.empty() && left > 0) {
            const double f = std::min(left, q.front());
            fills.push_back(Fill{o.id, it->first, f, o.side});
            left -= f;
            if (q.front() - f < 1e-12) q.pop_front();
            else q.front() -= f;
          }
          if (q.empty()) it = book.erase(it);
          else break;
        }
      };
      if (o.side == "buy") {
        walk(asks, [&](double p) { return p <= o.price; });
        if (left > 1e-12) bids[o.price].push_back(left);
      } else {
        walk(bids, [&](double p) { return p >= o.price; });
        if (left > 1e-12) asks[o.price].push_back(left);
      }
    }
    benchmark::DoNotOptimize(fills);
  }
  st.SetItemsProcessed(st.iterations() * std::int64_t(orders.size()));
}
BENCHMARK(BM_MatchOrdersStdMapReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MonteCarloVar(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(monte_carlo_var(0.001, 0.02, 10'000'000, 0.99));
}
BENCHMARK(BM_MonteCarloVar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
