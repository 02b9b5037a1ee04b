#include "ov/compute/mining/association.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ov/compute/interning.hpp"
#include "ov/compute/louvain.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

using Strings = std::vector<std::vector<std::string>>;
constexpr AssociationAlgorithm kAll[] = {AssociationAlgorithm::Apriori, AssociationAlgorithm::FpGrowth,
                                         AssociationAlgorithm::Eclat};

TEST(Association, RulesOfTheSmallExample) {
  const Strings tx = {{"a", "b"}, {"a", "b"}, {"a"}};
  for (auto algo : kAll) {
    SCOPED_TRACE(static_cast<int>(algo));
    auto rules = mine_association_rules(tx, 0.5, 0.5, algo);
    ASSERT_TRUE(rules.ok());
    ASSERT_EQ(rules->size(), 2u);
    const auto& first = (*rules)[0];
    EXPECT_EQ(first.antecedent, std::vector<std::string>{"b"});
    EXPECT_EQ(first.consequent, std::vector<std::string>{"a"});
    EXPECT_DOUBLE_EQ(first.confidence, 1.0);
    EXPECT_DOUBLE_EQ(first.support, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(first.lift, 1.0);
    const auto& second = (*rules)[1];
    EXPECT_EQ(second.antecedent, std::vector<std::string>{"a"});
    EXPECT_DOUBLE_EQ(second.confidence, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(second.support, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(second.lift, 1.0);

    auto interned = intern_items(tx);
    auto mined = mine_itemsets_and_rules(interned->lists, 3, 0.5, 0.5, algo);
    ASSERT_TRUE(mined.ok());
    EXPECT_EQ(mined->itemsets, (std::vector<FrequentItemset>{{{0}, 3, 1.0}, {{1}, 2, 2.0 / 3.0}, {{0, 1}, 2, 2.0 / 3.0}}));
  }
}

TEST(Association, MinimumCountComesFromTheFloatProduct) {
  struct Case {
    std::uint64_t n;
    double support;
    std::uint64_t m;
  };
  const std::vector<Case> cases = {
      {100, 0.55, 56}, {100, 0.07, 8}, {3, 0.5, 2}, {0, 0.5, 1}, {10, 0.0, 1}, {10, -1.0, 1},
      {10, std::numeric_limits<double>::quiet_NaN(), 1}, {10, 1.5, 15}, {10, 1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(minimum_count(c.n, c.support), c.m) << c.n << " x " << c.support;
}

TEST(Association, EdgeCases) {
  struct Case {
    const char* name;
    Strings tx;
    double support, confidence;
    std::size_t rules;
  };
  const std::vector<Case> cases = {
      {"no transactions", {}, 0.1, 0.5, 0},
      {"only empty transactions", {{}, {}}, 0.1, 0.5, 0},
      {"one-item itemsets give no rules", {{"a"}, {"a"}}, 0.1, 0.0, 0},
      {"support above 1 finds nothing", {{"a", "b"}, {"a", "b"}}, 1.5, 0.0, 0},
      {"repeats support once", {{"a", "a", "b"}, {"a"}}, 0.75, 0.0, 0},
      {"zero confidence keeps every split", {{"a", "b", "c"}}, 0.1, 0.0, 12},
      {"empty strings are items", {{"", "x"}, {"", "x"}}, 0.5, 0.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto algo : kAll) {
      auto rules = mine_association_rules(c.tx, c.support, c.confidence, algo);
      ASSERT_TRUE(rules.ok());
      EXPECT_EQ(rules->size(), c.rules) << static_cast<int>(algo);
    }
  }
}

TEST(Association, ConfidenceThresholdIsInclusiveWithinSlack) {
  // b -> a has confidence 1, a -> b 2/3.
  const Strings tx = {{"a", "b"}, {"a", "b"}, {"a"}};
  EXPECT_EQ(mine_association_rules(tx, 0.5, 2.0 / 3.0, AssociationAlgorithm::Eclat)->size(), 2u);
  EXPECT_EQ(mine_association_rules(tx, 0.5, 2.0 / 3.0 + 5e-13, AssociationAlgorithm::Eclat)->size(), 2u);
  EXPECT_EQ(mine_association_rules(tx, 0.5, 2.0 / 3.0 + 1e-9, AssociationAlgorithm::Eclat)->size(), 1u);
  EXPECT_EQ(mine_association_rules(tx, 0.5, std::numeric_limits<double>::quiet_NaN(), AssociationAlgorithm::Apriori)->size(), 2u);
}

TEST(Association, JobAlgorithmNames) {
  EXPECT_EQ(*association_algorithm_from_job_text("APRIORI"), AssociationAlgorithm::Apriori);
  EXPECT_EQ(*association_algorithm_from_job_text("Fp-Growth"), AssociationAlgorithm::FpGrowth);
  EXPECT_EQ(*association_algorithm_from_job_text("fp_growth"), AssociationAlgorithm::FpGrowth);
  EXPECT_EQ(*association_algorithm_from_job_text("fpgrowth"), AssociationAlgorithm::FpGrowth);
  EXPECT_EQ(*association_algorithm_from_job_text("Eclat"), AssociationAlgorithm::Eclat);
  auto bad = association_algorithm_from_job_text("FP Growth");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "unknown MineAssociate job algorithm 'fp growth' (expected apriori|fpgrowth|eclat)");
}

TEST(Association, RunawayItemsetsStopWithAnError) {
  const auto same_items = [](int width) {
    std::vector<std::string> items;
    for (int i = 0; i < width; ++i) items.push_back("i" + std::to_string(i));
    return Strings(3, items);
  };
  // Deep: 21 items together make 2^21 - 1 frequent itemsets. Wide: 1415
  // items make a million pairs in one Apriori level.
  const std::vector<std::pair<AssociationAlgorithm, int>> runs = {
      {AssociationAlgorithm::Apriori, 1415}, {AssociationAlgorithm::FpGrowth, 21}, {AssociationAlgorithm::Eclat, 21}};
  for (const auto& [algo, width] : runs) {
    auto r = mine_association_rules(same_items(width), 0.5, 0.5, algo);
    ASSERT_FALSE(r.ok()) << static_cast<int>(algo);
    EXPECT_EQ(r.message(),
              "mining: association mining found more than 1000000 frequent itemsets; raise min_support");
  }
  // 14 items together: 16383 itemsets but close to 4.8 million rules.
  auto rules = mine_association_rules(same_items(14), 0.5, 0.0, AssociationAlgorithm::FpGrowth);
  ASSERT_FALSE(rules.ok());
  EXPECT_EQ(rules.message(), "mining: association mining found more than 1000000 rules; raise min_confidence or min_support");
}

Strings random_transactions(std::uint64_t seed) {
  SplitMix64 rng(seed);
  const std::uint64_t n = 1 + rng.next() % 40, items = 2 + rng.next() % 9;
  Strings tx(n);
  for (auto& t : tx) {
    const std::uint64_t len = rng.next() % 7;
    for (std::uint64_t k = 0; k < len; ++k) t.push_back(std::string(1, static_cast<char>('a' + rng.next() % items)));
  }
  return tx;
}

TEST(Association, AlgorithmsAgreeOnRandomData) {
  for (std::uint64_t s = 0; s < 200; ++s) {
    SCOPED_TRACE(s);
    const Strings tx = random_transactions(s);
    const double support = 0.05 + static_cast<double>(s % 7) * 0.07, confidence = static_cast<double>(s % 5) * 0.2;
    auto apriori = mine_association_rules(tx, support, confidence, AssociationAlgorithm::Apriori);
    auto fp = mine_association_rules(tx, support, confidence, AssociationAlgorithm::FpGrowth);
    auto eclat = mine_association_rules(tx, support, confidence, AssociationAlgorithm::Eclat);
    ASSERT_TRUE(apriori.ok() && fp.ok() && eclat.ok());
    EXPECT_EQ(*apriori, *fp);
    EXPECT_EQ(*apriori, *eclat);
  }
}

TEST(Association, ItemsetsMatchABruteForceCount) {
  if (!testing::python_has("itertools")) GTEST_SKIP() << "python3 missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<InternedItems> interned;
  std::vector<std::uint64_t> mins;
  for (std::uint64_t s = 0; s < 60; ++s) {
    const Strings tx = random_transactions(1000 + s);
    interned.push_back(*intern_items(tx));
    mins.push_back(minimum_count(tx.size(), 0.1 + static_cast<double>(s % 4) * 0.1));
    cases.push_back({{"tx", interned.back().lists}, {"m", mins.back()}});
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
from itertools import combinations
out = []
for c in json.load(open(sys.argv[1])):
    sets = [set(t) for t in c["tx"]]
    items = sorted(set().union(*sets)) if sets else []
    found = []
    for k in range(1, len(items) + 1):
        for combo in combinations(items, k):
            n = sum(1 for t in sets if set(combo) <= t)
            if n >= c["m"]:
                found.append([list(combo), n])
    out.append(found)
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t s = 0; s < interned.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint64_t>> want;
    for (const auto& e : (*expected)[s]) want.emplace_back(e[0].get<std::vector<std::uint32_t>>(), e[1].get<std::uint64_t>());
    for (auto algo : kAll) {
      Result<std::vector<FrequentItemset>> sets =
          algo == AssociationAlgorithm::Apriori   ? apriori_itemsets(interned[s].lists, interned[s].lists.size(), mins[s])
          : algo == AssociationAlgorithm::FpGrowth ? fpgrowth_itemsets(interned[s].lists, interned[s].lists.size(), mins[s])
                                                   : eclat_itemsets(interned[s].lists, interned[s].lists.size(), mins[s]);
      ASSERT_TRUE(sets.ok());
      std::vector<std::pair<std::vector<std::uint32_t>, std::uint64_t>> got;
      for (const auto& f : *sets) got.emplace_back(f.items, f.count);
      std::sort(got.begin(), got.end());
      auto w = want;
      std::sort(w.begin(), w.end());
      EXPECT_EQ(got, w) << static_cast<int>(algo);
    }
  }
}

}  // namespace
}  // namespace ov::compute
