// The replication log: a bounded, in-memory ring of the graph writes the
// dispatcher recorded with the persistence backend. Append-only; nothing
// reads it back inside the server. Generic over the request operation type
// so that it holds full copies of the operations.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "server/config/settings.hpp"
#include "server/persistence/backend.hpp"

namespace ov::server {

template <class MethodT>
struct ReplicationRecord {
  uint64_t seq = 0;
  std::string graph;
  std::string graph_file_name;
  persistence::GraphType graph_type = persistence::GraphType::Agent;
  MethodT method;
};

template <class MethodT>
class ReplicationLog {
 public:
  ReplicationLog(bool enabled, uint64_t capacity) : enabled_(enabled), capacity_(std::max<uint64_t>(capacity, 1)) {}
  explicit ReplicationLog(const ReplicationConfig& c) : ReplicationLog(c.enabled, c.ring_capacity) {}

  bool enabled() const { return enabled_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t next_seq() const { return next_seq_.load(); }

  // Gives the record the next sequence number (taken before the ring's
  // lock) and pushes the oldest records out beyond the capacity.
  uint64_t append(std::string_view graph, std::string_view graph_file_name, persistence::GraphType type,
                  MethodT method) {
    uint64_t seq = next_seq_.fetch_add(1);
    std::lock_guard g(mu_);
    ring_.push_back({seq, std::string(graph), std::string(graph_file_name), type, std::move(method)});
    while (ring_.size() > capacity_) ring_.pop_front();
    return seq;
  }

  // Copies of the held sequence numbers, oldest first (for tests).
  std::deque<uint64_t> held_seqs() const {
    std::lock_guard g(mu_);
    std::deque<uint64_t> out;
    for (const auto& r : ring_) out.push_back(r.seq);
    return out;
  }
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard g(mu_);
    for (const auto& r : ring_) f(r);
  }

 private:
  bool enabled_;
  uint64_t capacity_;
  std::atomic<uint64_t> next_seq_{1};
  mutable std::mutex mu_;
  std::deque<ReplicationRecord<MethodT>> ring_;
};

// The process-wide log, built on first use from ORVANE_REPLICATE and
// ORVANE_REPLICATE_RING.
template <class MethodT>
ReplicationLog<MethodT>& process_replication_log() {
  static ReplicationLog<MethodT> log(replication_config_from_env());
  return log;
}

}  // namespace ov::server
