#include "ov/compute/mining/entity_resolution.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EntityResolution, VectorBlockKeys) {
  struct Case {
    std::vector<double> row;
    std::int32_t precision;
    const char* key;
  };
  const std::vector<Case> cases = {
      {{0.123, -0.456, 1}, 2, "0.12,-0.46,1.00"},
      {{0.123, -0.456, 1}, 0, "0,-0,1"},
      {{123.0, 7.0}, -1, "120,10"},
      {{-0.001}, 2, "-0.00"},  // negative zero keeps its sign
      {{0.001}, 2, "0.00"},
      {{2.5, -2.5}, 0, "3,-3"},  // halves away from zero
      {{kNaN, kInf, -kInf}, 1, "NaN,inf,-inf"},
      {{1.0, 2.0}, 400, "NaN,NaN"},  // the scale overflows
      {{1.0, 2.0}, -400, "NaN,NaN"},  // the scale underflows
      {{}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(vector_block_key(c.row, c.precision), c.key);
  }
}

TEST(EntityResolution, JaccardWithinBlocks) {
  const std::vector<std::vector<std::string>> records = {
      {"acme", "corp"}, {"acme", "corp", "corp"}, {"acme", "inc"}, {"zeta"}, {}, {}};
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    double threshold;
    std::vector<EntityMatch> matches;
  };
  const std::vector<Case> cases = {
      {"one block, duplicates within a record count once",
       {"", "", "", "", "", ""},
       0.3,
       {{"", 0, 1, 1.0}, {"", 0, 2, 1.0 / 3.0}, {"", 1, 2, 1.0 / 3.0}}},
      {"blocks never mix and are visited in byte order",
       {"b", "a", "b", "a", "c", "c"},
       0.0,
       {{"b", 0, 2, 1.0 / 3.0}, {"a", 1, 3, 0.0}, {"c", 4, 5, 0.0}}},
      {"empty records match only at a threshold within 1e-12 of 0", {"x", "x", "y", "z", "e", "e"}, 1e-12,
       {{"x", 0, 1, 1.0}, {"e", 4, 5, 0.0}}},
      {"the test is inclusive within 1e-12", {"", "", "", "q", "q", "q"}, 1.0 / 3.0 + 1e-13,
       {{"", 0, 1, 1.0}, {"", 0, 2, 1.0 / 3.0}, {"", 1, 2, 1.0 / 3.0}}},
      {"a NaN threshold matches nothing", {"", "", "", "", "", ""}, kNaN, {}},
      {"fewer keys than records limits who takes part", {"", ""}, 0.0, {{"", 0, 1, 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_entities_jaccard(records, c.keys, c.threshold), c.matches);
  }
  EXPECT_TRUE(resolve_entities_jaccard({}, {}, 0.0).empty());
}

TEST(EntityResolution, CosineWithinRoundedBlocks) {
  const std::vector<std::vector<double>> rows = {{1, 0}, {1, 0.001}, {-1, 0}, {0, 0}, {1, -0.001}};
  // Precision 0: rows 0, 1 share "1,0"; row 4 rounds to "1,-0" and never
  // meets them; rows 2 and 3 sit alone.
  auto coarse = resolve_entities_cosine(rows, 0, 0.9);
  ASSERT_TRUE(coarse.ok());
  ASSERT_EQ(coarse->size(), 1u);
  EXPECT_EQ((*coarse)[0].block_key, "1,0");
  EXPECT_EQ((*coarse)[0].left, 0u);
  EXPECT_EQ((*coarse)[0].right, 1u);
  EXPECT_NEAR((*coarse)[0].similarity, 1.0, 1e-6);

  // An overflowing scale puts every row into the block "NaN,NaN": opposite
  // vectors are dropped at threshold 0, the zero vector scores 0 and stays.
  auto all = resolve_entities_cosine(rows, 400, 0.0);
  ASSERT_TRUE(all.ok());
  for (const auto& m : *all) {
    EXPECT_LT(m.left, m.right);
    EXPECT_GE(m.similarity, -1e-12);
    EXPECT_EQ(m.block_key, "NaN,NaN");
  }
  EXPECT_EQ(all->size(), 7u);  // 10 pairs minus the three with a negative cosine

  auto refused = resolve_entities_cosine(rows, 65536, 0.5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "mining: bucket_precision must be at most 65535");
  EXPECT_TRUE(resolve_entities_cosine({}, 2, 0.5)->empty());
}

TEST(EntityResolution, EqualSimilaritiesByLeftThenRight) {
  // Pairs (1, 7) and (3, 4) both score 1 in separate blocks, visited 3-4 first.
  std::vector<std::vector<std::string>> records(8, std::vector<std::string>{"t"});
  std::vector<std::string> keys = {"u0", "b", "u2", "a", "a", "u5", "u6", "b"};
  const auto m = resolve_entities_jaccard(records, keys, 0.5);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (EntityMatch{"b", 1, 7, 1.0}));
  EXPECT_EQ(m[1], (EntityMatch{"a", 3, 4, 1.0}));
}

}  // namespace
}  // namespace ov::compute
