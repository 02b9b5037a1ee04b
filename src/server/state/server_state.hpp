// The one record that every listener, handler, background loop and
// connection of the server shares, behind a reader-writer lock and reached
// through a counted handle (StateHandle). Guards are held only to read a
// value or clone a handle, never across waiting or long work.
//
// Providers that later subsystems supply (graph registry, change capture,
// transactions, RDF store, ...) are optional parts: null until wired, and
// the operations that need them answer that they are not available.
//
// Lock order across the server: a thread that holds one of these locks
// takes only locks further down the list.
//   1. the checkpoint lock (run_checkpoint);
//   2. the state's lock (StateCell): a brief read or write, never held
//      while waiting;
//   3. the graph registry's lock (DispatchRegistry), which also covers a
//      lazy open's reads from the store;
//   4. a graph's apply-order lock (persist/apply_order.hpp);
//   5. the locks inside one graph, in their own order (ov/core/graph.hpp),
//      the topology lock first;
//   6. a graph's record order (persist/record_order.hpp), whose hand-over
//      queues the record;
//   7. the shard-file backend's graph-move locks: a graph's move lock, then
//      its moves gate (shared by a move, exclusive for a backup); then its
//      placement gate (shared to route a write; a graph move takes it
//      exclusively and, under it, only the tenant catalogue's locks and
//      store reads), then a shard writer's or the log writer's queue;
//   8. leaf locks, under which nothing else is taken: the reply cache, the
//      nonce cache, the cancel registry, the mining computations, the
//      integrity-constraint settings, the analytics job store's slot, the
//      backend's registry slot (runtime/hooks.hpp), the channels, the permit
//      pools, the write gate and the admission gate.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/config/auth.hpp"
#include "server/config/startup_settings.hpp"
#include "server/persistence/backend.hpp"

namespace ov::core {
class DoxalGraph;
}
namespace ov::stream {
class GraphResidency;
}
namespace ov::stores {
class KvStore;
class CasBlobStore;
class BlobCursors;
}  // namespace ov::stores
namespace ov::rdf {
class QuadStore;
}
namespace ov::tsdb {
struct TsdbStore;
}
namespace ov::persist {
class WriteCoalescer;
}
namespace ov::wasm {
class UdfRegistry;
}
namespace ov::server::dispatch {
class QosState;
class CancelRegistry;
std::shared_ptr<CancelRegistry> make_cancel_registry();
}  // namespace ov::server::dispatch
namespace ov::server::jobs {
class JobStoreSlot;
std::shared_ptr<JobStoreSlot> make_job_store_slot();
}  // namespace ov::server::jobs
namespace ov::server::mutation {
class MutationReplyCache;
std::shared_ptr<MutationReplyCache> make_reply_cache();
class MiningComputations;
std::shared_ptr<MiningComputations> make_mining_computations();
class IcvRegistry;
std::shared_ptr<IcvRegistry> make_icv_registry();
}  // namespace ov::server::mutation

namespace ov::server {

// A counting semaphore whose permits are taken without waiting.
// Thread-safe (lock-free).
class PermitPool {
 public:
  explicit PermitPool(uint64_t permits) : available_(std::min(permits, kMaxPermits)) {}
  bool try_acquire();
  void release();
  uint64_t available() const { return available_.load(); }

 private:
  std::atomic<uint64_t> available_;
};

// Per-graph admission semaphores, created on first use of a graph.
// Thread-safe.
class GraphPermitMap {
 public:
  std::shared_ptr<PermitPool> get_or_create(std::string_view graph, uint64_t permits);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PermitPool>> pools_;
};

// Writes enter through the gate; shutdown closes it and waits until the
// writes already inside have finished, so nothing is acknowledged after
// the stores stop. Thread-safe.
class WriteGate {
 public:
  class Ticket {
   public:
    explicit Ticket(WriteGate* g) : gate_(g) {}
    Ticket(Ticket&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    WriteGate* gate_;
  };
  // None once the gate is closed.
  std::optional<Ticket> try_enter();
  // Refuses new writes, then waits for those inside.
  void close_and_drain();
  bool closed() const;
  uint64_t inside() const;

