#include "persist/apply_order.hpp"

#include <array>
#include <cstdint>
#include <mutex>

namespace ov::persist {
namespace {
constexpr std::size_t kStripes = 256;
std::array<std::recursive_mutex, kStripes>& stripes() {
  static std::array<std::recursive_mutex, kStripes> s;
  return s;
}
thread_local int t_depth = 0;

std::size_t stripe_of(const void* graph) {
  // Heap addresses share their low bits; mix before taking a stripe.
  std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(graph)) >> 4;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(x >> 56) % kStripes;
}
}  // namespace

ApplyOrderLock::ApplyOrderLock(const void* graph) : stripe_(stripe_of(graph)) {
  stripes()[stripe_].lock();
  ++t_depth;
}

ApplyOrderLock::~ApplyOrderLock() {
  --t_depth;
  stripes()[stripe_].unlock();
}

bool ApplyOrderLock::held_by_this_thread() { return t_depth > 0; }

}  // namespace ov::persist
