// Beliefs over a belief index: status labels, Beta posteriors, proof
// trees, cited evidence, ranking by provenance, the minimal flip set, the
// claim status record, redacted explanations and belief changes between
// two transaction times. All functions are pure; none keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/doxal/belief_index.hpp"
#include "ov/doxal/doxal_records.hpp"
#include "ov/doxal/tms.hpp"
#include "ov/types/distribution.hpp"

namespace ov::doxal {

// ---- Status labels ----
inline constexpr std::string_view kAsserted = "doxal:asserted";
inline constexpr std::string_view kCorroborated = "doxal:corroborated";
inline constexpr std::string_view kContested = "doxal:contested";
std::vector<std::string> doxal_status_label(std::uint64_t supports, std::uint64_t contradictions,
                                            std::uint64_t attacks);
// The label from the claim's own relations, as ExplainEvidence counts them:
// supports, and contradictions and attacks together.
std::vector<std::string> evidence_status_label(const BeliefIndex& idx, std::string_view claim);

// ---- Posterior and proof trees ----
struct AuthorityWeights {
  double source_reliability = 1.0;
  double attack_multiplier = 1.5;
  double prior_strength = 2.0;
};

struct Calibration {
  std::pair<double, double> interval{0, 0};
  double level = 0.95;
  std::uint64_t evidence_count = 0;
};

struct BeliefPosterior {
  std::string claim;
  double belief = 0.5;
  std::optional<Calibration> calibration;
  std::vector<std::string> evidence;
  std::vector<std::string> contradicting;
  std::vector<std::string> attacking;
  std::optional<Validity> validity;
  std::optional<bool> flag;
  std::uint64_t count = 0;
};

enum class ProofRule : std::uint8_t { Asserted = 0, DerivedSupport = 1, DerivedContradiction = 2, BayesianUpdate = 3 };
std::string_view proof_rule_name(ProofRule r);

struct ProofNode {
  std::string claim;
  ProofRule rule = ProofRule::Asserted;
  double confidence = 0.5;
  std::vector<ProofNode> premises;
};

// Levels 0..kProofDepthLimit of a proof tree are expanded.
inline constexpr std::size_t kProofDepthLimit = 31;
// A proof tree holds at most this many nodes; nodes whose premises would
// pass it stay unexpanded.
inline constexpr std::size_t kProofNodeBound = 100000;

using BeliefMemo = std::unordered_map<std::string, double>;
using OnPath = std::unordered_set<std::string>;

double propagated_belief(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w, BeliefMemo& memo,
                         OnPath& on_path);
ov::types::BeliefDistribution belief_distribution(const BeliefIndex& idx, std::string_view claim,
                                                  const AuthorityWeights& w);
BeliefPosterior belief_posterior(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w);
ProofNode evaluate_claim_belief(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w);

// Counts of DerivedSupport / DerivedContradiction nodes at every depth.
std::pair<std::uint64_t, std::uint64_t> count_proof_rules(const ProofNode& root);

// ---- Cited evidence ----
struct CitedEvidence {
  std::string id;
  RelationKind kind = RelationKind::Supports;
  std::optional<EvidenceAnchor> evidence_span;
  std::optional<std::string> occurrence_id;
  std::optional<std::string> blob_ref;
};
std::vector<CitedEvidence> cited_evidence(const BeliefIndex& idx, std::string_view claim);

// ---- Ranking by provenance ----
struct RetrievalCandidate {
  std::string id;
  double similarity = 0;
  double source_reliability = 0;
  double freshness = 0;
  std::optional<Calibration> calibration;
};
struct RankWeights {
  double similarity = 0;
  double evidence_quality = 0;
};
struct RankedCandidate {
  std::string id;
  double score = 0;
  double similarity = 0;
  double evidence_quality = 0;
};
std::vector<RankedCandidate> rank_by_provenance(const std::vector<RetrievalCandidate>& candidates,
                                                const RankWeights& weights);

// ---- Minimal flip set ----
inline constexpr std::size_t kFlipCandidateBound = 20;
inline constexpr std::size_t kFlipMaxSize = 3;
struct FlipSet {
  std::string claim;
  bool believed_now = false;
  IdSet evidence_ids;
  bool believed_after = false;
};
std::optional<FlipSet> what_evidence_would_change_this(const BeliefIndex& idx, std::string_view claim,
                                                       const AuthorityWeights& w);
// A copy of the index without the given nodes and the relation items they source.
BeliefIndex index_without_evidence(const BeliefIndex& idx, const IdSet& removed);

// ---- Claim status ----
struct WhyNot {
  std::string claim;
  std::string reason;  // "Unknown", "InsufficientConfidence", "Contradicted", "Undecided"
  std::vector<std::string> blockers;
  std::vector<std::string> competing;
  double confidence = 0;
};
using TimePair = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
struct ClaimStatus {
  std::string claim;
  bool believed = false;
  double confidence = 0;
  double uncertainty = 0;
  ProofNode proof;
  std::optional<WhyNot> why_not;
  std::vector<std::string> evidence;
  std::vector<std::string> contradicting;
  std::vector<std::string> attacking;
  AuthorityWeights authority;
  std::optional<TimePair> valid_time;
  std::optional<TimePair> tx_time;
  std::optional<FlipSet> what_would_invalidate;
};
std::optional<WhyNot> why_not_believed(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w);
ClaimStatus claim_status(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w);

// ---- Redacted explanations ----
// The read decision of the access policy, bound to one requesting agent.
class NodeReadPolicy {
 public:
  virtual ~NodeReadPolicy() = default;
  // False while the policy holds no agent identity (nothing is hidden).
  virtual bool has_identities() const = 0;
  virtual bool can_read_node(const NodeAccessMeta& meta) const = 0;
};

enum class DisclosureLevel : std::uint8_t { Full = 0, Skeleton = 1, ExistenceOnly = 2 };
std::string_view disclosure_level_name(DisclosureLevel l);
std::string_view belief_band(double confidence);  // "Supported", "Contradicted", "Uncertain"

inline constexpr std::string_view kRedactedLabel = "redacted:restricted";
struct RedactedNode {
  std::optional<std::string> claim;
  std::optional<std::string> redaction_label;
  ProofRule rule = ProofRule::Asserted;
  double confidence = 0;
  std::vector<RedactedNode> premises;
};
struct RedactedExplanation {
  DisclosureLevel level = DisclosureLevel::Full;
  std::string existence;
  std::optional<RedactedNode> root;
};
bool visible_to_agent(const BeliefIndex& idx, std::string_view id, const NodeReadPolicy& policy);
RedactedExplanation redacted_explanation(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w,
                                         const NodeReadPolicy& policy);
// DerivedSupport / DerivedContradiction counts of the redacted tree (0, 0
// when no tree is disclosed).
std::pair<std::uint64_t, std::uint64_t> count_redacted_rules(const RedactedExplanation& e);
RedactedExplanation explain_with_disclosure(const BeliefIndex& idx, std::string_view claim,
                                            const AuthorityWeights& w, const NodeReadPolicy& policy,
                                            std::optional<DisclosureLevel> requested);

// ---- Belief change report ----
using records::BeliefChange;  // as the WhatChanged reply writes it
BeliefIndex index_as_of(const BeliefIndex& idx, std::optional<std::uint64_t> valid_time,
                        std::optional<std::uint64_t> tx_time);
std::vector<BeliefChange> what_changed(const BeliefIndex& idx, std::uint64_t tx_from, std::uint64_t tx_to,
                                       const AuthorityWeights& w);

// ---- Reply bodies (MessagePack) ----
void write_proof_node(ov::codec::Writer& wr, const ProofNode& n);
// {"status": ClaimStatus}
ov::codec::Bytes encode_status_reply(const ClaimStatus& s);
// {"level", "existence", "root"}
ov::codec::Bytes encode_redacted_reply(const RedactedExplanation& e);
// {"changed": [BeliefChange...]}
ov::codec::Bytes encode_changes_reply(const std::vector<BeliefChange>& changes);

}  // namespace ov::doxal
