// Order matching and execution schedules. Pure functions: the order book
// lives for one call only; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ov/compute/finance/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute::finance {

struct Order {
  std::string id;
  std::string side;  // "buy" or "sell"; anything else is ignored
  double price = 0;
  double quantity = 0;
  std::uint64_t timestamp = 0;
};

// Runs the orders through a two-sided book (price priority, then arrival)
// and returns the fills of the incoming orders, each at the resting price.
// A NaN price is refused naming the order.
ov::Result<std::vector<Fill>> match_orders(std::span<const Order> orders);

// (time, quantity) of one slice.
using ScheduleSlice = std::pair<std::uint64_t, double>;
inline constexpr std::uint64_t kMaxSlices = 1'000'000;
// n_slices equal slices interval_secs apart (times modulo 2^64); refuses
// n_slices above kMaxSlices.
ov::Result<std::vector<ScheduleSlice>> twap_schedule(double total_quantity, std::uint64_t n_slices,
                                                     std::uint64_t start_time, std::uint64_t interval_secs);
// One slice per profile entry, in proportion to it (equal when the profile
// sums to 0 or less).
std::vector<ScheduleSlice> vwap_schedule(double total_quantity, std::span<const double> volume_profile,
                                         std::uint64_t start_time, std::uint64_t interval_secs);
// Z-score of the newest spread a - beta b - alpha of each lookback window
// (rolling OLS hedge ratio); NaN before the first full window.
std::vector<double> pairs_zscore(std::span<const double> prices_a, std::span<const double> prices_b,
                                 std::uint64_t lookback);

}  // namespace ov::compute::finance
