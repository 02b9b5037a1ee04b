// The write coalescer: one bounded queue and one writer job per graph that
// applies queued topology writes in batches under a single acquisition of
// the graph's topology write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/value_codec.hpp"
#include "persist/wal.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::persist {

struct CoalescerSettings {
  std::size_t max_batch = 32;
  std::size_t queue_capacity = 256;
  std::chrono::nanoseconds linger{200'000};
};

// From the logical processor count (0 = unknown).
CoalescerSettings coalescer_settings_for(unsigned processors);
// ORVANE_WRITE_COALESCE (nullptr = unset): false only for 0/no/off/false.
bool parse_write_coalesce(const char* value);

struct WriteReply {
  enum class Kind : std::uint8_t { Done, Applied, Failed };
  Kind kind = Kind::Done;
  bool applied = false;   // Applied
  std::string message;    // Failed
  // The write's place in its graph's log order, taken under the topology
  // lock (invalid when the coalescer has no sequencer).
  WalTicket ticket;
};

// The requester's side of the one-shot reply: called once with the reply,
// or with none when the write was dropped unapplied.
using ReplyFn = std::function<void(std::optional<WriteReply>)>;

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(ReplyFn fn) : fn_(std::move(fn)) {}
  ReplySender(ReplySender&& o) noexcept : fn_(std::move(o.fn_)) { o.fn_ = nullptr; }
  ReplySender& operator=(ReplySender&& o) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void send(WriteReply r);

 private:
  ReplyFn fn_;
};

struct WriteOp {
  enum class Kind : std::uint8_t { AddNode, RemoveNode, AddEdge, RemoveEdge, CompareAndSetNodeFields };
  Kind kind = Kind::AddNode;
  std::string node_id;    // AddNode, RemoveNode, CompareAndSetNodeFields
  std::string source_id;  // AddEdge, RemoveEdge
  std::string target_id;
  ov::core::Bytes properties;  // AddNode, AddEdge
  ov::core::Object conditions;  // CompareAndSetNodeFields
  ov::core::Object updates;
  ReplySender reply;
};

struct WriteItem {
  std::chrono::steady_clock::time_point enqueued_at;
  WriteOp op;
};

struct WriterCounters {
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> writes{0};
};

// Issues a log ticket for a write of the named graph; called under its
// topology write lock.
using Sequencer = std::function<WalTicket(const std::string& graph_name)>;

// Applies one batch under one topology-lock acquisition and answers every
// write. Empty batches do nothing.
void apply_batch(const std::shared_ptr<ov::core::DoxalGraph>& graph, const std::string& graph_name,
                 std::vector<WriteItem> batch, WriterCounters& counters, const Sequencer* sequencer = nullptr);

// Runs a job on the asynchronous runtime (or any executor).
using Spawner = std::function<void(std::function<void()>)>;
// A spawner that runs each job on a new detached thread.
Spawner thread_spawner();

class GraphWriter;

class WriteCoalescer {
 public:
  WriteCoalescer(bool enabled, CoalescerSettings settings, Spawner spawner);
  ~WriteCoalescer();
  // Reads ORVANE_WRITE_COALESCE and the processor count.
  static std::shared_ptr<WriteCoalescer> from_env(Spawner spawner);

  bool enabled() const { return enabled_; }
  const CoalescerSettings& settings() const { return settings_; }
  void set_sequencer(Sequencer s);

  // None when coalescing is off; else the graph's writer, created on first use.
  std::shared_ptr<GraphWriter> writer_for(const std::string& graph_name,
                                          const std::shared_ptr<ov::core::DoxalGraph>& graph);
  void remove_writer(const std::string& graph_name);
  std::size_t writer_count() const;

 private:
  struct Shard;
  bool enabled_;
  CoalescerSettings settings_;
  Spawner spawner_;
  std::shared_ptr<const Sequencer> sequencer_;
  std::unique_ptr<Shard[]> shards_;
};

// Queues without waiting; a full queue (or an ended writer) hands op back.
std::optional<WriteOp> graph_writer_enqueue(GraphWriter& writer, WriteOp op);
// Applies op at once on the caller's thread, as a batch of one.
void apply_write_now(GraphWriter& writer, const std::shared_ptr<ov::core::DoxalGraph>& graph,
                     const std::string& graph_name, WriteOp op);
const WriterCounters& writer_counters(const GraphWriter& writer);

}  // namespace ov::persist
