// Explicit transactions of the native protocol: the open transaction
// (`Txn`), its isolation level, what it read of its default graph (read set
// and label predicate lock), the check run at commit, the table of open
// transactions and its idle sweep.
//
// Nothing a transaction stages is visible before its commit. A transaction
// lives only in memory and belongs to the agent key that began it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/method/method.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/util/result.hpp"
#include "server/state/server_state.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::server {

namespace txn {

using ov::method::Method;

struct TxnIsolation {
  bool serializable = false;
  std::optional<std::string> predicate;  // the locked label
};

// "", "snapshot", "serializable", "serializable:label=L" (level in any case,
// blanks around the parts ignored).
Result<TxnIsolation> parse_txn_isolation(const std::optional<std::string>& text);

struct ReadSetEntry {
  bool existed = false;
  std::uint64_t hash = 0;  // compared only when existed
};

struct PredicateLock {
  std::string label;
  std::uint64_t fingerprint = 0;
};

// Time-series points staged in a transaction.
struct PendingMeasurement {
  std::string series;
  std::vector<std::string> field_names;
  std::vector<ov::tsdb::SeriesPoint> points;
  std::uint64_t n_fields = 0;
  std::uint64_t bucket_ns = 0;
};

// Staging is bounded so that one client cannot hold the server's memory.
inline constexpr std::uint64_t kMaxStagedItems = 100000;
inline constexpr std::uint64_t kMaxStagedBytes = std::uint64_t{256} << 20;

struct Txn {
  std::mutex mu;  // lists, read set, last activity and `closed` change under it
  // Set when the transaction leaves the table: a request that found it
  // before then stages nothing more.
  bool closed = false;
  std::string graph;
  std::string agent;
  bool serializable = false;
  std::vector<PredicateLock> predicate_locks;
  std::uint64_t start_version = 0;
  std::uint64_t last_activity_ms = 0;
  std::vector<Method> ops;
  std::map<std::string, std::vector<Method>> other_graph_ops;
  std::vector<std::pair<std::string, std::vector<float>>> embeddings;
  std::vector<std::pair<std::string, std::string>> blob_refs;
  std::vector<PendingMeasurement> measurements;
  std::vector<Method> axiom_ops;
  std::vector<Method> construct_ops;
  std::vector<Method> writeback_ops;
  std::unordered_map<std::string, ReadSetEntry> read_set;
  std::uint64_t staged_items = 0;
  std::uint64_t staged_bytes = 0;

  bool has_crossmodal() const {
    return !embeddings.empty() || !blob_refs.empty() || !measurements.empty() || !axiom_ops.empty() ||
           !construct_ops.empty() || !writeback_ops.empty();
  }
};

// The keyed 64-bit hash of the read set and the fingerprints: SipHash-2-4
// with keys drawn once per process.
std::uint64_t txn_keyed_hash(std::string_view bytes);

std::unique_ptr<Txn> txn_new(const ov::core::DoxalGraph& g, std::string graph_name, std::uint64_t start_version,
                             bool serializable, const std::optional<std::string>& predicate, std::string agent,
                             std::uint64_t now_ms);
// The first observation of a node stands for the whole transaction. The
// caller holds the transaction's mutex.
void txn_record_read(Txn& t, const ov::core::DoxalGraph& g, const std::string& node_id);
std::uint64_t label_fingerprint(const ov::core::DoxalGraph& g, std::string_view label);
// True when the transaction may commit. Reads without the topology lock,
// so the caller may hold it.
bool txn_validate(const Txn& t, const ov::core::DoxalGraph& g);

// Counts staged items and bytes; an error (nothing counted) past the caps.
Status txn_charge(Txn& t, std::uint64_t items, std::uint64_t bytes);

std::string txn_id_text(std::uint64_t number);

}  // namespace txn

// The open transactions: id -> transaction, in shards.
class TxnTable {
 public:
  using TxnPtr = std::shared_ptr<txn::Txn>;

  // The transaction when it is open and belongs to `agent`; none otherwise
  // (another agent's transaction reads as unknown).
  TxnPtr find(const std::string& id, std::string_view agent) const;
  // Takes the agent's open transaction out of the table.
  TxnPtr take(const std::string& id, std::string_view agent);
  // Counts the limits and inserts in one step, so concurrent begins cannot
  // pass a limit together. `make` builds the transaction once the limits
  // hold; its id comes from `counter` only then.
  Result<std::string> begin(const std::string& graph, const std::string& agent, std::uint64_t max_per_graph,
                            std::uint64_t max_per_agent, std::atomic<std::uint64_t>& counter,
                            const std::function<std::unique_ptr<txn::Txn>()>& make);
  // Removes the transactions idle for at least ttl_ms; their number.
  std::uint64_t sweep(std::uint64_t ttl_ms, std::uint64_t now_ms);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, TxnPtr> map;
  };
  Shard& shard_of(const std::string& id) const;
  mutable Shard shards_[kShards];
  std::mutex begin_mu_;
};

namespace txn {

// Rolls back the transactions idle for ttl_secs or more; skips the pass
// (0) when the server state is locked for writing.
std::uint64_t txn_sweep_expired(const StateHandle& state, std::uint64_t ttl_secs, std::uint64_t now_ms);

std::uint64_t now_ms();

}  // namespace txn
}  // namespace ov::server
