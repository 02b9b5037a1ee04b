// The durable-store seam of the server: the snapshot-and-log store and the
// shard-file store implement this interface; start-up, the background loops,
// the dispatcher and the mutation path use it through a shared handle.
//
// Every operation may block (disk, writer threads). Callers on the
// asynchronous runtime run them on the pool for blocking work; none of them
// is called while a lock of the server state is held.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/registry/access.hpp"
#include "ov/util/file_key.hpp"
#include "ov/util/result.hpp"
#include "persist/wal.hpp"

namespace ov::server {
class StateCell;  // the locked server state (state/server_state.hpp)
using StateHandle = std::shared_ptr<StateCell>;
}  // namespace ov::server

namespace ov::method {
class Method;
}  // namespace ov::method
namespace ov::core {
class DoxalGraph;
}  // namespace ov::core

namespace ov::server::persistence {

// One graph mutation of the request vocabulary; defined there.
using Method = ::ov::method::Method;
// One cross-modal write part each; defined with the shard-file store.
struct CrossmodalEmbedding;
struct CrossmodalBlobRef;
struct CrossmodalMeasurement;
class KvsBackend;

// The kind of a registered graph, stored as one byte.
using GraphType = ov::core::registry::GraphType;

// A stored graph's content as read back from the durable store.
struct GraphContent {
  std::vector<std::pair<std::string, std::string>> nodes;                  // (id, property bytes)
  std::vector<std::tuple<std::string, std::string, std::string>> edges;    // (source, target, property bytes)
  std::vector<std::string> ledger;
  std::string semantic;  // encoded embedding store; empty when none
};

// A cursor of the paged graph read; opaque bytes of the store.
struct PageCursor {
  std::string bytes;
};
struct GraphPage {
  GraphContent content;
  std::optional<PageCursor> next;  // none: last page
};

// The refusal of a store that keeps no embeddings, blob references or
// measurements beside a graph's records.
inline constexpr const char* kCrossmodalNeedsKvs =
    "cross-modal txn (vectors / blob-refs / measurements) requires the kvs persistence backend";

class PersistenceBackend {
 public:
  virtual ~PersistenceBackend() = default;

  // 1. Reads every stored graph into the registry; the number filled.
  virtual Result<std::uint64_t> load_all_graphs(const StateHandle& state) = 0;
  // 2. Registers every stored graph without its data; the number catalogued.
  virtual Result<std::uint64_t> load_graph_catalog(const StateHandle& state) = 0;
  // 3. Writes the resident graphs; the number written.
  virtual Result<std::uint64_t> checkpoint(const StateHandle& state) = 0;
  // 4. Queues one mutation without waiting (dropped when the queue is full).
  virtual void record(std::string_view graph_key, const Method& mutation) = 0;
  // 5. Queues one mutation and waits until it is durably committed.
  virtual Status record_durable(std::string_view graph_key, const Method& mutation) = 0;
  // 6. Writes the graph's catalogue row.
  virtual Status register_graph(std::string_view graph_key, std::string_view name, GraphType type) = 0;
  // 7. Deletes the graph's stored rows.
  virtual Status purge_graph(std::string_view graph_key) = 0;
  // 8. As read_node, for callers that want it deferred to the blocking pool.
  virtual Result<std::optional<std::string>> read_node_async(std::string_view graph_key, std::string_view node_id) = 0;
  // 9. One node's stored record; none when not stored.
  virtual Result<std::optional<std::string>> read_node(std::string_view graph_key, std::string_view node_id) = 0;
  // 10. The whole stored graph; none when the store keeps no such copy.
  virtual Result<std::optional<GraphContent>> read_graph_dump(std::string_view graph_key) = 0;
  // 11. One page of a stored graph.
  virtual Result<std::optional<GraphPage>> read_graph_dump_page(std::string_view graph_key,
                                                                const std::optional<PageCursor>& cursor,
                                                                std::uint64_t limit) = 0;
  // 12. Graph operations, embeddings, blob references and measurements of one
  // graph, committed together or not at all.
  virtual Status commit_crossmodal(std::string_view graph_key, const std::vector<const Method*>& ops,
                                   const std::vector<CrossmodalEmbedding>& embeddings,
                                   const std::vector<CrossmodalBlobRef>& blob_refs,
                                   const std::vector<CrossmodalMeasurement>& measurements) = 0;
  // 13. Lets the writer threads write out what they hold, then stops them.
  virtual void shutdown_shard_writers() = 0;
  // 14. The shard-file store behind this interface, when it is one.
  virtual KvsBackend* as_kvs() = 0;

