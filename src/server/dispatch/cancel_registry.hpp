// Work that a CancelRequest may stop, by request id, with the agent that
// started it: only that agent's CancelRequest reaches it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ov::text {
struct CancelToken;
}

namespace ov::server::dispatch {

// Sets the cancellation flag of the work registered under `target` when
// `caller` is the agent that registered it; false otherwise.
bool cancel_own_request(std::uint64_t target, const std::optional<std::string>& caller);

// Registers the work for its lifetime.
class CancellableScope {
 public:
  CancellableScope(std::uint64_t request_id, std::optional<std::string> agent,
                   std::shared_ptr<ov::text::CancelToken> token);
  ~CancellableScope();
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace ov::server::dispatch