 private:
  void leave();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t inside_ = 0;
};

// One registered graph as the start-up steps and loops see it.
struct GraphEntryRef {
  std::string name;
  std::shared_ptr<ov::core::DoxalGraph> graph;
};

// The graph registry's listing, as far as start-up and the loops use it.
// Thread-safe: the registry behind it keeps its own lock.
class GraphRegistryView {
 public:
  virtual ~GraphRegistryView() = default;
  // Every registered graph, in the registry's iteration order.
  virtual std::vector<GraphEntryRef> collect_graph_entries() const = 0;
};

struct TxnLimits {
  uint64_t ttl_secs = 300;
  uint64_t max_per_graph = 256;  // open transactions per default graph
  uint64_t max_per_agent = 256;  // open transactions per agent key
};

// The blob store plus its open upload and fetch cursors.
struct BlobService {
  std::shared_ptr<ov::stores::CasBlobStore> store;
  std::shared_ptr<ov::stores::BlobCursors> cursors;
};

// Later providers, declared here so that the state can hold them.
class ChannelRegistry;
// The per-graph write coalescer (persist/coalescer.hpp).
using WriteCoalescer = ov::persist::WriteCoalescer;
class TxnTable;
class ChangeCaptureHub;
class ForeignSourceMap;
class DatasetHandleRegistry;

// Not thread-safe by itself: reached only through a StateCell, under its
// lock. The providers it holds by pointer are shared between threads and
// say at their own declaration how they are guarded.
struct ServerState {
  std::shared_ptr<GraphRegistryView> registry;  // installed by the registry provider
  ov::core::registry::RbacPolicyState rbac;
  std::shared_ptr<ChannelRegistry> channels;
  std::string auth_secret;
  std::optional<std::string> persist_dir;
  persistence::BackendHandle backend;
  bool authoritative = false;
  std::shared_ptr<ov::stream::GraphResidency> residency;
  std::shared_ptr<PermitPool> inflight;
  std::shared_ptr<PermitPool> read_lane;
  std::shared_ptr<GraphPermitMap> graph_inflight;
  uint64_t per_graph_limit = 64;
  CoalescerSettings coalescer_settings;
  std::shared_ptr<WriteCoalescer> coalescer;
  std::shared_ptr<TxnTable> txns;
  std::shared_ptr<std::atomic<uint64_t>> next_txn_id;
  TxnLimits txn_limits;
  std::shared_ptr<BlobService> blobs;
  uint64_t blob_cursor_ttl_secs = 300;
  std::shared_ptr<ov::tsdb::TsdbStore> tsdb;
  std::shared_ptr<ov::rdf::QuadStore> rdf_store;  // only with a persistence directory
  std::shared_ptr<ChangeCaptureHub> cdc;
  // The process's one user-function registry: created empty at start-up,
  // never replaced.
  std::shared_ptr<ov::wasm::UdfRegistry> udfs;
  std::shared_ptr<ForeignSourceMap> foreign_sources;
  std::shared_ptr<ov::stores::KvStore> kv;
  std::shared_ptr<DatasetHandleRegistry> datasets;
  // Admission of writes; closed at shutdown before the final checkpoint.
  std::shared_ptr<WriteGate> write_gate;

  // What a server remembers in memory between requests, its own so that two
  // servers in one process (or two tests) share none of it. Created with
  // the state, never replaced.
  std::shared_ptr<mutation::MutationReplyCache> reply_cache = mutation::make_reply_cache();
  std::shared_ptr<NonceCache> auth_nonces = std::make_shared<NonceCache>();
  std::shared_ptr<dispatch::CancelRegistry> cancels = dispatch::make_cancel_registry();
  // Empty until start-up installs the built-in computations.
  std::shared_ptr<mutation::MiningComputations> mining = mutation::make_mining_computations();
  // The integrity-constraint settings of SPARQL updates.
  std::shared_ptr<mutation::IcvRegistry> icv = mutation::make_icv_registry();
  // The native protocol's quality-of-service gate; null when it is off.
  std::shared_ptr<dispatch::QosState> qos;
  // The analytics job store, opened by the first job request.
  std::shared_ptr<jobs::JobStoreSlot> analytics_jobs = jobs::make_job_store_slot();
  // Taken by every checkpoint (run_checkpoint).
  std::shared_ptr<std::mutex> checkpoint_lock = std::make_shared<std::mutex>();
};

// The lock and the record. Use read()/write() for brief access.
class StateCell {
 public:
  explicit StateCell(ServerState s) : state_(std::move(s)) {}

  template <class F>
  auto read(F&& f) const {
    std::shared_lock g(lock_);
    return f(static_cast<const ServerState&>(state_));
  }
  // Without waiting: nullopt-like false when a writer holds or waits for the lock.
  template <class F>
  bool try_read(F&& f) const {
    std::shared_lock g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return false;
    f(static_cast<const ServerState&>(state_));
    return true;
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock g(lock_);
    return f(state_);
  }

 private:
  mutable std::shared_mutex lock_;
  ServerState state_;
};

inline StateHandle make_state_handle(ServerState s) { return std::make_shared<StateCell>(std::move(s)); }

// The registry's entries (name and graph handle), copied under a read
// guard; empty without a registry.
std::vector<GraphEntryRef> collect_graph_entries(const StateHandle& state);
// The same from a state the caller already guards.
std::vector<GraphEntryRef> entries_of(const ServerState& s);

// Runs the backend's checkpoint; a periodic and the final checkpoint never
// overlap because every caller goes through the state's checkpoint lock.
Result<uint64_t> run_checkpoint(const persistence::BackendHandle& backend, const StateHandle& state);

// Takes the two admission permits of a request (global and per-graph, then
// the read lane for a refused read); none = busy.
class AdmissionPermits {
 public:
  AdmissionPermits() = default;
  AdmissionPermits(AdmissionPermits&&) noexcept = default;
  AdmissionPermits& operator=(AdmissionPermits&&) noexcept = default;
  ~AdmissionPermits();

 private:
  friend std::optional<AdmissionPermits> try_admit(const ServerState&, std::string_view, bool);
  std::vector<std::shared_ptr<PermitPool>> held_;
};
std::optional<AdmissionPermits> try_admit(const ServerState& state, std::string_view graph, bool is_write);

}  // namespace ov::server