  // The key the store files the named graph under. Stores that keep names
  // which sanitize alike apart override it.
  virtual std::string graph_key_for(std::string_view graph_name);

  // Ordered recording, for stores whose records must follow the order in
  // which writes were applied: the writer takes a ticket while its write
  // is the graph's latest (under the topology lock, or under the graph's
  // apply-order lock) and records with it later. A store without ordering
  // gives invalid tickets, and the ticketed records fall back to the plain
  // ones.
  virtual bool orders_records() const { return false; }
  // True when every record is to be on stable storage before its write is
  // answered (a log synced after each record), also outside
  // commit-before-acknowledge mode.
  virtual bool syncs_each_record() const { return false; }
  virtual ov::persist::WalTicket take_ticket(std::string_view graph_name) { return {}; }
  virtual void record_ordered(ov::persist::WalTicket ticket, std::string_view graph_key, const Method& mutation) {
    record(graph_key, mutation);
  }
  virtual Status record_durable_ordered(ov::persist::WalTicket ticket, std::string_view graph_key,
                                        const Method& mutation) {
    return record_durable(graph_key, mutation);
  }
  // The same record, its outcome handed to `done` (on any thread, possibly
  // before this returns) instead of returned: a caller that must not hold
  // its thread while the store syncs waits for `done`. `done` is always run,
  // exactly once. The default records and answers on the caller's thread.
  virtual void record_durable_ordered_then(ov::persist::WalTicket ticket, std::string_view graph_key,
                                           const Method& mutation, std::function<void(Status)> done) {
    done(record_durable_ordered(std::move(ticket), graph_key, mutation));
  }

  // Why the graph takes no writes: a durable commit of it failed, and no
  // checkpoint has stored its state since (persist/refused_graphs.hpp);
  // none while it takes them.
  virtual std::optional<std::string> write_refusal(std::string_view graph_key) const { return std::nullopt; }

  // A transaction's writes to one graph, at the ticket's place in the
  // graph's record order, kept as one unit: the store holds all of them or
  // none, also across a crash. `durable`: returns once they are stored. The
  // default gives the ticket's place up and hands the parts on one by one
  // (stores that keep no order).
  virtual Status record_txn_ordered(ov::persist::WalTicket ticket, std::string_view graph_key,
                                    const std::vector<const Method*>& ops,
                                    const std::vector<CrossmodalEmbedding>& embeddings,
                                    const std::vector<CrossmodalBlobRef>& blob_refs,
                                    const std::vector<CrossmodalMeasurement>& measurements, bool durable);

  // Makes the graph's present state durable before a write whose request
  // is not journaled is acknowledged. The default hands the request to
  // record_durable (a store that cannot replay it stores the graph's
  // in-memory state with it).
  virtual Status commit_unjournaled(std::string_view graph_key, std::string_view graph_name, GraphType type,
                                    const std::shared_ptr<ov::core::DoxalGraph>& graph, const Method& mutation) {
    return record_durable(graph_key, mutation);
  }
};

using BackendHandle = std::shared_ptr<PersistenceBackend>;

// The file-safe form of a graph name: ASCII letters, digits, '-', '.' and
// '_' stay; every other byte becomes '_'.
std::string sanitize_file_component(std::string_view name);

inline Status PersistenceBackend::record_txn_ordered(ov::persist::WalTicket ticket, std::string_view graph_key,
                                                     const std::vector<const Method*>& ops,
                                                     const std::vector<CrossmodalEmbedding>& embeddings,
                                                     const std::vector<CrossmodalBlobRef>& blob_refs,
                                                     const std::vector<CrossmodalMeasurement>& measurements,
                                                     bool durable) {
  { ov::persist::WalTicket place = std::move(ticket); }
  if (!embeddings.empty() || !blob_refs.empty() || !measurements.empty())
    return commit_crossmodal(graph_key, ops, embeddings, blob_refs, measurements);
  for (const Method* m : ops) {
    if (!m) continue;
    if (!durable) {
      record(graph_key, *m);
      continue;
    }
    OV_TRY(record_durable(graph_key, *m));
  }
  return {};
}

inline std::string PersistenceBackend::graph_key_for(std::string_view graph_name) {
  return ov::util::sanitize_file_component(graph_name);
}

}  // namespace ov::server::persistence
