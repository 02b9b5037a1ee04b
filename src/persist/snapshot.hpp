// Snapshots, manifest, checkpoint and start-up load of the snapshot-and-log
// store. Each graph is <key>.mp (its snapshot) plus <key>.wal (the requests
// logged since); manifest.json lists the persisted graphs by key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::core {
class DoxalGraph;
}
namespace ov::core::registry {
enum class GraphType : std::uint8_t;
}

namespace ov::persist {

class WalService;
using GraphType = ov::core::registry::GraphType;

// What the checkpoint and the load need of the server state.
struct CatalogGraph {
  std::string name;
  GraphType type;
  std::shared_ptr<ov::core::DoxalGraph> graph;
};
class PersistHost {
 public:
  virtual ~PersistHost() = default;
  virtual std::optional<std::string> persist_dir() const = 0;
  // Every registered graph, in the registry's order.
  virtual std::vector<CatalogGraph> list_graphs() const = 0;
  // Registers the name when it is free (the result of that is ignored) and
  // returns the graph now registered under it; null when there is none.
  virtual std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& name, GraphType type) = 0;
};

// File keys of graph names. The plain key is the name with every character
// other than ASCII letters, digits, '-', '.' and '_' replaced by '_'; it is
// not one-to-one, so a name whose plain key already belongs to another name
// gets "<plain>~<16 hex digits of SHA-256 of the name>" ('~' never occurs in
// a plain key, so the two can never meet). The first name to claim a key,
// in this process or on disk (manifest, log), keeps it. Thread-safe.
class GraphKeys {
 public:
  std::string key_for(const std::string& name);
  // Records an existing key → name pairing (load).
  void bind(const std::string& key, const std::string& name);
  void forget(const std::string& name);
  std::optional<std::string> name_of(const std::string& key) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> by_name_;
  std::map<std::string, std::string, std::less<>> by_key_;
};

std::string graph_type_text(GraphType t);
// "Agent" | "Team" | "Global" | "Commons", or an object with one such key.
std::optional<GraphType> graph_type_from_json_text(std::string_view json);

// The manifest text of (key → (type, name)) pairs: compact, keys ascending.
std::string encode_manifest(const std::map<std::string, std::pair<GraphType, std::string>>& entries);

// Writes every changed graph (and every graph without a snapshot), rewrites
// the manifest and cuts each rewritten graph's log at its mark.
ov::Result<std::uint64_t> checkpoint_snapshots(PersistHost& host, const std::shared_ptr<WalService>& wal,
                                               GraphKeys& keys);
// Makes one graph durable now: its snapshot, its manifest entry, then the
// cut of its log. For writes that are not logged but must be durable before
// they are acknowledged.
ov::Status checkpoint_one_graph(const std::filesystem::path& dir, const CatalogGraph& graph,
                                const std::shared_ptr<WalService>& wal, GraphKeys& keys);
// Restores every graph from its snapshot and log, then graphs that have only
// a log: one that starts with their creation, or the log of a graph the host
// already holds (a log naming neither is left alone). Returns the number
// restored.
ov::Result<std::uint64_t> load_snapshot(PersistHost& host, GraphKeys& keys);
// "__bus__" files and manifest entry → "__commons__".
void migrate_legacy_bus(const std::filesystem::path& dir);
// Removes a deleted graph's snapshot and manifest entry (its log goes
// through the writer). Missing files are no error.
ov::Status purge_graph_files(const std::filesystem::path& dir, const std::string& key);

}  // namespace ov::persist
