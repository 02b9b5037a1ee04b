// Process discovery from event traces: the directly-follows graph with
// counts, the alpha-style footprint (causal one way, parallel both ways),
// and the start and end activities. Activities are interned ids in order of
// first appearance; every list is sorted by id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

struct DirectlyFollows {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t count = 0;
  bool operator==(const DirectlyFollows&) const = default;
};

using ActivityPair = std::pair<std::uint32_t, std::uint32_t>;

struct ProcessModel {
  std::vector<std::string> activities;         // names in id order
  std::vector<DirectlyFollows> dfg;            // by from, then to
  std::vector<ActivityPair> causal;            // (cause, effect), ascending
  std::vector<ActivityPair> parallel;          // (smaller, larger), ascending
  std::vector<std::uint32_t> start_activities;  // ascending, distinct
  std::vector<std::uint32_t> end_activities;    // ascending, distinct
  std::uint64_t n_activities = 0;
};

// Fails only when interning does (more than 2^32 distinct activities).
Result<ProcessModel> discover_process_model(const std::vector<std::vector<std::string>>& traces);

// Everything but the vocabulary, from interned traces.
ProcessModel derive_process_relations(const std::vector<std::vector<std::uint32_t>>& traces,
                                      std::uint64_t n_activities);
std::vector<DirectlyFollows> count_directly_follows(const std::vector<std::vector<std::uint32_t>>& traces);

}  // namespace ov::compute
