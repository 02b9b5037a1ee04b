// Online backup of the durable shard files into a bundle directory
// (one fresh shard file per live shard plus MANIFEST.json), and restore of
// a bundle into a new directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov/util/result.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/shard_migrate.hpp"

namespace ov::server::shards {

inline constexpr std::uint32_t BUNDLE_FORMAT_VERSION = 1;

struct BackupManifest {
  std::uint32_t format_version = BUNDLE_FORMAT_VERSION;
  std::string engine_version;
  std::uint64_t shard_count = 0;
  std::uint64_t timestamp = 0;
  std::string label;
  std::uint64_t graphs = 0, nodes = 0, edges = 0, ledger = 0, semantic = 0, audit = 0, global = 0;
  bool operator==(const BackupManifest&) const = default;
};

struct BackupSummary {
  std::uint64_t shards = 0, graphs = 0, nodes = 0, edges = 0, ledger = 0, semantic = 0, audit = 0, global = 0;
};

// The pretty-printed manifest text (two-space indent, no final newline).
std::string manifest_json(const BackupManifest& m);
Result<BackupManifest> parse_manifest(std::string_view text);

// Snapshots every shard beside its writer (no pause) into `bundle_dir`.
Result<BackupSummary> online_backup(persistence::KvsBackend& backend, const std::string& bundle_dir,
                                    const std::string& engine_version, std::uint64_t timestamp,
                                    const std::string& label);
Result<std::uint64_t> copy_global_tables(const kvs::ReadTxn& snapshot, kvs::WriteTxn& bundle);

Result<BackupManifest> read_bundle_manifest(const std::string& bundle_dir);

struct RestoreOutcome {
  BackupManifest manifest;
  std::uint64_t shards = 0;
  MigrationReport copy;
};
Result<RestoreOutcome> restore_bundle(const std::string& bundle_dir, const std::string& dest_dir,
                                      std::optional<std::uint64_t> shard_override);

}  // namespace ov::server::shards
