#include "ov/ann/flat.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace ov::ann;

namespace {
FlatIndex make_index() {
  FlatIndex f(2);
  std::vector<AnnItem> items{{10, {0, 0}}, {11, {1, 0}}, {12, {0, 1}}, {13, {3, 3}}, {11, {5, 5}}};
  EXPECT_TRUE(f.add_batch(items).ok());
  return f;
}
}  // namespace

TEST(AnnFlat, SearchCandidatesCases) {
  FlatIndex f = make_index();
  const std::vector<float> q{0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> cand;
    std::size_t k;
    std::vector<Neighbor> want;
  };
  const std::vector<Case> cases{
      {"k zero", {10, 11}, 0, {}},
      {"repeated id scored once", {11, 11, 11}, 5, {{11, 1.0f}}},
      {"unknown id ignored", {99, 13, 10}, 2, {{10, 0.0f}, {13, 18.0f}}},
      {"duplicate row id uses first row", {11}, 1, {{11, 1.0f}}},
      {"equal distances by ascending id", {12, 11}, 2, {{11, 1.0f}, {12, 1.0f}}},
      {"fewer than k", {13, 12}, 10, {{12, 1.0f}, {13, 18.0f}}},
      {"k trims", {13, 12, 11, 10}, 2, {{10, 0.0f}, {11, 1.0f}}},
  };
  for (const auto& c : cases) {
    auto r = f.search_candidates(q, c.cand, c.k, AnnMetric::L2);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(AnnFlat, LengthMismatches) {
  FlatIndex f(2);
  std::vector<AnnItem> items{{1, {0, 0}}, {2, {1}}, {3, {1, 1}}};
  auto s = f.add_batch(items);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "vector length must equal dim");
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.vectors().size(), 2u);
  std::vector<std::uint64_t> cand{1};
  auto r = f.search_candidates(std::vector<float>{1, 2, 3}, cand, 1, AnnMetric::L2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "query length must equal dim");
}

TEST(AnnFlat, NanDistancesFallBackToIds) {
  FlatIndex f(1);
  std::vector<AnnItem> items{{5, {std::nanf("")}}, {3, {1}}, {4, {2}}};
  ASSERT_TRUE(f.add_batch(items).ok());
  std::vector<std::uint64_t> cand{5, 4, 3};
  auto r = f.search_candidates(std::vector<float>{0}, cand, 3, AnnMetric::L2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  // NaN ties with both numbers, so stable order among comparisons keeps ids deciding.
  EXPECT_EQ((*r)[0].id, 3u);
}
