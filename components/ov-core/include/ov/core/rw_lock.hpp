// Reader-writer lock for read-mostly data such as a graph's topology.
// Readers announce themselves in one of several cache-line-sized slots
// (picked per thread), so concurrent readers do not contend on one word; a
// writer raises its flag and waits for every slot to drain. Writers are
// preferred: readers arriving while a writer waits step back. Not
// recursive for readers when a writer may be waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ov::core {

// A small number fixed per thread, spreading threads over reader slots.
inline unsigned thread_slot() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned idx = next.fetch_add(1, std::memory_order_relaxed);
  return idx;
}

template <unsigned Slots>
class BasicReadMostlyLock {
 public:
  BasicReadMostlyLock() = default;
  BasicReadMostlyLock(const BasicReadMostlyLock&) = delete;
  BasicReadMostlyLock& operator=(const BasicReadMostlyLock&) = delete;

  void lock_shared() {
    Slot& s = slots_[slot_index()];
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
      if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1) s.readers.notify_all();
      while (writer_.load(std::memory_order_acquire) != 0) writer_.wait(1, std::memory_order_acquire);
    }
  }

  void unlock_shared() {
    Slot& s = slots_[slot_index()];
    if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writer_.load(std::memory_order_seq_cst) != 0)
      s.readers.notify_all();
  }

  void lock() {
    writer_mutex_.lock();
    writer_.store(1, std::memory_order_seq_cst);
    for (auto& s : slots_) {
      for (;;) {
        std::int32_t v = s.readers.load(std::memory_order_seq_cst);
        if (v == 0) break;
        s.readers.wait(v, std::memory_order_seq_cst);
      }
    }
  }

  void unlock() {
    writer_.store(0, std::memory_order_seq_cst);
    writer_.notify_all();
    writer_mutex_.unlock();
  }

 private:
  static constexpr unsigned kSlots = Slots;
  struct alignas(64) Slot {
    std::atomic<std::int32_t> readers{0};
  };

  static unsigned slot_index() { return thread_slot() % kSlots; }

  Slot slots_[kSlots];
  alignas(64) std::atomic<std::int32_t> writer_{0};
  std::mutex writer_mutex_;
};

using ReadMostlyLock = BasicReadMostlyLock<64>;

}  // namespace ov::core
