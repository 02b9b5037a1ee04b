// The online reshard driver: moves one graph of the shard-file backend to
// another shard while the server keeps serving. The backend and its tenant
// catalogue are reached through the small interface below.
#pragma once
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"

namespace ov::server {

struct ReshardOutcome {
  std::string graph;
  uint64_t from_shard = 0;
  uint64_t to_shard = 0;
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t ledger = 0;
  uint64_t semantic = 0;
  uint64_t audit = 0;
  uint64_t delta_nodes = 0;
  uint64_t delta_edges = 0;
  bool no_op = false;
  bool operator==(const ReshardOutcome&) const = default;
};

// The bulk step's counts, handed on to the delta step.
struct ReshardBulk {
  uint64_t nodes = 0, edges = 0, ledger = 0, semantic = 0, audit = 0;
  std::string export_state;  // opaque: what the delta step compares against
};

class ReshardBackend {
 public:
  virtual ~ReshardBackend() = default;
  virtual uint64_t shard_count() const = 0;
  virtual bool has_tenant_catalog() const = 0;
  // The pinned shard of the graph, when the catalogue holds one.
  virtual std::optional<uint32_t> catalog_shard(std::string_view graph) const = 0;
  // Exports the graph from `from` and imports it into `to` (blocking).
  virtual Result<ReshardBulk> bulk_copy(uint64_t from, uint64_t to, std::string_view graph) = 0;
  // Copies what changed since the bulk export, records the placement and
  // purges the source (blocking; called with the gate held exclusively).
  virtual Result<ReshardOutcome> delta_switch(uint64_t from, uint64_t to, std::string_view graph,
                                              const ReshardBulk& bulk) = 0;
  virtual std::shared_mutex& reshard_gate() = 0;
};

inline constexpr std::string_view kReshardNeedsCatalog =
    "online reshard requires an attached tenant catalog (set ORVANE_TENANT_CATALOG=1)";

uint64_t fnv1a64(std::string_view bytes);

// Blocking: run it on the pool for blocking work.
Result<ReshardOutcome> reshard_online(ReshardBackend& backend, std::string_view graph, uint32_t target);

}  // namespace ov::server
