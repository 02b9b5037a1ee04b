#include <algorithm>
#include <cmath>
#include <string>

#include "common.hpp"
#include "ov/compute/finance/quant.hpp"

namespace ov::compute::finance {

ov::Result<std::vector<double>> ofi_series(std::span<const double> ts, std::span<const double> bid_px,
                                           std::span<const double> bid_sz, std::span<const double> ask_px,
                                           std::span<const double> ask_sz, double window_secs) {
  constexpr std::string_view kOp = "FinanceOfiSeries";
  const std::size_t n = ts.size();
  for (auto [name, list] : {std::pair{"bid_px", bid_px}, {"bid_sz", bid_sz}, {"ask_px", ask_px}, {"ask_sz", ask_sz}})
    if (list.size() < n) return short_list(kOp, name, list.size(), "ts", n);
  // A negative window would move its start past the current update.
  if (window_secs < 0)
    return ov::Error(std::string(kOp) + ": window_secs " + num_text(window_secs) + " is negative");
  std::vector<double> e(n, 0.0), out;
  for (std::size_t i = 1; i < n; ++i) {
    double bid;
    if (bid_px[i] > bid_px[i - 1]) bid = bid_sz[i];
    else if (bid_px[i] < bid_px[i - 1]) bid = -bid_sz[i - 1];
    else bid = bid_sz[i] - bid_sz[i - 1];
    double ask;
    if (ask_px[i] < ask_px[i - 1]) ask = -ask_sz[i];
    else if (ask_px[i] > ask_px[i - 1]) ask = ask_sz[i - 1];
    else ask = -(ask_sz[i] - ask_sz[i - 1]);
    e[i] = bid + ask;
  }
  out.reserve(n);
  double sum = 0;
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    sum += e[j];
    while (ts[j] - ts[k] > window_secs) {
      sum -= e[k];
      ++k;
    }
    out.push_back(sum);
  }
  return out;
}

ov::Result<std::vector<double>> microprice_series(std::span<const double> bid_px, std::span<const double> bid_sz,
                                                  std::span<const double> ask_px, std::span<const double> ask_sz) {
  const std::size_t n = bid_px.size();
  for (auto [name, list] : {std::pair{"bid_sz", bid_sz}, {"ask_px", ask_px}, {"ask_sz", ask_sz}})
    if (list.size() < n) return short_list("FinanceMicropriceSeries", name, list.size(), "bid_px", n);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = bid_sz[i] + ask_sz[i];
    if (w <= 0) out.push_back((bid_px[i] + ask_px[i]) * 0.5);
    else out.push_back((bid_sz[i] * ask_px[i] + ask_sz[i] * bid_px[i]) / w);
  }
  return out;
}

std::vector<double> order_book_imbalance(std::span<const double> v_bid, std::span<const double> v_ask) {
  const std::size_t n = std::min(v_bid.size(), v_ask.size());
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double sum = v_bid[i] + v_ask[i];
    out.push_back(sum > 0 ? (v_bid[i] - v_ask[i]) / sum : 0.0);
  }
  return out;
}

QueueImbalanceSeries queue_imbalance(std::span<const double> bid_q, std::span<const double> ask_q,
                                     std::span<const double> bid_rate, std::span<const double> ask_rate) {
  const std::size_t m = std::min(bid_q.size(), ask_q.size());
  QueueImbalanceSeries out;
  out.skew.reserve(m);
  out.bid_fill_time.reserve(m);
  out.ask_fill_time.reserve(m);
  // fmax(NaN, floor) is the floor: a NaN rate or queue takes the bound.
  for (std::size_t i = 0; i < m; ++i) {
    const double sum = ask_q[i] + bid_q[i];
    out.skew.push_back(sum > 0 ? (ask_q[i] - bid_q[i]) / sum : 0.0);
    const double rb = i < bid_rate.size() ? std::fmax(bid_rate[i], 1e-9) : 1.0;
    const double ra = i < ask_rate.size() ? std::fmax(ask_rate[i], 1e-9) : 1.0;
    out.bid_fill_time.push_back(std::fmax(bid_q[i], 0.0) / rb);
    out.ask_fill_time.push_back(std::fmax(ask_q[i], 0.0) / ra);
  }
  return out;
}

std::vector<double> realized_vol_tick(std::span<const double> mid, std::uint64_t window) {
  const std::size_t n = mid.size();
  std::vector<double> q(n, 0.0), out;
  for (std::size_t i = 1; i < n; ++i) {
    if (mid[i] > 0 && mid[i - 1] > 0) {
      const double l = std::log(mid[i] / mid[i - 1]);
      q[i] = l * l;
    }
  }
  const std::uint64_t w = std::max<std::uint64_t>(window, 1);
  out.reserve(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += q[i];
    if (i >= w) sum -= q[i - w];
    out.push_back(std::sqrt(sum > 0 ? sum : 0.0));
  }
  return out;
}

SpreadReversionSeries spread_reversion(std::span<const double> bid_px, std::span<const double> ask_px,
                                       std::uint64_t window) {
  const std::size_t m = std::min(bid_px.size(), ask_px.size());
  SpreadReversionSeries out{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
  std::vector<double> s(m);
  for (std::size_t i = 0; i < m; ++i) s[i] = ask_px[i] - bid_px[i];
  const std::uint64_t lookback = std::max<std::uint64_t>(window, 2) - 1;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t start = k > lookback ? k - lookback : 0;
    const std::size_t c = k - start + 1;
    if (c < 2) continue;
    double sum = 0;
    for (std::size_t i = start; i <= k; ++i) sum += s[i];
    const double mu = sum / double(c);
    double var = 0;
    for (std::size_t i = start; i <= k; ++i) var += (s[i] - mu) * (s[i] - mu);
    const double sd = std::sqrt(var / double(c));
    if (sd > 1e-12) {
      out.zscore[k] = (s[k] - mu) / sd;
      out.signal[k] = -out.zscore[k];
    }
  }
  return out;
}

}  // namespace ov::compute::finance
