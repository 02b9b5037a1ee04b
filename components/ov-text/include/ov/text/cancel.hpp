// Process-wide registry from running request ids to their cancellation
// flags, so that a cancel request naming an id can stop its work.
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

// Registers the token under the id (replacing a token already registered
// under it); returns the id for the later unregister.
std::uint64_t register_cancel_token(std::uint64_t request_id, std::shared_ptr<CancelToken> token);

// Drops the registration; unknown ids are ignored.
void unregister_cancel_token(std::uint64_t request_id);

// Sets the flag of the token registered under the id and returns true;
// false when nothing is registered. The registration stays.
bool cancel_request(std::uint64_t request_id);

}  // namespace ov::text
