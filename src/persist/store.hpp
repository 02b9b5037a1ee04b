// The snapshot-and-log store: per-graph snapshots and logs in one
// directory, the log writer thread, checkpoints and the start-up load. The
// server's persistence backend adapter forwards to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"
#include "persist/snapshot.hpp"
#include "persist/wal.hpp"

namespace ov::method {
class Method;
}

namespace ov::persist {

class SnapshotWalStore {
 public:
  // wal may be null: then nothing is logged and no log is cut.
  SnapshotWalStore(std::filesystem::path dir, std::shared_ptr<WalService> wal);
  ~SnapshotWalStore();

  // The file key of a graph; every caller addressing a graph's files must
  // use it (see GraphKeys for how colliding names are kept apart).
  std::string graph_key(const std::string& name) { return keys_.key_for(name); }
  const std::shared_ptr<WalService>& wal() const { return wal_; }

  // Queues the request without waiting.
  void record(std::string_view graph_key, const ov::method::Method& m);
  // Returns once the record is on stable storage; an error means it may not be.
  ov::Status record_durable(std::string_view graph_key, const ov::method::Method& m);
  // Ordered forms: take the ticket under the graph's topology write lock.
  WalTicket take_ticket(const std::string& graph_key);
  void record(WalTicket ticket, const ov::method::Method& m);
  ov::Status record_durable(WalTicket ticket, const ov::method::Method& m);
  void record_durable_then(WalTicket ticket, const ov::method::Method& m, std::function<void(ov::Status)> done);

  // Starts the graph's log with its creation (name and type), so that a
  // graph known only from its log comes back as itself. When that fails the
  // log is removed again: the graph was not created.
  ov::Status register_graph(const std::string& name, GraphType type);
  // Removes the graph's log, snapshot and manifest entry, by file key.
  ov::Status purge_graph(const std::string& graph_key);

  ov::Result<std::uint64_t> checkpoint(PersistHost& host);
  // One graph, now (see checkpoint_one_graph).
  ov::Status checkpoint_graph(const CatalogGraph& graph);
  ov::Result<std::uint64_t> load(PersistHost& host);
  void shutdown();

 private:
  std::filesystem::path dir_;
  std::shared_ptr<WalService> wal_;
  GraphKeys keys_;
  std::mutex files_m_;  // checkpoints and purges rewrite the manifest one at a time
};

}  // namespace ov::persist
