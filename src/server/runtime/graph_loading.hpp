// The start-up steps between the listeners and the background loops: graph
// loading (full, or catalogue-only in lazy mode), the one-time import of a
// legacy snapshot directory into the shard files, the lazy-open and
// read-through wiring, the time-series reconciliation and the installation
// of the incremental secondary indexes. They run on the pool for blocking
// work.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ov/util/result.hpp"
#include "server/runtime/hooks.hpp"
#include "server/state/server_state.hpp"

namespace ov::tsdb {
struct TsdbStore;
}
namespace ov::server::persistence {
class KvsBackend;
}

namespace ov::server {

// Runs a job in the background (the remaining pages of a lazily opened graph).
using BackgroundSpawn = std::function<void(std::function<void()>)>;

// Fills the registry from the backend. A load that cannot read the store
// ends the process (status 1) rather than serve an empty store beside data
// it could not read. In authoritative mode it also imports a legacy
// snapshot directory into empty shard files and wires lazy opening and
// read-through on a memory miss.
void load_graphs_at_start(const StateHandle& state, const persistence::BackendHandle& backend,
                          const std::optional<std::string>& persist_dir, BackgroundSpawn spawn);

// Restores the snapshot-and-log directory of the state's persistence
// directory into the registry; the number of graphs restored (0 without a
// directory).
Result<std::uint64_t> load_snapshot_into_registry(const StateHandle& state);

struct SeriesReconcileReport {
  std::uint64_t series_replayed = 0;
  std::uint64_t points_replayed = 0;
};
// Appends to the served time-series store the points that the shard files
// hold durably but the served store lacks; stops at the first error.
Result<SeriesReconcileReport> reconcile_series_at_startup(persistence::KvsBackend& backend,
                                                          ov::tsdb::TsdbStore& served);

// The reconciliation step: only with the shard-file backend and a served
// time-series store; logs its outcome, never fails start-up.
void reconcile_time_series_at_start(const StateHandle& state, const persistence::BackendHandle& backend);

// Gives every graph, present and future, its incremental secondary indexes
// from the hook's factory; without a provider says so and installs nothing.
void install_secondary_indexes(const StateHandle& state, const SecondaryIndexFactory& factory);

}  // namespace ov::server
