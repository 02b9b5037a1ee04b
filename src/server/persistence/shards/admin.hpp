// The shard, catalogue, rebalance, backup and restore administration
// requests as plain functions: each takes what the request needs and gives
// the reply's result value or its error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/method/method.hpp"
#include "ov/util/result.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/online_reshard.hpp"
#include "server/persistence/shards/rebalance.hpp"

namespace ov::server::shards {

inline constexpr std::string_view kNeedsKvs =
    "M3 resharding admin requires a durable kvs backend (no persist dir / not a kvs build)";
inline constexpr std::string_view kNoCatalog = "no tenant catalog attached (set ORVANE_TENANT_CATALOG=1 and restart)";
inline constexpr std::string_view kRestoreNote =
    "restored into a sibling dir; stop the engine and swap it into the persist dir to activate (in-place restore "
    "uses the offline `restore` CLI)";
inline constexpr std::string_view kBackupDirSetting = "ORVANE_BACKUP_DIR";

struct AdminContext {
  // The durable kvs backend; null when the server runs another backend or
  // none at all.
  persistence::KvsBackend* kvs = nullptr;
  // Every registered graph with its node count (names as registered).
  std::function<std::vector<GraphWeight>()> graph_loads;
  std::string engine_version;
  std::string agent_id;
  // Whether the caller holds the admin capability; backup, restore,
  // reshard, rebalance execution and catalogue edits need it.
  bool caller_is_admin = false;
  // The directory that backup destinations and restore sources must lie
  // in; none turns backup and restore off.
  std::optional<std::string> backup_dir;
  // Wall-clock seconds; the system clock when unset.
  std::function<std::uint64_t()> now_secs;
};

// Reads ORVANE_BACKUP_DIR (blank counts as unset).
std::optional<std::string> backup_dir_from_env();

using AdminResult = Result<ov::codec::Json>;

AdminResult handle_reshard(const AdminContext& c, const method::ReshardParams& p);
AdminResult handle_catalog_assign(const AdminContext& c, const method::CatalogAssignParams& p);
AdminResult handle_catalog_reassign(const AdminContext& c, const method::CatalogReassignParams& p);
AdminResult handle_catalog_remove(const AdminContext& c, const method::CatalogRemoveParams& p);
AdminResult handle_catalog_list(const AdminContext& c);
AdminResult handle_rebalance_plan(const AdminContext& c, const method::RebalancePlanParams& p);
AdminResult handle_rebalance_execute(const AdminContext& c, const method::RebalanceExecuteParams& p);
AdminResult handle_backup(const AdminContext& c, const method::BackupParams& p);
AdminResult handle_restore(const AdminContext& c, const method::RestoreParams& p);

// Reply builders.
ov::codec::Json reshard_report_json(const ReshardReport& r);
ov::codec::Json rebalance_plan_json(const std::vector<RebalanceMove>& plan, const std::vector<ShardLoad>& loads);

// "<name>.restored-<secs>" beside the persistence directory ("ov" when the
// path has no final component).
std::string staged_restore_dir(const std::string& persist_dir, std::uint64_t secs);
// The path inside `root` that `requested` names (relative paths are taken
// from `root`), or an error when it resolves outside `root`.
Result<std::string> confine_to_dir(const std::string& root, const std::string& requested);

}  // namespace ov::server::shards
