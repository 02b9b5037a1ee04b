// One reader-writer lock per shard: readers lock only their own shard, so
// they never contend with each other; a writer locks every shard.
#pragma once

#include <memory>
#include <shared_mutex>

#include "ov/stream/metrics.hpp"

namespace ov::stream::detail {

struct ShardLocks {
  struct alignas(64) Lock {
    std::shared_mutex m;
  };
  explicit ShardLocks(std::size_t n) : locks(new Lock[n]), n(n) {}
  std::shared_mutex& mine() { return locks[my_shard()].m; }
  std::shared_mutex& any() { return locks[my_shard()].m; }
  void lock_all() {
    for (std::size_t i = 0; i < n; ++i) locks[i].m.lock();
  }
  void unlock_all() {
    for (std::size_t i = n; i-- > 0;) locks[i].m.unlock();
  }
  std::unique_ptr<Lock[]> locks;
  std::size_t n;
};


}  // namespace ov::stream::detail
