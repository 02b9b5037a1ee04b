// Invalidation dependencies of derived facts: each registered
// materialization knows what it depends on, and a change of a dependency
// marks every materialization built on it (transitively) stale. Entries
// are kept per graph, so a change in one graph never touches another's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/util/result.hpp"

namespace ov::core {
struct GraphView;
class DoxalGraph;
}  // namespace ov::core
namespace ov::stream {
class CounterMetric;
class GaugeMetric;
}  // namespace ov::stream

namespace ov::doxal {

enum class MaterializationStatus : std::uint8_t { Fresh = 0, Stale = 1, Retracted = 2 };
std::string_view materialization_status_name(MaterializationStatus s);

struct Materialization {
  std::string id;
  std::set<std::string> depends_on;
  std::optional<std::string> generating_activity;
  MaterializationStatus status = MaterializationStatus::Fresh;
  bool operator==(const Materialization&) const = default;
};

enum class ChangeKind : std::uint8_t { Removed = 0, Updated = 1 };
struct ChangeEvent {
  ChangeKind kind = ChangeKind::Updated;
  std::string id;  // node id, or "source->target" for an edge
};

// The dependency index of one graph. No synchronisation of its own.
struct GraphTmsIndex {
  std::map<std::string, Materialization> materializations;
  std::map<std::string, std::set<std::string>> dependents;

  // Registers derived_id from its provenance in the view; always leaves a
  // Fresh record. Returns that record.
  const Materialization& register_from_provenance(const ov::core::GraphView& view, const std::string& derived_id);
  // Like register_from_provenance, but records nothing when the node has
  // no dependency and no generating activity. True when it registered.
  bool register_node_provenance(const ov::core::GraphView& view, const std::string& id);
  void unregister(const std::string& id);
  std::set<std::string> transitive_dependents(const std::string& id) const;
  std::set<std::string> stale_ids() const;
  std::set<std::string> on_change(const ChangeEvent& event);
  std::optional<MaterializationStatus> status_of(const std::string& id) const;

  bool operator==(const GraphTmsIndex&) const = default;
};

// The process-wide index: one GraphTmsIndex per graph name.
struct TruthMaintenance {
  std::map<std::string, GraphTmsIndex> graphs;

  GraphTmsIndex& graph(const std::string& name) { return graphs[name]; }
  const GraphTmsIndex* find_graph(const std::string& name) const;
  std::size_t stale_count() const;
  bool operator==(const TruthMaintenance&) const = default;
};

// Persisted form: a map {graph name: {"materializations": ..., "dependents": ...}}.
ov::codec::Bytes encode_tms_index(const TruthMaintenance& tms);
// Bounded decoding; records are accepted as maps or as arrays of fields.
ov::Result<TruthMaintenance> decode_tms_index(ov::codec::ByteView bytes);

// The directory truth_maintenance() keeps "tms_index.msgpack" in (the
// persistence directory); set at start-up before its first use. Without
// one the index lives in memory only.
void set_tms_index_dir(std::optional<std::filesystem::path> dir);
// A durable replacement (ov/util/durable_file.hpp): a crash leaves the old
// index or the new one, whole.
ov::Status save_tms_index(const TruthMaintenance& tms, const std::filesystem::path& path);
// Empty index when the file is missing, unreadable or undecodable.
TruthMaintenance load_tms_index(const std::filesystem::path& path);

// The truth-maintenance hook: the one index behind one mutex, loaded at
// construction and saved after every change when it has a path.
class TruthMaintenanceHook {
 public:
  explicit TruthMaintenanceHook(std::optional<std::filesystem::path> path,
                                std::shared_ptr<ov::stream::CounterMetric> staled_total = nullptr,
                                std::shared_ptr<ov::stream::GaugeMetric> stale_gauge = nullptr);

  // Change feed after a successful mutation of a graph; returns the ids
  // newly made stale or retracted.
  std::set<std::string> stale_dependents(const std::string& graph, const ChangeEvent& event);
  bool register_node_provenance(const std::string& graph, const ov::core::GraphView& view, const std::string& id);
  // Same, reading the node and its outgoing edges from the live graph
  // before the index's mutex is taken.
  bool register_node_provenance(const std::string& graph, const ov::core::DoxalGraph& g, const std::string& id);
  // The same for many nodes, saving the index once; returns how many registered.
  std::size_t register_node_provenances(const std::string& graph, const ov::core::DoxalGraph& g,
                                        const std::vector<std::string>& ids);
  Materialization register_materialization(const std::string& graph, const ov::core::GraphView& view,
                                           const std::string& derived_id);
  std::optional<MaterializationStatus> materialization_status(const std::string& graph, const std::string& id) const;
  std::set<std::string> stale_materializations(const std::string& graph) const;
  TruthMaintenance snapshot() const;

 private:
  void changed_locked();
  mutable std::mutex mu_;
  TruthMaintenance tms_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<ov::stream::CounterMetric> staled_total_;
  std::shared_ptr<ov::stream::GaugeMetric> stale_gauge_;
};

// The process-wide hook, created at first use over set_tms_index_dir's
// directory, with the metrics "orvane_doxal_materializations_stale" and
// "orvane_doxal_materializations_staled_total".
TruthMaintenanceHook& truth_maintenance();

}  // namespace ov::doxal
