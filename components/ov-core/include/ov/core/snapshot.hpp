// The snapshot form of one graph: a MessagePack map with "nodes", "edges",
// "ledger" and "semantic_store" (and "log_position", below). Property buffers travel as arrays of
// byte-valued integers. Loading either replaces the graph's content whole
// or, on any error, leaves the graph untouched.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"

namespace ov::core {

// Where the graph's write-ahead log goes on after a snapshot: the log
// file's identity and the length of it whose writes the snapshot already
// holds. Kept as a fifth entry, "log_position": {"file", "offset"}, which
// loading ignores; a snapshot without it claims nothing of the log.
struct SnapshotLogPosition {
  std::uint64_t file = 0;
  std::uint64_t offset = 0;
  bool operator==(const SnapshotLogPosition&) const = default;
};

struct GraphSnapshot {
  std::vector<std::pair<std::string, PropBuf>> nodes;
  std::vector<std::tuple<std::string, std::string, PropBuf>> edges;
  std::vector<std::string> ledger;
  SemanticStore semantic_store;
  std::optional<SnapshotLogPosition> log_position;
};

GraphSnapshot snapshot_graph(const DoxalGraph& g);
ov::Result<Bytes> encode_snapshot(const GraphSnapshot& s);
ov::Result<Bytes> encode_graph_snapshot(const DoxalGraph& g,
                                        std::optional<SnapshotLogPosition> log_position = std::nullopt);
ov::Status load_graph_snapshot(DoxalGraph& g, ByteView input);
// The log position a snapshot records; none when it records none or the
// bytes are not a snapshot map.
std::optional<SnapshotLogPosition> snapshot_log_position(ByteView input);

}  // namespace ov::core
