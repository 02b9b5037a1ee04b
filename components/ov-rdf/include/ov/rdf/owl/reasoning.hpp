// OWL reasoning over graph views: the triples a graph contributes, type
// assertions weighed by decayed confidence, their propagation through the
// classification, the reasoning run, the plan stage and explanations.
// Nothing here writes to a graph; every run owns what it builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/owl/classifier.hpp"
#include "ov/types/value.hpp"

namespace ov::rdf::owl {

// ---- graph triples

std::optional<RdfTerm> subject_from_node_id(std::string_view id);
std::optional<RdfTerm> term_from_node_id(std::string_view text);
// One triple per typed edge, then one rdf:type triple per typed node.
std::vector<RdfTriple> collect_graph_triples(const ov::core::GraphView& v);

// ---- type assertions

using AssertedTypes = std::unordered_map<std::string, std::vector<std::pair<std::string, double>>>;
using InferredTypes = std::unordered_map<std::string, std::unordered_map<std::string, double>>;

// The stored confidence, clamped to [0, 1], halved every half-life since the
// item was last touched.
double decayed_confidence(const ov::types::Value& value, std::uint64_t now, double default_half_life);
std::optional<std::string> class_namespace(std::string_view text);
std::string class_iri_for_type(std::string_view name, const std::optional<std::string>& ns);
AssertedTypes collect_asserted_types(const ov::core::GraphView& v, std::uint64_t now, double default_half_life,
                                     const std::optional<std::string>& ns);
bool is_subsumed(const ElTaxonomy& t, const std::string& sub, const std::string& sup);
double subsumption_confidence(const ElTaxonomy& t, const std::string& sub, const std::string& sup);
InferredTypes infer_instance_types(const ElTaxonomy& t, const AssertedTypes& asserted);
// Confidence descending, then individual ascending.
std::vector<std::pair<std::string, double>> instances_of_class(const ElTaxonomy& t, const AssertedTypes& asserted,
                                                               const std::string& cls, double min_confidence);

// ---- the reasoning run

struct Subsumption {
  std::string sub, sup;
  double confidence = 0;
};
struct Instance {
  std::string individual, cls;
  double confidence = 0;
};
struct OwlReasoningOutput {
  std::vector<Subsumption> subclasses;
  std::vector<Instance> instances;
  std::vector<std::string> unsatisfiable;
  bool consistent = true;
};

// A text starting with '<' as it is; any other without its trailing '>'
// characters, in angle brackets.
std::string bracket_class_text(std::string_view text);

ov::Result<OwlReasoningOutput> run_owl_reasoning(const std::vector<const ov::core::GraphView*>& graphs,
                                     const std::vector<RdfTriple>& ontology_triples, std::uint64_t now,
                                     double default_half_life, const std::string& target_class,
                                     double min_confidence);

// The plan's reasoning stage: the ontology text's triples alone when it is
// not blank (unreadable text classifies as empty), else the graph's.
// `target` and `ns` as the plan resolves them; `now` 0 leaves confidences
// undecayed.
ov::Result<std::vector<std::pair<std::string, double>>> reason_plan_instances(const ov::core::GraphView& v,
                                                                  std::string_view ontology,
                                                                  const std::string& target,
                                                                  const std::optional<std::string>& ns,
                                                                  std::uint64_t now, double half_life);

// ---- explanations

struct ExplanationNode {
  std::string sub, sup, rule;
  std::vector<std::string> axioms;
  std::vector<ExplanationNode> premises;
  double confidence = 0;
};

// Rule text of a branch left out because the tree reached its node cap.
inline constexpr std::string_view kExplanationCut = "truncated";

std::optional<ExplanationNode> explain_subsumption(const ElTaxonomy& t, const std::string& sub,
                                                   const std::string& sup,
                                                   std::size_t max_nodes = reasoning_options().explanation_nodes);

struct OwlExplainOutput {
  std::optional<ExplanationNode> tree;
  bool consistent = true;
  std::vector<std::string> unsatisfiable;
};
// Classifies the graph's triples with the ontology triples and explains
// sub ⊑ sup (both bracketed as class texts first).
ov::Result<OwlExplainOutput> run_owl_explain(const ov::core::GraphView& v, const std::vector<RdfTriple>& ontology_triples,
                                 std::string_view sub, std::string_view sup,
                                 std::size_t max_nodes = reasoning_options().explanation_nodes);

}  // namespace ov::rdf::owl
