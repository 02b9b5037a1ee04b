// EL classification: subsumers of every class, role links between classes,
// a confidence per derived statement and the first derivation of each.
// Every walk is in ontology order or ascending byte order, so one ontology
// always gives the same result.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/rdf/owl/ontology.hpp"
#include "ov/rdf/reasoning_options.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf::owl {

struct ElReason {
  std::string rule;  // "CR-sub", "CR-some⁺", "CR-conj⁻", "CR-disjoint", "CR-some⁻", "CR-bot", "CR-allValues"
  std::vector<std::string> axioms;
  std::vector<TextPair> premises;
};

struct TextPairHash {
  std::size_t operator()(const TextPair& p) const;
};
using ReasonMap = std::unordered_map<TextPair, ElReason, TextPairHash>;

struct ElClassifier {
  OwlOntology ontology;
  ReasonMap reasons;
  std::map<std::string, std::set<std::string>> subsumers;
  std::map<std::string, std::set<TextPair>> links;
  std::map<TextPair, double> subsumer_conf;
  std::map<std::tuple<std::string, std::string, std::string>, double> link_conf;
  bool track_confidence = false;
  // Memory grows with the stored subsumptions and role links; once more
  // than `max_stored` are stored nothing more is added and saturation stops.
  std::size_t stored = 0;
  std::size_t max_stored = ReasoningOptions{}.owl_max_subsumptions;
  bool over_cap = false;
};

// Passes after which saturation stops as if it had reached a fixpoint.
inline constexpr std::size_t kMaxSaturationPasses = 100000;

ElClassifier new_el_classifier(OwlOntology ontology);
void init_el_classifier(ElClassifier& c);
bool add_subsumer(ElClassifier& c, const std::string& sub, const std::string& sup, const char* rule,
                  std::vector<std::string> axioms, std::vector<TextPair> premises, double confidence);
bool add_link(ElClassifier& c, const std::string& role, const std::string& source, const std::string& target,
              double confidence);
double subsumer_confidence(const ElClassifier& c, const std::string& sub, const std::string& sup);
double link_confidence(const ElClassifier& c, const std::string& role, const std::string& source,
                       const std::string& target);
// Returns the number of passes run.
std::size_t saturate_el_classifier(ElClassifier& c);

struct ElTaxonomy {
  ReasonMap reasons;
  std::map<std::string, std::set<std::string>> subsumers;
  std::map<std::string, std::set<TextPair>> links;
  std::map<TextPair, double> subsumer_conf;
  std::set<std::string> unsatisfiable;
  bool consistent = true;
};

ElTaxonomy collect_el_taxonomy(const ElClassifier& c);

// new, track confidences, seed, saturate, read out. Fails when more than
// `max_stored` subsumptions and role links would be stored.
ov::Result<ElTaxonomy> classify_ontology(OwlOntology ontology,
                                         std::size_t max_stored = reasoning_options().owl_max_subsumptions);

}  // namespace ov::rdf::owl
