#include "server/dispatch/cancel_registry.hpp"

#include <utility>

namespace ov::server::dispatch {

void CancelRegistry::add(std::uint64_t request_id, std::optional<std::string> agent,
                         std::shared_ptr<ov::text::CancelToken> token) {
  Work replaced;  // released after the lock
  std::lock_guard g(mu_);
  Work& slot = work_[request_id];
  replaced = std::exchange(slot, Work{std::move(agent), std::move(token)});
}

void CancelRegistry::remove(std::uint64_t request_id) {
  Work removed;
  std::lock_guard g(mu_);
  auto it = work_.find(request_id);
  if (it == work_.end()) return;
  removed = std::move(it->second);
  work_.erase(it);
}

bool CancelRegistry::cancel_own(std::uint64_t target, const std::optional<std::string>& caller) {
  std::lock_guard g(mu_);
  auto it = work_.find(target);
  if (it == work_.end() || !it->second.token) return false;
  if (it->second.agent.value_or("") != caller.value_or("")) return false;
  it->second.token->cancel();
  return true;
}

std::shared_ptr<CancelRegistry> make_cancel_registry() { return std::make_shared<CancelRegistry>(); }

CancellableScope::CancellableScope(const StateHandle& state, std::uint64_t request_id,
                                   std::optional<std::string> agent, std::shared_ptr<ov::text::CancelToken> token)
    : registry_(state ? state->read([](const ServerState& s) { return s.cancels; }) : nullptr), id_(request_id) {
  if (registry_) registry_->add(request_id, std::move(agent), std::move(token));
}

CancellableScope::~CancellableScope() {
  if (registry_) registry_->remove(id_);
}

}  // namespace ov::server::dispatch
