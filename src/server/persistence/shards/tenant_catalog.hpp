// The tenant catalogue: explicit placements of graphs on shard files, kept
// in memory and written through to `catalog.kvs` (table `tenant_catalog`).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/server/server_records.hpp"
#include "ov/util/result.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"

namespace ov::server::shards {

using records::ShardAssignment;

// MessagePack map {"shard": uint, "node": uint|nil}, shortest integer forms.
std::string encode_shard_assignment(const ShardAssignment& a);
// Accepts the map in any key order (unknown keys skipped) or the array
// [shard, node]; none when the bytes are not such a value.
std::optional<ShardAssignment> decode_shard_assignment(std::string_view bytes);

// Thread-safe: lookups take map_mu_ shared; a change holds change_mu_ for
// the map and the file together, and map_mu_ exclusively only to edit the
// map.
class TenantCatalog final : public persistence::GraphPlacement {
 public:
  // Opens (creating) `catalog.kvs` in the directory and loads every entry;
  // undecodable entries are skipped.
  static Result<std::shared_ptr<TenantCatalog>> open(const std::string& persist_dir);

  std::optional<ShardAssignment> lookup(std::string_view graph) const;
  // Inserts or replaces the placement. When the durable write fails the
  // in-memory map is put back as it was, so routing never follows a
  // placement that the next start would not load.
  Status assign(std::string_view graph, std::uint32_t shard, std::optional<std::uint32_t> node);
  // A graph without a placement is removed successfully.
  Status remove(std::string_view graph);
  std::vector<std::pair<std::string, ShardAssignment>> list() const;
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }

  std::optional<std::uint32_t> placed_shard(std::string_view graph_key) const override;

 private:
  TenantCatalog() = default;
  Status write_through(std::string_view graph, const std::optional<ShardAssignment>& value);
  void restore_entry(const std::string& graph, const std::optional<ShardAssignment>& previous);

  mutable std::shared_mutex map_mu_;
  std::unordered_map<std::string, ShardAssignment> map_;
  std::mutex change_mu_;  // one change (map + file) at a time
  kvs::Store store_;
};

// Shard of a graph: the placement (modulo K when not below it), else FNV-1a
// of the name modulo K when K >= 2, else 0.
std::uint32_t route_graph(const TenantCatalog* catalog, std::string_view graph, std::uint64_t shard_count);

// True for "1", "on", "yes", "true" (trimmed, any case).
bool tenant_catalog_setting_on(std::optional<std::string_view> text);

// Attaches the catalogue to the backend when the setting is on or
// `catalog.kvs` already exists in its persistence directory. An open
// failure is logged and the backend keeps hash routing. Returns the
// attached catalogue, if any.
std::shared_ptr<TenantCatalog> attach_tenant_catalog(persistence::KvsBackend& backend,
                                                     std::optional<std::string_view> setting);
// The catalogue the backend routes by, when one is attached.
std::shared_ptr<TenantCatalog> tenant_catalog_of(const persistence::KvsBackend& backend);

// Opens the durable backend from the environment and attaches the
// catalogue per `ORVANE_TENANT_CATALOG`: what server start-up calls.
Result<std::shared_ptr<persistence::KvsBackend>> open_kvs_backend_with_catalog_from_env(
    const std::string& dir, persistence::WalFsyncPolicy policy, std::uint64_t queue_capacity);

}  // namespace ov::server::shards
