// Argumentation over a belief index: every node id is an argument;
// contradictions and attacks (and the supporters of an attacker) attack.
// Grounded extension by a labelling fixpoint; stable and preferred
// extensions by a bounded search over conflict-free sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov/doxal/belief_index.hpp"
#include "ov/util/result.hpp"

namespace ov::doxal {

using IdSet = std::set<std::string>;
using AttackMap = std::map<std::string, IdSet>;

enum class Label : std::uint8_t { In = 0, Out = 1, Undecided = 2 };

// Frameworks with more arguments than this are not searched.
inline constexpr std::size_t kArgumentBound = 24;
// Search steps allowed to one admissible-set search.
inline constexpr std::size_t kBranchBudget = 200000;

IdSet argument_ids(const BeliefIndex& idx);
IdSet attackers_of(const BeliefIndex& idx, std::string_view id);
AttackMap attack_map(const BeliefIndex& idx);
bool attacks(const AttackMap& m, std::string_view x, std::string_view y);
IdSet grounded_extension(const BeliefIndex& idx);
bool is_grounded(const BeliefIndex& idx, std::string_view id);

struct CandidateSets {
  AttackMap attack_map;
  std::vector<IdSet> sets;
};
// Every conflict-free set in search order (exclude branch first); nothing
// when the framework has more than kArgumentBound arguments.
std::optional<CandidateSets> candidate_sets(const BeliefIndex& idx, std::string_view caller);
std::vector<IdSet> stable_extensions(const BeliefIndex& idx);
std::vector<IdSet> preferred_extensions(const BeliefIndex& idx);

// Sorting of requested ids under "grounded", "preferred" or "stable".
struct ConflictResolution {
  std::vector<std::string> surviving;
  std::vector<std::string> defeated;
  std::vector<std::string> undecided;
  std::vector<IdSet> extension_sets;
};
ov::Result<ConflictResolution> resolve_conflict(const BeliefIndex& idx, std::string_view semantics,
                                                const std::vector<std::string>& ids);

}  // namespace ov::doxal
