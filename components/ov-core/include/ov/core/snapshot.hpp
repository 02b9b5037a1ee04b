// The snapshot form of one graph: a MessagePack map with "nodes", "edges",
// "ledger" and "semantic_store". Property buffers travel as arrays of
// byte-valued integers. Loading either replaces the graph's content whole
// or, on any error, leaves the graph untouched.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/core/graph.hpp"

namespace ov::core {

struct GraphSnapshot {
  std::vector<std::pair<std::string, PropBuf>> nodes;
  std::vector<std::tuple<std::string, std::string, PropBuf>> edges;
  std::vector<std::string> ledger;
  SemanticStore semantic_store;
};

GraphSnapshot snapshot_graph(const DoxalGraph& g);
ov::Result<Bytes> encode_snapshot(const GraphSnapshot& s);
ov::Result<Bytes> encode_graph_snapshot(const DoxalGraph& g);
ov::Status load_graph_snapshot(DoxalGraph& g, ByteView input);

}  // namespace ov::core
