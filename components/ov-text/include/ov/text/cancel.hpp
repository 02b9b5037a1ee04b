// The cancellation flag that long work polls; whoever may stop the work
// holds a reference to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ov::text {

// One flag, 0 while the work may run and 1 once cancellation was asked.
// It only ever goes from 0 to 1.
struct CancelToken {
  std::atomic<std::uint8_t> flag{0};

  void cancel() { flag.store(1, std::memory_order_release); }
  bool cancelled() const { return flag.load(std::memory_order_acquire) != 0; }
};

}  // namespace ov::text
