// Rewrites a directory of shard files into K new shard files, placing each
// graph where hash routing puts it for K shards. Works on closed files only:
// it refuses a source or destination file that this process has open as a
// live shard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/util/result.hpp"

namespace ov::server::shards {

struct MigrationReport {
  std::uint64_t source_shards = 0, shards = 0, graphs = 0, nodes = 0, edges = 0, ledger = 0, semantic = 0, audit = 0,
                global = 0;
  bool operator==(const MigrationReport&) const = default;
};

// graph-<n>.kvs files sorted by n (stable), else graph.kvs alone.
Result<std::vector<std::string>> find_shard_files(const std::string& dir);

Result<MigrationReport> migrate_shard_files(const std::string& source_dir, const std::string& dest_dir,
                                            std::uint64_t shard_count);

Result<std::uint64_t> merge_global_tables(const std::vector<kvs::Store>& sources, kvs::WriteTxn& dest);

// The four global tables, in copy order.
inline constexpr const char* kGlobalTables[4] = {"raft_log", "raft_meta", "xshard_prepare", "xshard_decision"};
// The six per-graph tables in bundle creation order.
inline constexpr const char* kGraphTablesCreate[6] = {"nodes",          "edges",      "ledger",
                                                      "semantic_store", "graph_meta", "audit_chain"};

// Live shard files of this process register here while open, so copies
// refuse them (the store shares one environment per file in a process).
void register_live_shard_file(const std::string& path);
bool is_live_shard_file(const std::string& path);
// Registers every shard file of the backend's directory layout.
void register_live_shard_files(const std::vector<std::string>& paths);

}  // namespace ov::server::shards
