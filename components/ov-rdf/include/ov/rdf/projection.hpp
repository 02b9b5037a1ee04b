// The two directions between a property graph and RDF.
//
// Reading (`graph_to_rdf_dataset`): every edge whose blob holds a string
// `type` is a triple; every node property whose value is a literal object
// is a triple; the node property `type` is never one (the rdf:type edge
// is); marker nodes are left out; the quad store adds the extra values
// kept for the graph. The first malformed element fails the whole read.
//
// Writing (`add_triples_to_graph`, `remove_triples_from_graph`): one
// statement at a time. Each statement's read-modify-write runs under one
// hold of the graph's topology write lock, so a concurrent writer's
// property or edge is never lost between the read and the write back.
// A node has one value per key: a later literal for a subject and
// predicate replaces the earlier one; one edge per (pair, type).
//
// None of these marks the graph changed; the caller does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/rdf/quads.hpp"
#include "ov/rdf/term.hpp"

namespace ov::rdf {

using RdfDataset = std::vector<RdfTriple>;

inline constexpr std::string_view kNamedGraphPrefix = "__named_graph__:";

// A node id (IRI or blank node) or a literal.
using ProjectedObject = std::variant<std::string, RdfTerm>;

// Node id for an IRI or blank node, the literal itself, none for a triple term.
std::optional<ProjectedObject> project_object_term(const RdfTerm& object);

// The node's decoded property map; empty when absent, unreadable or not a map.
ov::types::Object read_node_property_map(const ov::core::DoxalGraph& g, std::string_view id);
// Inserts the node or replaces its properties.
ov::Status write_node_property_map(ov::core::DoxalGraph& g, std::string id, const ov::types::Object& m);
// The string `type` of an edge blob; none otherwise.
std::optional<std::string> edge_type_of(ov::core::ByteView blob);

ov::Result<RdfDataset> graph_to_rdf_dataset(const ov::core::DoxalGraph& g, std::string_view graph_name,
                                            const QuadStore* quads = nullptr);
// The same reading over a detached view (e.g. one already filtered by the
// reader's access rights).
ov::Result<RdfDataset> graph_to_rdf_dataset(const ov::core::GraphView& v, std::string_view graph_name,
                                            const QuadStore* quads = nullptr);

// Changed (an edge added, `type` set, or a property value replaced).
ov::Result<bool> insert_triple_into_graph(ov::core::DoxalGraph& g, std::string_view subject,
                                          std::string_view predicate, const ProjectedObject& object);
// Removed (the first matching edge, the matching `type`, or a property
// whose value text equals the literal's lexical value).
bool remove_triple_from_graph(ov::core::DoxalGraph& g, std::string_view subject, std::string_view predicate,
                              const ProjectedObject& object);

// Statements that changed the graph; the first error ends the walk with
// earlier statements left applied. Triple-term objects are skipped.
ov::Result<std::uint64_t> add_triples_to_graph(ov::core::DoxalGraph& g, const std::vector<RdfTriple>& triples);
std::uint64_t remove_triples_from_graph(ov::core::DoxalGraph& g, const std::vector<RdfTriple>& triples);

// The marker node "__named_graph__:{name}" {graph_name, type: "NamedGraph"}.
ov::Status register_named_graph_node(ov::core::DoxalGraph& g, std::string_view graph_name);

// Snapshot of every graph of an update store: absent key = default graph.
using UpdateSnapshot = std::unordered_map<std::optional<std::string>, RdfDataset>;
using GraphHandle = std::shared_ptr<ov::core::DoxalGraph>;
ov::Result<UpdateSnapshot> project_graphs_for_update(
    const std::function<GraphHandle(const std::optional<std::string>&)>& graph_for,
    const std::function<std::vector<std::pair<std::string, GraphHandle>>()>& named_graphs);

}  // namespace ov::rdf
