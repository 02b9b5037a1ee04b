#include "server/runtime/write_coalescer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>

#include "persist/coalescer.hpp"
#include "platform/platform.hpp"

namespace ov::server {

struct CoalescerRuntime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  std::mutex m;
  bool stopped = false;
  boost::asio::thread_pool pool;
};

std::shared_ptr<CoalescerRuntime> CoalescerRuntime::start(const persistence::BackendHandle& backend) {
  auto rt = std::make_shared<CoalescerRuntime>();
  // A writer holds a thread only while its graph has queued writes.
  const unsigned n = ov::platform::processor_count();
  rt->pool_ = std::make_shared<Pool>(std::clamp<std::size_t>(n, 2, 32));
  std::weak_ptr<Pool> weak = rt->pool_;
  ov::persist::Spawner spawner = [weak](std::function<void()> job) {
    if (auto p = weak.lock()) {
      std::lock_guard g(p->m);
      if (!p->stopped) {
        boost::asio::post(p->pool, std::move(job));
        return;
      }
    }
    job();
  };
  rt->coalescer_ = ov::persist::WriteCoalescer::from_env(std::move(spawner));
  if (backend && backend->orders_records())
    rt->coalescer_->set_sequencer([backend](const std::string& graph_name) { return backend->take_ticket(graph_name); });
  return rt;
}

CoalescerRuntime::~CoalescerRuntime() { stop(); }

void CoalescerRuntime::stop() {
  if (!pool_) return;
  {
    std::lock_guard g(pool_->m);
    if (pool_->stopped) return;
    pool_->stopped = true;
  }
  pool_->pool.join();
}

}  // namespace ov::server
