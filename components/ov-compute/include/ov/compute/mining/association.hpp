// Association rule mining: every frequent itemset of the transactions (by
// Apriori, FP-growth or Eclat, which find the same itemsets with the same
// counts), then the rules whose confidence reaches a minimum. Transactions
// count as the sets of their distinct items; items are interned ids in order
// of first appearance, and every order that decides a result is a total one,
// so replay gives the same rules in the same order.
//
// Runaway guards: more than `kMaxFrequentItemsets` frequent itemsets, or
// more than `kMaxAssociationRules` rules, stop the run with an error instead
// of exhausting memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

inline constexpr std::size_t kMaxFrequentItemsets = 1'000'000;
inline constexpr std::size_t kMaxAssociationRules = 1'000'000;

enum class AssociationAlgorithm { Apriori, FpGrowth, Eclat };

// "apriori"; "fpgrowth", "fp-growth", "fp_growth"; "eclat" (ASCII letters
// folded). Anything else fails with the analytics job's message.
Result<AssociationAlgorithm> association_algorithm_from_job_text(std::string_view text);

struct FrequentItemset {
  std::vector<std::uint32_t> items;  // distinct, ascending, at least one
  std::uint64_t count = 0;           // transactions holding every item
  double support = 0.0;              // count / n
  bool operator==(const FrequentItemset&) const = default;
};

template <class Item>
struct AssociationRuleOf {
  std::vector<Item> antecedent;  // non-empty, ascending by id
  std::vector<Item> consequent;  // non-empty, disjoint, ascending by id
  double support = 0.0;
  double confidence = 0.0;
  double lift = 0.0;
  bool operator==(const AssociationRuleOf&) const = default;
};
using ItemIdRule = AssociationRuleOf<std::uint32_t>;
using AssociationRule = AssociationRuleOf<std::string>;

using Transactions = std::vector<std::vector<std::uint32_t>>;

// The rules with item strings, best first (confidence, lift, support desc,
// then antecedent and consequent ids ascending).
Result<std::vector<AssociationRule>> mine_association_rules(const std::vector<std::vector<std::string>>& transactions,
                                                            double min_support, double min_confidence,
                                                            AssociationAlgorithm algorithm);

struct ItemsetsAndRules {
  std::vector<FrequentItemset> itemsets;  // fewer items first, then ids ascending
  std::vector<ItemIdRule> rules;
};
Result<ItemsetsAndRules> mine_itemsets_and_rules(const Transactions& transactions, std::uint64_t n,
                                                 double min_support, double min_confidence,
                                                 AssociationAlgorithm algorithm);

// ceil(max(n, 1) x min_support) in f64 exactly as it comes out, saturated to
// u64 (NaN and negatives give 0), then at least 1.
std::uint64_t minimum_count(std::uint64_t n, double min_support);

// Every itemset whose count is at least `min_count`; the order is each
// algorithm's own (callers sort).
Result<std::vector<FrequentItemset>> apriori_itemsets(const Transactions& transactions, std::uint64_t n,
                                                      std::uint64_t min_count);
Result<std::vector<FrequentItemset>> fpgrowth_itemsets(const Transactions& transactions, std::uint64_t n,
                                                       std::uint64_t min_count);
Result<std::vector<FrequentItemset>> eclat_itemsets(const Transactions& transactions, std::uint64_t n,
                                                    std::uint64_t min_count);

// Rules of the itemsets (sorted as above), sorted best first.
Result<std::vector<ItemIdRule>> generate_rules(const std::vector<FrequentItemset>& itemsets, double min_confidence);

std::vector<std::uint32_t> sorted_distinct_items(const std::vector<std::uint32_t>& items);

}  // namespace ov::compute
