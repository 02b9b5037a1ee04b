#include "ov/compute/finance/exchange.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <cmath>
#include <limits>

#include "common.hpp"

namespace ov::compute::finance {

namespace {

struct Resting {
  double price;
  double remaining;
};

// Price levels, best first; a level keeps its orders in arrival order, so
// a new order rests after every order of equal price, where a stable
// re-sort of the book would put it.
using Asks = std::map<double, std::deque<Resting>>;
using Bids = std::map<double, std::deque<Resting>, std::greater<double>>;

// Fills `incoming` against `book` from its best level while the level
// crosses; returns the quantity left.
template <class Book, class Crosses>
double take_liquidity(Book& book, const Order& incoming, Crosses crosses, std::vector<Fill>& fills) {
  double remaining = incoming.quantity;
  auto level = book.begin();
  // "remaining <= 0" stops the walk; a NaN quantity never stops it.
  while (level != book.end() && !(remaining <= 0) && crosses(level->first)) {
    auto& queue = level->second;
    while (!queue.empty() && !(remaining <= 0)) {
      Resting& r = queue.front();
      // The smaller quantity; when one is NaN, the other.
      const double fill = std::fmin(remaining, r.remaining);
      fills.push_back(Fill{incoming.id, r.price, fill, incoming.side});
      remaining -= fill;
      if (std::abs(r.remaining - fill) < 1e-12) queue.pop_front();
      else r.remaining -= fill;
    }
    if (!queue.empty()) break;
    level = book.erase(level);
  }
  return remaining;
}

}  // namespace

ov::Result<std::vector<Fill>> match_orders(std::span<const Order> orders) {
  // A NaN limit price has no place in a price-ordered book.
  for (std::size_t i = 0; i < orders.size(); ++i)
    if (std::isnan(orders[i].price))
      return ov::Error("FinanceMatchOrders: orders[" + std::to_string(i) + "].price is not a number");
  std::vector<Fill> fills;
  Bids bids;
  Asks asks;
  for (const Order& o : orders) {
    if (o.side == "buy") {
      const double left = take_liquidity(asks, o, [&](double ask) { return !(ask > o.price); }, fills);
      if (left > 1e-12) bids[o.price].push_back(Resting{o.price, left});
    } else if (o.side == "sell") {
      const double left = take_liquidity(bids, o, [&](double bid) { return !(bid < o.price); }, fills);
      if (left > 1e-12) asks[o.price].push_back(Resting{o.price, left});
    }
  }
  return fills;
}

ov::Result<std::vector<ScheduleSlice>> twap_schedule(double total_quantity, std::uint64_t n_slices,
                                                     std::uint64_t start_time, std::uint64_t interval_secs) {
  if (n_slices > kMaxSlices) return over_limit("FinanceTwap", "n_slices", n_slices, kMaxSlices);
  std::vector<ScheduleSlice> out;
  out.reserve(n_slices);
  const double q = total_quantity / double(n_slices);
  for (std::uint64_t i = 0; i < n_slices; ++i) out.emplace_back(start_time + i * interval_secs, q);
  return out;
}

std::vector<ScheduleSlice> vwap_schedule(double total_quantity, std::span<const double> volume_profile,
                                         std::uint64_t start_time, std::uint64_t interval_secs) {
  std::vector<ScheduleSlice> out;
  const std::size_t m = volume_profile.size();
  if (m == 0) return out;
  double sum = 0;
  for (double v : volume_profile) sum += v;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double q = sum <= 0 ? total_quantity / double(m) : volume_profile[i] / sum * total_quantity;
    out.emplace_back(start_time + std::uint64_t(i) * interval_secs, q);
  }
  return out;
}

std::vector<double> pairs_zscore(std::span<const double> prices_a, std::span<const double> prices_b,
                                 std::uint64_t lookback) {
  const std::size_t n = std::min(prices_a.size(), prices_b.size());
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  const std::uint64_t l = lookback;
  if (n < l || l < 2) return out;
  std::vector<double> spread(l);
  for (std::size_t j = l; j <= n; ++j) {
    const auto a = prices_a.subspan(j - l, l), b = prices_b.subspan(j - l, l);
    const double ma = mean_of(a), mb = mean_of(b);
    double sab = 0, sbb = 0;
    for (std::size_t i = 0; i < l; ++i) {
      sab += (a[i] - ma) * (b[i] - mb);
      sbb += (b[i] - mb) * (b[i] - mb);
    }
    const double beta = sbb > 1e-12 ? sab / sbb : 1.0;
    const double alpha = ma - beta * mb;
    for (std::size_t i = 0; i < l; ++i) spread[i] = a[i] - beta * b[i] - alpha;
    const double e = mean_of(spread);
    double var = 0;
    for (double s : spread) var += (s - e) * (s - e);
    const double sd = std::sqrt(var / double(l));
    out[j - 1] = sd > 1e-12 ? (spread[l - 1] - e) / sd : 0.0;
  }
  return out;
}

}  // namespace ov::compute::finance
