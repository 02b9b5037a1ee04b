// Operations on a live graph: the bulk write, lifecycle pruning, the rule
// inference passes, and the copy of a graph view into the kernels' input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/compute/closure.hpp"
#include "ov/compute/graph_input.hpp"
#include "ov/util/result.hpp"

namespace ov::core {
class DoxalGraph;
struct GraphView;
}  // namespace ov::core

namespace ov::compute {

// The kernels' input built from a graph view: same node and edge indexes,
// edge lists in the same order, properties shared (node) or copied (edge).
GraphInput from_graph_view(const ov::core::GraphView& view);

// Applies a MessagePack array of node and edge writes under one
// acquisition of the topology write lock; answers the MessagePack map of
// counts and per-operation errors.
ov::Result<Bytes> batch_update(ov::core::DoxalGraph& graph, const Bytes& operations);

struct PruneCounts {
  std::uint64_t nodes_removed = 0;
  std::uint64_t edges_removed = 0;
  std::uint64_t nodes_archived = 0;
};
PruneCounts prune_by_lifecycle(ov::core::DoxalGraph& graph, std::uint64_t max_age_secs, double min_score);
// The same with the clock reading given (seconds since the Unix epoch).
PruneCounts prune_by_lifecycle_at(ov::core::DoxalGraph& graph, std::uint64_t max_age_secs, double min_score,
                                  std::uint64_t now_secs);

struct InferredTriple {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string inference_type;
  bool operator==(const InferredTriple&) const = default;
};
// Tag of every closure-derived triple.
inline constexpr const char* kClosureInferenceTag = "rule_closure";

std::vector<InferredTriple> run_closure_inference(ov::core::DoxalGraph& graph, TextPairs subclass_relations,
                                                  TextPairs subproperty_relations,
                                                  std::vector<std::string> symmetric_properties,
                                                  std::vector<std::string> transitive_properties,
                                                  TextPairs inverse_properties);
std::vector<InferredTriple> run_domain_range_inference(ov::core::DoxalGraph& graph, TextPairs domain_rules,
                                                       TextPairs range_rules);
std::vector<InferredTriple> run_property_chain_inference(
    ov::core::DoxalGraph& graph,
    std::vector<std::tuple<std::string, std::string, std::string>> property_chains);

}  // namespace ov::compute
