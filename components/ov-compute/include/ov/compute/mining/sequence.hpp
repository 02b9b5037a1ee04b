// Sequential pattern mining: every ordered item list (repeats allowed) that
// occurs as a subsequence of at least a minimum count of sequences, by
// prefix-span (pattern growth over projected suffixes) or GSP (level-wise
// candidates). Both give the same patterns with the same counts, sorted
// fewer items first, then by interned ids, so hash order never shows.
//
// Runaway guard: more than `kMaxSequencePatterns` patterns stop the run with
// an error instead of exhausting memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

inline constexpr std::size_t kMaxSequencePatterns = 1'000'000;

enum class SequenceAlgorithm { PrefixSpan, Gsp };

struct SequentialPattern {
  std::vector<std::string> items;
  std::uint64_t count = 0;
  double support = 0.0;  // count / number of sequences
  bool operator==(const SequentialPattern&) const = default;
};

struct IdPattern {
  std::vector<std::uint32_t> items;
  std::uint64_t count = 0;
  double support = 0.0;
  bool operator==(const IdPattern&) const = default;
};

Result<std::vector<SequentialPattern>> mine_sequential_patterns(const std::vector<std::vector<std::string>>& sequences,
                                                               double min_support, SequenceAlgorithm algorithm);

// Over interned sequences; sorted as above.
Result<std::vector<IdPattern>> prefixspan_patterns(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                   std::uint64_t min_count);
Result<std::vector<IdPattern>> gsp_patterns(const std::vector<std::vector<std::uint32_t>>& sequences,
                                            std::uint64_t min_count);

}  // namespace ov::compute
