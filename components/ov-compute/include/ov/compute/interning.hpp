// Item interning: lists of strings become lists of dense u32 ids, given in
// order of first appearance (list by list, position by position), with the
// vocabulary of distinct strings in id order. Ids depend on the input alone,
// never on hashing, so ordering by id is ordering by first appearance and a
// replayed kernel gets the same ids. Strings compare byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

struct InternedItems {
  // One id list per input list, same lengths; repeats stay.
  std::vector<std::vector<std::uint32_t>> lists;
  // The distinct strings; the one with id k stands at position k.
  std::vector<std::string> vocabulary;
};

// Fails only when more than 2^32 distinct strings would need ids:
// "mining: more than 4294967296 distinct items".
Result<InternedItems> intern_items(const std::vector<std::vector<std::string>>& lists);

}  // namespace ov::compute
