#include "server/dispatch/cancel_registry.hpp"

#include <mutex>
#include <unordered_map>

#include "ov/text/cancel.hpp"

namespace ov::server::dispatch {
namespace {

// Request id -> agent that registered the work.
std::mutex g_owner_mu;
std::unordered_map<std::uint64_t, std::optional<std::string>> g_owners;

}  // namespace

bool cancel_own_request(std::uint64_t target, const std::optional<std::string>& caller) {
  {
    std::lock_guard g(g_owner_mu);
    auto it = g_owners.find(target);
    if (it == g_owners.end()) return false;
    if (it->second.value_or("") != caller.value_or("")) return false;
  }
  return ov::text::cancel_request(target);
}

CancellableScope::CancellableScope(std::uint64_t request_id, std::optional<std::string> agent,
                                   std::shared_ptr<ov::text::CancelToken> token)
    : id_(request_id) {
  {
    std::lock_guard g(g_owner_mu);
    g_owners[request_id] = std::move(agent);
  }
  ov::text::register_cancel_token(request_id, std::move(token));
}

CancellableScope::~CancellableScope() {
  ov::text::unregister_cancel_token(id_);
  std::lock_guard g(g_owner_mu);
  g_owners.erase(id_);
}

}  // namespace ov::server::dispatch
