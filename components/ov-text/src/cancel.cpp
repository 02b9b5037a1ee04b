#include "ov/text/cancel.hpp"

#include <mutex>
#include <unordered_map>

namespace ov::text {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<CancelToken>> tokens;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::uint64_t register_cancel_token(std::uint64_t request_id, std::shared_ptr<CancelToken> token) {
  std::shared_ptr<CancelToken> old;  // released after the lock
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto& slot = r.tokens[request_id];
    old = std::move(slot);
    slot = std::move(token);
  }
  return request_id;
}

void unregister_cancel_token(std::uint64_t request_id) {
  std::shared_ptr<CancelToken> old;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.tokens.find(request_id);
    if (it == r.tokens.end()) return;
    old = std::move(it->second);
    r.tokens.erase(it);
  }
}

bool cancel_request(std::uint64_t request_id) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.tokens.find(request_id);
  if (it == r.tokens.end() || !it->second) return false;
  it->second->cancel();
  return true;
}

}  // namespace ov::text
