// The apply-order lock of a graph: held from the application of a logged
// write until its log ticket is taken, so a graph's log tickets follow the
// order its writes were applied, whether a write is applied by the graph's
// coalescing writer or on a request's own thread through primitives that
// take the topology lock themselves.
//
// Locks are striped by graph address (stripes may be shared by graphs,
// which then only serialise each other) and re-entrant for the thread that
// holds one. Order: the apply-order lock before the graph's topology lock.
#pragma once

#include <cstddef>

namespace ov::persist {

class ApplyOrderLock {
 public:
  explicit ApplyOrderLock(const void* graph);
  ~ApplyOrderLock();
  ApplyOrderLock(const ApplyOrderLock&) = delete;
  ApplyOrderLock& operator=(const ApplyOrderLock&) = delete;

  // True while this thread holds any apply-order lock: it must then not
  // wait for a graph's writer, which may need the same stripe.
  static bool held_by_this_thread();

 private:
  std::size_t stripe_;
};

}  // namespace ov::persist
