// The default durable graph backend: every graph lives in one of K shard
// files (`graph.kvs`, or `graph-N.kvs` when K > 1), each with one writer
// thread that turns queued mutations into group commits with a per-graph
// SHA-256 audit chain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kvs_store/shard_tables.hpp"
#include "persist/wal.hpp"
#include "ov/tsdb/store.hpp"
#include "server/persistence/backend.hpp"

namespace ov::server::persistence {

struct CrossmodalEmbedding {
  std::string node_id;
  std::vector<float> vector;
};
struct CrossmodalBlobRef {
  std::string node_id;
  std::string digest;
};
struct CrossmodalMeasurement {
  std::string series_id;
  std::vector<std::string> field_names;
  std::uint64_t n_fields = 0;
  std::uint64_t bucket_ns = 0;
  std::vector<ov::tsdb::SeriesPoint> points;
};

// The fsync policy of `ORVANE_WAL_FSYNC` as far as the writers need it.
using WalFsyncPolicy = ov::persist::WalFsyncPolicy;
WalFsyncPolicy parse_wal_fsync_policy(std::optional<std::string_view> text);
WalFsyncPolicy wal_fsync_policy_from_env();

// Unsigned decimal setting: surrounding blanks trimmed, one optional "+";
// none when absent or unparsable.
std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> text);

struct GroupCommitSettings {
  std::uint32_t shallow = 32;
  std::chrono::microseconds linger{1000};
};
GroupCommitSettings group_commit_settings_from_env();
std::uint64_t flush_threshold_from_env(std::uint64_t queue_capacity);
std::uint32_t default_shard_count(unsigned logical_processors);
// FNV-1a 64 of the name modulo the shard count.
std::size_t shard_index_for_name(std::string_view name, std::size_t shards);

// How the backend reaches the graph registry inside the server state. The
// start-up code installs one; loading and checkpointing need it.
class GraphStateBridge {
 public:
  virtual ~GraphStateBridge() = default;
  // Every resident graph as a dump (with `complete` false when not every
  // node of it is in memory).
  virtual std::vector<kvs_store::GraphDump> resident_dumps(const StateHandle& state) = 0;
  // One resident graph whose dump is copied only when `take` runs. The
  // backend takes it at a cut of the graph's record order (under its
  // apply-order lock, once earlier records are queued) and queues it there.
  // The default copies every graph at once.
  struct DeferredDump {
    std::string graph;  // the graph key
    std::function<kvs_store::GraphDump()> take;
    // The graph whose apply-order lock a consistent copy is taken under;
    // null for a copy already taken.
    const void* identity = nullptr;
  };
  virtual std::vector<DeferredDump> resident_dump_sources(const StateHandle& state);
  // Creates the graph when unknown and adds the content to it; false when
  // no resident graph of that name exists afterwards (not counted).
  virtual bool install_graph(const StateHandle& state, const kvs_store::CatalogEntry& entry,
                             kvs_store::GraphContent content) = 0;
  // Registers a stored graph without loading it.
  virtual void register_catalogued(const StateHandle& state, const kvs_store::CatalogEntry& entry) = 0;
  // The in-memory state of one graph, for mutations whose effect the tables
  // cannot replay; none when the graph is not resident.
  virtual std::optional<kvs_store::GraphDump> graph_dump(std::string_view graph_key) = 0;
  // The same, copied only when `take` runs, at a cut of the graph's record
  // order: of two racing durable writes, the one queued last then never
  // stores an older copy over a newer one. None when the graph is not
  // resident. The default copies at once.
  virtual std::optional<DeferredDump> graph_dump_source(std::string_view graph_key);
};

// Explicit placements of graphs on shards that take precedence over hash
// routing (the tenant catalogue provides one).
class GraphPlacement {
 public:
  virtual ~GraphPlacement() = default;
  virtual std::optional<std::uint32_t> placed_shard(std::string_view graph_key) const = 0;
};

struct KvsShard;

