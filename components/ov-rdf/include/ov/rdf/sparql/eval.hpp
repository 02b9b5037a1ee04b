// SPARQL evaluation over GraphView copies: graph patterns, expressions,
// built-in functions, property paths, grouping, and the query forms.
//
// Evaluation is eager and bottom-up over ordered lists that keep
// duplicates; it reads views only and takes no lock. Expression errors
// never fail a query (they leave no value). What fails a query is a
// SERVICE without a client, a bad path IRI, or one of the bounds below,
// each with a plain error text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/sparql/algebra.hpp"
#include "ov/rdf/sparql/results.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf::sparql {

struct NamedGraph {
  std::string name;  // IRI text without angle brackets
  const ov::core::GraphView* view = nullptr;
};

struct SparqlDataset {
  std::vector<NamedGraph> named_graphs;
  const ov::core::GraphView* default_graph = nullptr;
};

// Runs a SERVICE sub-query: (endpoint IRI, query text) -> solutions or a failure text.
class SparqlServiceClient {
 public:
  virtual ~SparqlServiceClient() = default;
  virtual ov::Result<Solutions> select(const std::string& endpoint, const std::string& query) = 0;
};

// Bounds on what one query may build; each gives a clear failure when hit.
struct SparqlLimits {
  std::uint64_t max_solutions = 10'000'000;  // any intermediate solution list
  std::uint64_t max_path_pairs = 10'000'000;
};

struct SparqlEvaluator {
  const std::vector<NamedGraph>* named_graphs = nullptr;
  const ov::core::GraphView* graph = nullptr;
  const SparqlNamingOptions* naming = nullptr;
  SparqlServiceClient* service = nullptr;
  SparqlLimits limits;
};

enum class Truth : std::uint8_t { False, True, Error };

ov::Result<Solutions> evaluate_graph_pattern(const SparqlEvaluator& ev, const GraphPattern& p);
Truth filter_truth_value(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s);
std::optional<SolutionValue> eval_expression(const SparqlEvaluator& ev, const Expr& e, const SolutionMapping& s);
std::optional<SolutionMapping> merge_solutions(const SolutionMapping& a, const SolutionMapping& b);
std::string solution_key(const SolutionMapping& s);
bool values_equal(const SolutionValue& a, const SolutionValue& b);
std::string str_of_value(const SolutionValue& v);
// -1, 0 or 1.
int compare_solutions(const std::vector<OrderCondition>& conds, const SparqlEvaluator& ev, const SolutionMapping& a,
                      const SolutionMapping& b);

// The RDF reading of one view as (subject, predicate, object) texts.
struct CandidateTriple {
  std::string subject, predicate, object;
  ValueKind object_kind = ValueKind::Term;
};
void for_each_candidate(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                        const std::function<void(CandidateTriple&&)>& fn);
Solutions match_triple_pattern(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                               const TriplePattern& t);
bool bind_term_pattern(const TermPattern& p, const std::string& text, SolutionMapping& m);

using PathPairs = std::vector<std::pair<std::string, std::string>>;
// With `start` (a term text), a closure at the top of the path keeps only the
// pairs that begin there; every other form ignores it.
ov::Result<PathPairs> evaluate_property_path(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                                             const PropertyPath& path, const SparqlLimits& limits = {},
                                             const std::optional<std::string>& start = std::nullopt);

// The SELECT text a SERVICE sends: the pattern's in-scope variables over it.
std::string service_query_text(const GraphPattern& inner);

// The dataset of one view: named graph "urn:ov:graph:default" and default graph.
SparqlDataset single_graph_dataset(const ov::core::GraphView& v);
ov::Result<SparqlOutcome> run_sparql_query(const ov::core::GraphView& v, std::string_view query,
                                           const SparqlNamingOptions& naming);
ov::Result<SparqlOutcome> run_sparql_query_on_dataset(const SparqlDataset& ds, std::string_view query,
                                                      const SparqlNamingOptions& naming,
                                                      SparqlServiceClient* service = nullptr);
ov::Result<SparqlOutcome> evaluate_sparql_query(const SparqlDataset& ds, const Query& q,
                                                const SparqlNamingOptions& naming, SparqlServiceClient* service);

}  // namespace ov::rdf::sparql
