// Evidence relations between claims, and the per-row provenance of results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/plan/exec.hpp"
#include "ov/plan/records.hpp"

namespace ov::plan {

enum class RelationKind { Support = 0, Rebuttal = 1, Attack = 2 };

// From a relationship type, ASCII case ignored; nothing when the type is no
// evidence relation.
std::optional<RelationKind> relation_kind(std::string_view type);

struct EvidenceItem {
  std::string item;
  RelationKind kind;
};

// The evidence lists of the claims of one view: one item per edge record
// whose `relationship_type` is an evidence relation (the edge's target is
// the claim, its source the item).
struct BeliefIndex {
  std::unordered_map<std::string, std::vector<EvidenceItem>> claims;
};
BeliefIndex build_belief_index(const ov::core::GraphView& view);

// Ids of the explanation tree below the claim's root, pre-order, each once.
std::vector<std::string> claim_proof_ids(const BeliefIndex& index, const std::string& claim);

struct ProvenanceRow {
  std::string id;
  std::string kind;
  std::optional<float> score;
  double confidence = 1.0;
  std::optional<std::uint64_t> valid_from, valid_until, tx_from, tx_to;
  std::vector<EvidenceAnchor> anchors;
  std::vector<std::string> policy_labels;
  std::vector<std::string> contradiction_ids;
  std::vector<std::string> proof_ids;
};

std::vector<ProvenanceRow> explain_provenance(const Rows& rows, const ov::core::GraphView& graph);

}  // namespace ov::plan