// Graphs being moved between shards; a second move of the same graph waits.
// Thread-safe (its own lock, a leaf).
class GraphMoveLocks {
 public:
  void lock(const std::string& g) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !busy_.count(g); });
    busy_.insert(g);
  }
  void unlock(const std::string& g) {
    {
      std::lock_guard l(mu_);
      busy_.erase(g);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

// Records of one graph reach its shard's writer in the order the writes
// were applied (tickets of a RecordOrder), and every copy of a graph's whole
// state is taken at a cut of that order and queued there: the writer applies
// records and copies in one sequence, so no record is applied over a copy
// that already holds it.
//
// Thread-safe. Each shard file is written only by its writer thread
// (shard_writer.hpp); other threads reach it through the shard's queue and
// wait on promises. bridge_ is under bridge_mu_, the placement is an atomic
// pointer, and routing takes the shared side of placement_gate_.
class KvsBackend final : public PersistenceBackend, public std::enable_shared_from_this<KvsBackend> {
 public:
  ~KvsBackend() override;

  // Opens (creating) every shard file and starts the writers.
  static Result<std::shared_ptr<KvsBackend>> open(const std::string& dir, WalFsyncPolicy policy,
                                                  std::uint64_t queue_capacity, std::uint64_t requested_shards);
  static Result<std::shared_ptr<KvsBackend>> open_from_env(const std::string& dir, WalFsyncPolicy policy,
                                                           std::uint64_t queue_capacity);

  void set_state_bridge(std::shared_ptr<GraphStateBridge> bridge);

  Result<std::uint64_t> load_all_graphs(const StateHandle& state) override;
  Result<std::uint64_t> load_graph_catalog(const StateHandle& state) override;
  Result<std::uint64_t> checkpoint(const StateHandle& state) override;
  void record(std::string_view graph_key, const Method& mutation) override;
  Status record_durable(std::string_view graph_key, const Method& mutation) override;
  Status register_graph(std::string_view graph_key, std::string_view name, GraphType type) override;
  Status purge_graph(std::string_view graph_key) override;
  Result<std::optional<std::string>> read_node_async(std::string_view graph_key, std::string_view node_id) override;
  Result<std::optional<std::string>> read_node(std::string_view graph_key, std::string_view node_id) override;
  Result<std::optional<GraphContent>> read_graph_dump(std::string_view graph_key) override;
  Result<std::optional<GraphPage>> read_graph_dump_page(std::string_view graph_key,
                                                        const std::optional<PageCursor>& cursor,
                                                        std::uint64_t limit) override;
  Status commit_crossmodal(std::string_view graph_key, const std::vector<const Method*>& ops,
                           const std::vector<CrossmodalEmbedding>& embeddings,
                           const std::vector<CrossmodalBlobRef>& blob_refs,
                           const std::vector<CrossmodalMeasurement>& measurements) override;
  void shutdown_shard_writers() override;
  KvsBackend* as_kvs() override { return this; }
  bool orders_records() const override { return true; }
  std::optional<std::string> write_refusal(std::string_view graph_key) const override;
  persist::WalTicket take_ticket(std::string_view graph_name) override;
  void record_ordered(persist::WalTicket ticket, std::string_view graph_key, const Method& mutation) override;
  Status record_durable_ordered(persist::WalTicket ticket, std::string_view graph_key, const Method& mutation) override;
  void record_durable_ordered_then(persist::WalTicket ticket, std::string_view graph_key, const Method& mutation,
                                   std::function<void(Status)> done) override;
  // One write transaction of the shard file, in the graph's record order.
  Status record_txn_ordered(persist::WalTicket ticket, std::string_view graph_key, const std::vector<const Method*>& ops,
                            const std::vector<CrossmodalEmbedding>& embeddings,
                            const std::vector<CrossmodalBlobRef>& blob_refs,
                            const std::vector<CrossmodalMeasurement>& measurements, bool durable) override;

  // Checks the graph's audit chain after writing what is queued for it.
  Result<kvs_store::AuditVerifyReport> audit_verify(std::string_view graph_key);
  // Raw copies of one graph between shards (values as stored), addressed
  // to a shard by index: the export sees every mutation queued before it;
  // import and delta import are one durable transaction each.
  Result<kvs_store::GraphExport> export_graph(std::size_t shard, std::string_view graph_key);
  Status import_graph(std::size_t shard, std::string_view graph_key, kvs_store::GraphExport data);
  Status delta_import(std::size_t shard, std::string_view graph_key, kvs_store::GraphDelta delta);
  // Checkpoints copies already taken (what `checkpoint` does with the
  // resident graphs' copies).
  Result<std::uint64_t> checkpoint_dumps(std::vector<kvs_store::GraphDump> dumps);
  // Refuses a mutation whose ids the store cannot key, before the caller
  // applies it in memory.
  static Status check_keys(std::string_view graph_key, const Method& mutation);

  // Placement overrides: attached once at start-up. While one is attached,
  // writes route and enqueue under the shared side of `placement_gate`, so
  // a graph move holding it exclusively sees every write either before its
  // final export or routed to the new shard.
  void attach_placement(std::shared_ptr<GraphPlacement> p);
  std::shared_ptr<GraphPlacement> placement() const;
  std::shared_mutex& placement_gate() { return placement_gate_; }
  // Graph moves of this backend: one per graph at a time, and all of them
  // shared on `moves_gate`, which a backup takes exclusively.
  GraphMoveLocks& move_locks() { return move_locks_; }
  std::shared_mutex& moves_gate() { return moves_gate_; }
  // Removes the graph's rows from one shard, whatever the routing says.
  Status purge_graph_on(std::size_t shard, std::string_view graph_key);
  // The store of a shard while its writer runs; none once it has ended.
  std::optional<kvs::Store> shard_store(std::size_t shard) const;

  std::size_t shard_count() const { return shards_.size(); }
  std::size_t shard_index_for_graph(std::string_view graph_key) const;
  const std::string& shard_path(std::size_t i) const;
  std::optional<std::string> persist_dir() const;
  std::uint64_t dropped(std::size_t shard) const;

 private:
  KvsBackend() = default;
  std::vector<std::unique_ptr<KvsShard>> shards_;
  std::shared_ptr<GraphStateBridge> bridge_;
  std::mutex bridge_mu_;
  std::atomic<std::shared_ptr<GraphPlacement>> placement_;
  std::shared_mutex placement_gate_;
  GraphMoveLocks move_locks_;
  std::shared_mutex moves_gate_;
  std::shared_lock<std::shared_mutex> route_guard();
  Result<std::vector<std::vector<kvs_store::CatalogEntry>>> live_catalogs();
  // Queues one record on the shard the graph routes to now: waiting for
  // room when it has a completion, else dropped (and warned) when the queue
  // is full. False when it was not queued.
  bool enqueue(std::string graph_key, std::shared_ptr<const Method> m, std::shared_ptr<std::promise<Status>> completion,
               std::shared_ptr<const kvs_store::GraphDump> copy);
  // Takes the graph's copy at a cut of its record order and queues it there
  // (with `m` when given); the copy's commit completes the future. None
  // when the copy was skipped for ids the store cannot key.
  Result<std::optional<std::future<Status>>> enqueue_copy_at_cut(const GraphStateBridge::DeferredDump& source,
                                                                 std::shared_ptr<const Method> m, bool skip_unkeyable);
  // A kind the tables cannot replay: its record with the graph's copy.
  Status commit_with_copy(std::string_view graph_key, const Method& mutation);
  Result<std::uint64_t> checkpoint_sources(std::vector<GraphStateBridge::DeferredDump> sources);
  std::shared_ptr<persist::RecordOrder> order_ = persist::RecordOrder::create();
  std::shared_ptr<persist::RefusedGraphs> refused_ = std::make_shared<persist::RefusedGraphs>();
};

Result<std::shared_ptr<KvsBackend>> open_kvs_backend(const std::string& dir, WalFsyncPolicy policy,
                                                     std::uint64_t queue_capacity, std::uint64_t requested_shards);
// Reads `ORVANE_KVS_SHARDS` (else half the processors, 1 to 8).
Result<std::shared_ptr<KvsBackend>> open_kvs_backend_from_env(const std::string& dir, WalFsyncPolicy policy,
                                                              std::uint64_t queue_capacity);

// The durable points the served series lacks (multiset difference, in the
// durable order; values compared by bit pattern).
std::vector<ov::tsdb::SeriesPoint> points_missing_from_served(const std::vector<ov::tsdb::SeriesPoint>& durable,
                                                             const std::vector<ov::tsdb::SeriesPoint>& served);

}  // namespace ov::server::persistence
