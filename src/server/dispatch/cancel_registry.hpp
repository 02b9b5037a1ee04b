// Work that a CancelRequest may stop, by request id, with the agent that
// started it: only that agent's CancelRequest reaches it. Each server state
// holds its own registry (ServerState::cancels).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ov/text/cancel.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::dispatch {

// Thread-safe.
class CancelRegistry {
 public:
  // Registers the work under its request id, replacing work registered
  // under it before.
  void add(std::uint64_t request_id, std::optional<std::string> agent, std::shared_ptr<ov::text::CancelToken> token);
  // Drops the registration; unknown ids are ignored.
  void remove(std::uint64_t request_id);
  // Sets the cancellation flag of the work registered under `target` when
  // `caller` is the agent that registered it; false otherwise. The
  // registration stays.
  bool cancel_own(std::uint64_t target, const std::optional<std::string>& caller);

 private:
  struct Work {
    std::optional<std::string> agent;
    std::shared_ptr<ov::text::CancelToken> token;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Work> work_;  // under mu_
};

// An empty registry, for a new server state.
std::shared_ptr<CancelRegistry> make_cancel_registry();

// Registers the work with the state's registry for the scope's lifetime
// (nothing without a state).
class CancellableScope {
 public:
  CancellableScope(const StateHandle& state, std::uint64_t request_id, std::optional<std::string> agent,
                   std::shared_ptr<ov::text::CancelToken> token);
  ~CancellableScope();
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;

 private:
  std::shared_ptr<CancelRegistry> registry_;
  std::uint64_t id_;
};

}  // namespace ov::server::dispatch
