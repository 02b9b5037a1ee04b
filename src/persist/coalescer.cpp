#include "persist/coalescer.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "ov/core/graph.hpp"
#include "ov/stream/recording.hpp"
#include "ov/util/log.hpp"
#include "persist/apply_order.hpp"
#include "persist/text_util.hpp"
#include "platform/platform.hpp"
#include "server/config/settings_table.hpp"

namespace ov::persist {
namespace {
constexpr std::size_t kShards = 16;

}  // namespace

// ------------------------------------------------------------- settings

CoalescerSettings coalescer_settings_for(unsigned processors) {
  CoalescerSettings s;
  s.max_batch = processors == 0 ? 32 : std::min<std::size_t>(std::max<std::size_t>(8 * std::size_t{processors}, 16), 256);
  s.queue_capacity = std::max<std::size_t>(4 * s.max_batch, 256);
  return s;
}

bool parse_write_coalesce(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return true;
  std::string v = trim_lower(value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// ------------------------------------------------------------- replies

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    if (fn_) fn_(std::nullopt);
    fn_ = std::move(o.fn_);
    o.fn_ = nullptr;
  }
  return *this;
}
ReplySender::~ReplySender() {
  if (fn_) fn_(std::nullopt);
}
void ReplySender::send(WriteReply r) {
  if (!fn_) return;
  ReplyFn f = std::move(fn_);
  fn_ = nullptr;
  f(std::move(r));
}

// ------------------------------------------------------------- batch

void apply_batch(const std::shared_ptr<ov::core::DoxalGraph>& graph, const std::string& graph_name,
                 std::vector<WriteItem> batch, WriterCounters& counters, const Sequencer* sequencer) {
  if (batch.empty()) return;
  ov::log::debug("orvane::write_coalescer", "write_coalescer.apply_batch graph={} batch={}", graph_name,
                 batch.size());
  ov::core::DoxalGraph& g = *graph;
  const std::size_t n = batch.size();
  std::vector<std::pair<ReplySender, WriteReply>> replies;
  replies.reserve(n);
  std::chrono::steady_clock::time_point t0;
  {
    // With ordered logging, the batch's tickets must not interleave with
    // those of writes applied on request threads.
    std::optional<ApplyOrderLock> order;
    if (sequencer != nullptr && *sequencer) order.emplace(graph.get());
    auto guard = g.lock_write();
    t0 = std::chrono::steady_clock::now();
    for (const auto& item : batch)
      ov::stream::observe_write_lock_wait(graph_name,
                                          std::max(0.0, std::chrono::duration<double>(t0 - item.enqueued_at).count()));
    const bool incremental = ov::core::incremental_index_enabled();
    ov::core::ChangeSet cs;
    for (auto& item : batch) {
      WriteOp& op = item.op;
      WriteReply r;
      switch (op.kind) {
        case WriteOp::Kind::AddNode: {
          std::string id = op.node_id;
          ov::Status st = ov::core::add_node_locked(guard.ctx, std::move(op.node_id),
                                                    ov::core::make_buf(std::move(op.properties)));
          if (st.ok()) {
            if (incremental) cs.nodes_upserted.push_back(std::move(id));
          } else {
            r.kind = WriteReply::Kind::Failed;
            r.message = st.message();
          }
          break;
        }
        case WriteOp::Kind::RemoveNode:
          if (incremental) cs.nodes_removed.push_back(op.node_id);
          ov::core::remove_node_locked(guard.ctx, op.node_id);
          break;
        case WriteOp::Kind::AddEdge: {
          ov::Status st = ov::core::add_edge_locked(guard.ctx, op.source_id, op.target_id,
                                                    ov::core::make_buf(std::move(op.properties)));
          if (st.ok()) {
            if (incremental) cs.edges_added.push_back({op.source_id, op.target_id});
          } else {
            r.kind = WriteReply::Kind::Failed;
            r.message = st.message();
          }
          break;
        }
        case WriteOp::Kind::RemoveEdge:
          if (incremental) cs.edges_removed.push_back({op.source_id, op.target_id});
          ov::core::remove_edge_locked(guard.ctx, op.source_id, op.target_id);
          break;
        case WriteOp::Kind::CompareAndSetNodeFields: {
          bool applied = ov::core::cas_node_fields_locked(guard.ctx, op.node_id, op.conditions, op.updates);
          if (applied && incremental) cs.nodes_updated.push_back(op.node_id);
          r.kind = WriteReply::Kind::Applied;
          r.applied = applied;
          break;
        }
      }
      // The ticket fixes this write's place in the log in apply order.
      if (sequencer != nullptr && *sequencer && r.kind != WriteReply::Kind::Failed) r.ticket = (*sequencer)(graph_name);
      replies.emplace_back(std::move(op.reply), std::move(r));
    }
    if (incremental && !cs.empty()) {
      ov::core::run_index_hooks(g, cs);
      ov::core::invalidate_read_caches(g);
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  ov::stream::observe_write_lock_hold(graph_name, std::chrono::duration<double>(t1 - t0).count());
  counters.batches.fetch_add(1);
  counters.writes.fetch_add(n);
  ov::stream::record_write_batch(graph_name, n);
  for (auto& [sender, reply] : replies) sender.send(std::move(reply));
}

Spawner thread_spawner() {
  return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

// ------------------------------------------------------------- writers

class GraphWriter : public std::enable_shared_from_this<GraphWriter> {
 public:
  GraphWriter(std::string name, std::shared_ptr<ov::core::DoxalGraph> graph, CoalescerSettings s, Spawner sp,
              std::shared_ptr<const Sequencer> seq)
      : name_(std::move(name)), graph_(std::move(graph)), settings_(s), spawner_(std::move(sp)), seq_(std::move(seq)) {}

  std::optional<WriteOp> enqueue(WriteOp op) {
    bool start = false;
    {
      std::lock_guard g(m_);
      if (dead_ || q_.size() >= settings_.queue_capacity) return op;
      q_.push_back(WriteItem{std::chrono::steady_clock::now(), std::move(op)});
      if (!running_) running_ = start = true;
      else cv_.notify_one();
    }
    if (start) {
      auto self = shared_from_this();
      spawner_([self] { self->drain(); });
    }
    return std::nullopt;
  }

  void apply_now(const std::shared_ptr<ov::core::DoxalGraph>& graph, const std::string& name, WriteOp op) {
    std::vector<WriteItem> b;
    b.push_back(WriteItem{std::chrono::steady_clock::now(), std::move(op)});
    apply_batch(graph, name, std::move(b), counters_, seq_.get());
  }

  const WriterCounters& counters() const { return counters_; }
  const ov::core::DoxalGraph* graph() const { return graph_.get(); }

 private:
  void take_ready(std::vector<WriteItem>& batch) {
    while (!q_.empty() && batch.size() < settings_.max_batch) {
      batch.push_back(std::move(q_.front()));
      q_.pop_front();
    }
  }

  void drain() {
    for (;;) {
      std::vector<WriteItem> batch;
      batch.reserve(settings_.max_batch);
      {
        std::unique_lock g(m_);
        if (q_.empty()) {
          running_ = false;
          return;
        }
        take_ready(batch);
        if (batch.size() == 1 && settings_.linger.count() > 0) {
          cv_.wait_for(g, settings_.linger, [&] { return !q_.empty(); });
          take_ready(batch);
        }
      }
      try {
        apply_batch(graph_, name_, std::move(batch), counters_, seq_.get());
      } catch (const std::exception& e) {
        // The writer is gone for good: later writes are applied by their callers.
        ov::log::error("orvane::write_coalescer", "writer of graph '{}' failed: {}", name_, e.what());
        std::deque<WriteItem> rest;
        std::lock_guard g(m_);
        dead_ = true;
        running_ = false;
        rest.swap(q_);
        return;  // rest's reply senders close without a value
      }
    }
  }

  std::string name_;
  std::shared_ptr<ov::core::DoxalGraph> graph_;
  CoalescerSettings settings_;
  Spawner spawner_;
  std::shared_ptr<const Sequencer> seq_;
  WriterCounters counters_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<WriteItem> q_;
  bool running_ = false;
  bool dead_ = false;
};

std::optional<WriteOp> graph_writer_enqueue(GraphWriter& writer, WriteOp op) { return writer.enqueue(std::move(op)); }

void apply_write_now(GraphWriter& writer, const std::shared_ptr<ov::core::DoxalGraph>& graph,
                     const std::string& graph_name, WriteOp op) {
  writer.apply_now(graph, graph_name, std::move(op));
}

const WriterCounters& writer_counters(const GraphWriter& writer) { return writer.counters(); }

struct WriteCoalescer::Shard {
  mutable std::shared_mutex m;
  std::unordered_map<std::string, std::shared_ptr<GraphWriter>> writers;
};

WriteCoalescer::WriteCoalescer(bool enabled, CoalescerSettings settings, Spawner spawner)
    : enabled_(enabled), settings_(settings), spawner_(std::move(spawner)), shards_(new Shard[kShards]) {}
WriteCoalescer::~WriteCoalescer() = default;

std::shared_ptr<WriteCoalescer> WriteCoalescer::from_env(Spawner spawner) {
  const auto text = ov::server::setting_text("ORVANE_WRITE_COALESCE");
  return std::make_shared<WriteCoalescer>(parse_write_coalesce(text ? text->c_str() : nullptr),
                                          coalescer_settings_for(ov::platform::processor_count()), std::move(spawner));
}

void WriteCoalescer::set_sequencer(Sequencer s) { sequencer_ = std::make_shared<const Sequencer>(std::move(s)); }

std::shared_ptr<GraphWriter> WriteCoalescer::writer_for(const std::string& graph_name,
                                                        const std::shared_ptr<ov::core::DoxalGraph>& graph) {
  if (!enabled_) return nullptr;
  Shard& sh = shards_[std::hash<std::string>{}(graph_name) % kShards];
  // A writer bound to another graph of the same name (the graph was
  // replaced) is not used: its writes would land in the old graph.
  {
    std::shared_lock g(sh.m);
    if (auto it = sh.writers.find(graph_name); it != sh.writers.end() && it->second->graph() == graph.get())
      return it->second;
  }
  std::unique_lock g(sh.m);
  auto it = sh.writers.find(graph_name);
  if (it != sh.writers.end() && it->second->graph() == graph.get()) return it->second;
  auto w = std::make_shared<GraphWriter>(graph_name, graph, settings_, spawner_, sequencer_);
  if (it != sh.writers.end()) it->second = w;
  else sh.writers.emplace(graph_name, w);
  return w;
}

void WriteCoalescer::remove_writer(const std::string& graph_name) {
  Shard& sh = shards_[std::hash<std::string>{}(graph_name) % kShards];
  std::unique_lock g(sh.m);
  sh.writers.erase(graph_name);
}

std::size_t WriteCoalescer::writer_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock g(shards_[i].m);
    n += shards_[i].writers.size();
  }
  return n;
}

}  // namespace ov::persist
