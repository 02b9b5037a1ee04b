// SPARQL 1.1 Update over property graphs. Triples are written through the
// projection (an IRI object becomes an edge, a literal a node property,
// rdf:type the node's class); the quad store is never written here.
//
// An update runs its operations in order; the first failure ends it and
// earlier writes stay (no rollback). Under an active guard the update is
// first run on a scratch copy, every changed graph is shown to the guard,
// and only when all are accepted is it run on the real store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/rdf/sparql/algebra.hpp"
#include "ov/rdf/sparql/results.hpp"

namespace ov::rdf::sparql {

using GraphHandle = std::shared_ptr<ov::core::DoxalGraph>;
using GraphNameOpt = std::optional<std::string>;  // none: the default graph

// The graphs an update works on. Names are IRI texts without brackets.
class RdfUpdateStore {
 public:
  virtual ~RdfUpdateStore() = default;
  virtual GraphHandle graph_for(const GraphNameOpt& name) = 0;
  virtual std::vector<std::pair<std::string, GraphHandle>> list_named_graphs() = 0;
  virtual ov::Status clear_rdf_graph(const GraphNameOpt& name) = 0;
  virtual ov::Status drop_rdf_graph(const GraphNameOpt& name) = 0;
  virtual ov::Status create_rdf_graph(const std::string& name) = 0;
};

// Scratch store: creates graphs on demand; DROP removes. Thread-safe.
class MemoryRdfStore : public RdfUpdateStore {
 public:
  GraphHandle graph_for(const GraphNameOpt& name) override;
  std::vector<std::pair<std::string, GraphHandle>> list_named_graphs() override;
  ov::Status clear_rdf_graph(const GraphNameOpt& name) override;
  ov::Status drop_rdf_graph(const GraphNameOpt& name) override;
  ov::Status create_rdf_graph(const std::string& name) override;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, GraphHandle> graphs_;  // "" is the default graph
};

// The registry's graphs as the protocol endpoint sees them; never creates.
class EndpointRdfStore : public RdfUpdateStore {
 public:
  explicit EndpointRdfStore(std::unordered_map<std::string, GraphHandle> graphs) : graphs_(std::move(graphs)) {}
  GraphHandle graph_for(const GraphNameOpt& name) override;
  std::vector<std::pair<std::string, GraphHandle>> list_named_graphs() override;
  ov::Status clear_rdf_graph(const GraphNameOpt& name) override;
  ov::Status drop_rdf_graph(const GraphNameOpt& name) override;
  ov::Status create_rdf_graph(const std::string& name) override;

 private:
  std::unordered_map<std::string, GraphHandle> graphs_;  // "" is the default graph
};

// One graph for every name (the target graph of ApplyMutation).
class SingleGraphRdfStore : public RdfUpdateStore {
 public:
  explicit SingleGraphRdfStore(GraphHandle g) : g_(std::move(g)) {}
  GraphHandle graph_for(const GraphNameOpt&) override { return g_; }
  std::vector<std::pair<std::string, GraphHandle>> list_named_graphs() override { return {}; }
  ov::Status clear_rdf_graph(const GraphNameOpt&) override;
  ov::Status drop_rdf_graph(const GraphNameOpt&) override;
  ov::Status create_rdf_graph(const std::string&) override { return {}; }

 private:
  GraphHandle g_;
};

// Accepts or refuses the change an update would make to one graph.
class RdfUpdateGuard {
 public:
  virtual ~RdfUpdateGuard() = default;
  virtual bool is_active() const = 0;
  // `before` is the graph's triples before the change.
  virtual std::optional<RdfWriteRejection> check_change(const GraphNameOpt& graph, const std::vector<RdfTriple>& before,
                                                        const std::vector<RdfTriple>& added,
                                                        const std::vector<RdfTriple>& removed) = 0;
};

struct UpdateCounts {
  std::uint64_t operations = 0;
  std::uint64_t inserted = 0;
  std::uint64_t deleted = 0;
  friend bool operator==(const UpdateCounts&, const UpdateCounts&) = default;
};

// A failed update, with the counts of what it did before failing (its
// earlier writes stay in place).
struct UpdateFailure {
  std::string message;
  UpdateCounts done;
};
using UpdateResult = std::variant<UpdateCounts, UpdateFailure>;

struct GuardedUpdateError {
  std::variant<UpdateFailure, RdfWriteRejection> error;
};
using GuardedUpdateResult = std::variant<UpdateCounts, GuardedUpdateError>;

// The quads of every INSERT DATA, in written order; "sparql update parse: {}".
ov::Result<std::vector<Quad>> parse_sparql_update(std::string_view text);
UpdateResult apply_sparql_update(std::string_view text, RdfUpdateStore& store, const SparqlNamingOptions& naming);
GuardedUpdateResult apply_sparql_update_guarded(std::string_view text, RdfUpdateStore& store,
                                                const SparqlNamingOptions& naming, RdfUpdateGuard& guard);
UpdateResult apply_update(const Update& u, RdfUpdateStore& store, const SparqlNamingOptions& naming);
GuardedUpdateResult apply_update_guarded(const Update& u, RdfUpdateStore& store, const SparqlNamingOptions& naming,
                                         RdfUpdateGuard& guard);
// The graph IRIs an update names literally, without repeats.
std::vector<std::string> update_graph_iris(const Update& u);

}  // namespace ov::rdf::sparql
