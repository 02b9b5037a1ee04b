// The shard writer: the one thread that writes a shard file. Requests reach
// it through a bounded queue (many producers, this one consumer) and are
// answered through their promises; records are grouped into transactions
// by the backend's fsync policy and group-commit settings. Everything the
// writer owns (pending records, audit chain heads, edge numbers) is touched
// by its thread alone.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/persistence/kvs_backend/kvs_backend.hpp"

namespace ov::server::persistence::shard_writer {

namespace ks = ov::kvs_store;
using method::Method;


using Completion = std::shared_ptr<std::promise<Status>>;

// One mutation, one copy of a graph's whole state, or both (a kind the
// tables cannot replay: its audit entry and the state it left). A copy was
// taken at a cut of its graph's record order and is queued there, so the
// writer applies it after exactly the records it holds.
struct Record {
  std::shared_ptr<const Method> method;  // null: a copy alone
  std::string graph;
  Completion completion;                 // null: fire and forget
  std::shared_ptr<const ks::GraphDump> copy;
};
struct RegisterReq {
  ks::GraphType type;
  Completion reply;
  std::string graph, name;
};
struct PurgeReq {
  Completion reply;
  std::string graph;
};
struct DumpReq {
  std::string graph;
  std::shared_ptr<std::promise<Result<std::optional<ks::GraphContent>>>> reply;
};
struct PageReq {
  std::string after_node, after_edge;
  std::uint64_t limit;
  std::string graph;
  std::shared_ptr<std::promise<Result<std::optional<ks::GraphDumpPage>>>> reply;
};
struct VerifyReq {
  std::string graph;
  std::shared_ptr<std::promise<Result<ks::AuditVerifyReport>>> reply;
};
struct CrossmodalReq {
  Completion completion;
  std::string graph;
  std::vector<std::shared_ptr<const Method>> ops;
  std::vector<std::pair<std::string, std::vector<float>>> embeddings;
  std::vector<std::pair<std::string, std::string>> blob_refs;
  std::vector<CrossmodalMeasurement> measurements;
  // The writes are already applied in memory (a transaction's commit): a
  // failure leaves the graph ahead of its store, which then refuses it.
  bool applied_in_memory = false;
};
struct ExportReq {
  std::string graph;
  std::shared_ptr<std::promise<Result<ks::GraphExport>>> reply;
};
struct ImportReq {
  ks::GraphExport data;
  std::string graph;
  Completion reply;
};
struct DeltaReq {
  ks::GraphDelta delta;
  std::string graph;
  Completion reply;
};
struct ShutdownReq {
  std::shared_ptr<std::promise<void>> reply;
};
using Request = std::variant<Record, RegisterReq, PurgeReq, DumpReq, PageReq, VerifyReq, CrossmodalReq, ExportReq,
                             ImportReq, DeltaReq, ShutdownReq>;

// Bounded FIFO with many producers and one consumer. Thread-safe.
class Queue {
 public:
  explicit Queue(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}
  enum class Push { Ok, Full, Closed };
  // Blocking send; false when the consumer is gone.
  bool push(Request r) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return q_.size() < cap_ || rx_closed_; });
    if (rx_closed_) return false;
    q_.push_back(std::move(r));
    not_empty_.notify_one();
    return true;
  }
  Push try_push(Request r) {
    std::lock_guard l(mu_);
    if (rx_closed_) return Push::Closed;
    if (q_.size() >= cap_) return Push::Full;
    q_.push_back(std::move(r));
    not_empty_.notify_one();
    return Push::Ok;
  }
  enum class Pop { Got, Timeout, Closed };
  Pop pop(Request& out, std::optional<std::chrono::microseconds> wait) {
    std::unique_lock l(mu_);
    auto ready = [&] { return !q_.empty() || tx_closed_; };
    if (!wait) {
      if (!ready()) return Pop::Timeout;
    } else if (!not_empty_.wait_for(l, *wait, ready)) {
      return Pop::Timeout;
    }
    if (q_.empty()) return Pop::Closed;
    out = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return Pop::Got;
  }
  void close_senders() {
    std::lock_guard l(mu_);
    tx_closed_ = true;
    not_empty_.notify_all();
  }
  // The consumer ended: queued requests are dropped (their promises break).
  void close_receiver() {
    std::deque<Request> drop;
    {
      std::lock_guard l(mu_);
      rx_closed_ = true;
      drop.swap(q_);
      not_full_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Request> q_;
  std::size_t cap_;
  bool tx_closed_ = false, rx_closed_ = false;
};

struct WriterCtx {
  std::shared_ptr<Queue> queue;
  GroupCommitSettings gc;
  WalFsyncPolicy policy;
  kvs::Store store;
  std::uint64_t threshold = 256;
  persist::AtRestKeyHandle key;
  std::shared_ptr<std::atomic<bool>> alive;
  // Where the writer publishes the graphs whose records it refuses.
  std::shared_ptr<persist::RefusedGraphs> refused;
};

// The writer's loop, until shutdown or until every sender is gone; then
// pending records are flushed, `alive` turns false and queued requests are
// dropped (their promises break).
void run_shard_writer(WriterCtx c);

// The writer thread's name (at most 15 bytes, the Linux limit).
std::string thread_name(std::size_t shard_count, std::size_t shard);

}  // namespace ov::server::persistence::shard_writer
