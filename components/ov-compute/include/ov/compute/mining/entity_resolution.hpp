// Entity resolution: split the inputs into blocks, compare every pair within
// a block, keep the pairs whose similarity reaches the threshold (within
// 1e-12). Records compare by the Jaccard similarity of their token sets,
// vectors by cosine similarity. The result is a flat list of pairs, best
// first, independent of hashing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

struct EntityMatch {
  std::string block_key;
  std::uint64_t left = 0;   // the smaller input position
  std::uint64_t right = 0;  // the larger
  double similarity = 0.0;
  bool operator==(const EntityMatch&) const = default;
};

// Only positions below min(records, keys) take part.
std::vector<EntityMatch> resolve_entities_jaccard(const std::vector<std::vector<std::string>>& records,
                                                  const std::vector<std::string>& block_keys, double threshold);

// A row's block key: each component rounded to `bucket_precision` decimal
// places (halves away from zero) and written with max(precision, 0)
// fractional digits, joined by ",". Fails for a precision above 65535:
// "mining: bucket_precision must be at most 65535".
Result<std::vector<EntityMatch>> resolve_entities_cosine(const std::vector<std::vector<double>>& rows,
                                                         std::int32_t bucket_precision, double threshold);

// The block key of one row, as above (precision at most 65535).
std::string vector_block_key(const std::vector<double>& row, std::int32_t bucket_precision);

}  // namespace ov::compute
