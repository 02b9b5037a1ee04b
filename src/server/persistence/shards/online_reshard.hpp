// Moving one graph between shards of the running durable backend: a bulk
// copy through the two shard writers, then, with the placement gate held
// exclusively, the catch-up delta, the placement switch and the purge of
// the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvs_store/shard_tables.hpp"
#include "ov/util/result.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/tenant_catalog.hpp"
#include "server/services/reshard.hpp"

namespace ov::server::shards {

using ReshardReport = ov::server::ReshardOutcome;

// What changed from the baseline export to the fresh one.
kvs_store::GraphDelta build_graph_delta(const kvs_store::GraphExport& baseline, const kvs_store::GraphExport& fresh);

Result<kvs_store::GraphExport> request_graph_export(persistence::KvsBackend& backend, std::size_t shard,
                                                    std::string_view graph);
Result<kvs_store::GraphExport> bulk_copy_graph(persistence::KvsBackend& backend, std::size_t from, std::size_t to,
                                               std::string_view graph);
// Call with the placement gate held exclusively.
Result<ReshardReport> reshard_delta_step(persistence::KvsBackend& backend, TenantCatalog& catalog,
                                         std::string_view graph, std::size_t from, std::size_t to,
                                         const kvs_store::GraphExport& baseline);

// The backend side of the reshard driver for the shard-file backend.
class KvsReshardBackend final : public ov::server::ReshardBackend {
 public:
  explicit KvsReshardBackend(persistence::KvsBackend& b) : b_(b), catalog_(tenant_catalog_of(b)) {}
  uint64_t shard_count() const override { return b_.shard_count(); }
  bool has_tenant_catalog() const override { return catalog_ != nullptr; }
  std::optional<uint32_t> catalog_shard(std::string_view graph) const override;
  Result<ov::server::ReshardBulk> bulk_copy(uint64_t from, uint64_t to, std::string_view graph) override;
  Result<ov::server::ReshardOutcome> delta_switch(uint64_t from, uint64_t to, std::string_view graph,
                                                  const ov::server::ReshardBulk& bulk) override;
  std::shared_mutex& reshard_gate() override { return b_.placement_gate(); }

 private:
  persistence::KvsBackend& b_;
  std::shared_ptr<TenantCatalog> catalog_;
  kvs_store::GraphExport baseline_;
};

// Blocking. One reshard of a graph at a time: a second one for the same
// graph waits for the first. On a failure before the placement switch the
// copy on the destination is removed again, so the graph keeps exactly one
// live copy (on the source).
Result<ReshardReport> online_reshard(persistence::KvsBackend& backend, std::string_view graph, std::uint32_t target);

// Holds the graph's move lock on the backend (waits while another move of
// it runs there).
class GraphMoveGuard {
 public:
  GraphMoveGuard(persistence::KvsBackend& backend, std::string graph);
  ~GraphMoveGuard();
  GraphMoveGuard(const GraphMoveGuard&) = delete;
  GraphMoveGuard& operator=(const GraphMoveGuard&) = delete;

 private:
  persistence::KvsBackend& backend_;
  std::string graph_;
};
// While alive no graph move of the backend is under way: running moves
// finish first and new ones wait. A backup holds it so that every graph is copied from
// exactly one shard (a move between two shard snapshots could otherwise
// leave it out of the bundle, or put two copies in).
class GraphMovesPaused {
 public:
  explicit GraphMovesPaused(persistence::KvsBackend& backend);
  ~GraphMovesPaused();
  GraphMovesPaused(const GraphMovesPaused&) = delete;
  GraphMovesPaused& operator=(const GraphMovesPaused&) = delete;

 private:
  persistence::KvsBackend& backend_;
};

// `online_reshard` for a caller that holds the graph's GraphMoveGuard.
Result<ReshardReport> online_reshard_locked(persistence::KvsBackend& backend, std::string_view graph,
                                            std::uint32_t target);

}  // namespace ov::server::shards
