// The shutdown signal, its two watchers and the native transport's accept
// loop.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ov/util/result.hpp"
#include "server/runtime/hooks.hpp"

namespace ov::server {

// Raised once to stop the server. Thread-safe: the flag and the connection
// count are atomic, the waiters are under mu_.
class ShutdownSignal {
 public:
  static std::shared_ptr<ShutdownSignal> create() { return std::make_shared<ShutdownSignal>(); }
  // Sets `requested`, then runs every registered waiter once.
  void raise();
  bool requested() const { return requested_.load(); }
  // Registers a waiter; when the signal is already raised it runs at once.
  void on_raise(std::function<void()> waiter);
  void connection_opened() { active_connections_.fetch_add(1); }
  void connection_closed() { active_connections_.fetch_sub(1); }
  uint64_t active_connections() const { return active_connections_.load(); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<uint64_t> active_connections_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> waiters_;
};

// Waits on the blocking pool for SIGINT/SIGTERM; logs and raises. Ends
// without raising when the signal was raised by someone else.
void start_ctrl_c_watcher(boost::asio::thread_pool& pool, std::shared_ptr<ShutdownSignal> signal);

// Raises the signal once no native connection was open for `idle_secs`
// (checked every `tick`).
boost::asio::awaitable<void> idle_shutdown_watcher(std::shared_ptr<ShutdownSignal> signal, uint64_t idle_secs,
                                                   std::chrono::milliseconds tick = std::chrono::seconds(1));

// The native transport's accept loop: binds, logs "Listening on TCP: {}",
// accepts until the signal is raised. Errors only when the bind fails.
boost::asio::awaitable<Status> serve_tcp(std::string addr, StateHandle state, std::shared_ptr<ShutdownSignal> signal,
                                         ConnectionHandler handler);

}  // namespace ov::server
