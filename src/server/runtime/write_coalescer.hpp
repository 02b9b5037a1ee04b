// The process's write coalescer and the threads its graph writers run on.
#pragma once
#include <memory>

#include "server/persistence/backend.hpp"

namespace ov::persist {
class WriteCoalescer;
}

namespace ov::server {

class CoalescerRuntime {
 public:
  // Reads ORVANE_WRITE_COALESCE and the processor count. When the backend
  // keeps its records in apply order, the writers take their log tickets
  // from it.
  static std::shared_ptr<CoalescerRuntime> start(const persistence::BackendHandle& backend);
  ~CoalescerRuntime();

  const std::shared_ptr<ov::persist::WriteCoalescer>& coalescer() const { return coalescer_; }
  // Lets the writers apply what they hold and joins their threads; a
  // writer started later runs on the thread that queued its write.
  // Idempotent.
  void stop();

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<ov::persist::WriteCoalescer> coalescer_;
};

}  // namespace ov::server
