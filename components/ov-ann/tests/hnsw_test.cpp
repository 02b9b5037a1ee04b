#include "ov/ann/hnsw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "ov/ann/flat.hpp"

using namespace ov::ann;

namespace {

HnswParams params(std::size_t dim, AnnMetric m = AnnMetric::L2) {
  HnswParams p;
  p.dim = dim;
  p.metric = m;
  return p;
}

std::vector<AnnItem> random_items(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<AnnItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    items[i].id = i;
    items[i].vector.resize(d);
    for (auto& x : items[i].vector) x = u(g);
  }
  return items;
}

// The first id (smallest) that lands on a level >= want under the default seed.
std::uint64_t id_with_level(std::uint64_t want, std::uint64_t from = 0) {
  HnswParams p;
  for (std::uint64_t id = from;; ++id)
    if (hnsw_level(id, p.seed, p.level_mult) >= want) return id;
}

}  // namespace

TEST(AnnHnsw, LevelIsDeterministicCappedAndGeometric) {
  HnswParams p;
  std::size_t above0 = 0;
  const std::size_t n = 200000;
  for (std::uint64_t id = 0; id < n; ++id) {
    const auto l = hnsw_level(id, p.seed, p.level_mult);
    EXPECT_LE(l, 32u);
    if (l >= 1) ++above0;
  }
  // Probability 1/16 of leaving layer 0.
  EXPECT_NEAR(double(above0) / n, 1.0 / 16, 0.005);
  EXPECT_EQ(hnsw_level(42, p.seed, p.level_mult), hnsw_level(42, p.seed, p.level_mult));
  // A huge multiplier saturates at 32; negative or NaN multipliers give 0.
  EXPECT_EQ(hnsw_level(1, 0, 1e300), 32u);
  EXPECT_EQ(hnsw_level(1, 0, -1.0), 0u);
  EXPECT_EQ(hnsw_level(1, 0, std::nan("")), 0u);
}

TEST(AnnHnsw, CandidateOrder) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    HnswCandidate a, b;
    bool less;
  };
  const std::vector<Case> cases{
      {{0, 5, 1.0f}, {0, 1, 2.0f}, true},
      {{0, 5, 2.0f}, {0, 1, 2.0f}, false},
      {{0, 1, 2.0f}, {0, 5, 2.0f}, true},
      {{0, 1, -0.0f}, {0, 5, 0.0f}, true},
      {{0, 9, 0.0f}, {0, 5, -0.0f}, false},
      {{0, 1, nan}, {0, 5, inf}, false},
      {{0, 5, inf}, {0, 1, nan}, true},
      {{0, 5, -nan}, {0, 1, -inf}, true},
      {{0, 1, nan}, {0, 5, nan}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(candidate_less(cases[i].a, cases[i].b), cases[i].less) << "case " << i;
}

TEST(AnnHnsw, EmptyAndTrivialSearches) {
  HnswIndex h(params(2));
  const std::vector<float> q{1, 1};
  EXPECT_TRUE(h.search(q, 5, 10)->empty());
  ASSERT_TRUE(h.insert(7, std::vector<float>{0, 0}).ok());
  EXPECT_TRUE(h.search(q, 0, 10)->empty());
  EXPECT_EQ(*h.search(q, 5, 1), (std::vector<Neighbor>{{7, 2.0f}}));
  auto bad = h.insert(8, std::vector<float>{0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "vector length must equal dim");
  EXPECT_EQ(h.size(), 1u);
  auto badq = h.search(std::vector<float>{1}, 1, 1);
  ASSERT_FALSE(badq.ok());
  EXPECT_EQ(badq.message(), "query length must equal dim");
}

TEST(AnnHnsw, TiesDuplicatesAndEfBelowK) {
  HnswIndex h(params(1));
  std::vector<AnnItem> items{{9, {1}}, {4, {-1}}, {6, {3}}, {4, {-1}}};
  ASSERT_TRUE(h.insert_batch(items).ok());
  // ef 1 < k 4 must act as ef 4, so all four come back.
  auto r = h.search(std::vector<float>{0}, 4, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Neighbor>{{4, 1.0f}, {4, 1.0f}, {9, 1.0f}, {6, 9.0f}}));
}

TEST(AnnHnsw, CosineZeroVectorIsAtDistanceOne) {
  HnswIndex h(params(3, AnnMetric::Cosine));
  ASSERT_TRUE(h.insert(1, std::vector<float>{0, 0, 0}).ok());
  ASSERT_TRUE(h.insert(2, std::vector<float>{1, 0, 0}).ok());
  auto r = h.search(std::vector<float>{0, 0, 0}, 2, 2);
  EXPECT_EQ(*r, (std::vector<Neighbor>{{1, 1.0f}, {2, 1.0f}}));
}

TEST(AnnHnsw, EntryPointMovesOnlyToHigherLevels) {
  HnswParams p = params(1);
  const std::uint64_t low = id_with_level(0);
  const std::uint64_t high = id_with_level(2);
  std::uint64_t same = high + 1;
  while (hnsw_level(same, p.seed, p.level_mult) != hnsw_level(high, p.seed, p.level_mult)) ++same;
  ASSERT_EQ(hnsw_level(low, p.seed, p.level_mult), 0u);
  HnswIndex h(p);
  ASSERT_TRUE(h.insert(low, std::vector<float>{0}).ok());
  EXPECT_EQ(h.entry_point(), 0u);
  ASSERT_TRUE(h.insert(high, std::vector<float>{1}).ok());
  EXPECT_EQ(h.entry_point(), 1u);
  EXPECT_EQ(h.max_level(), hnsw_level(high, p.seed, p.level_mult));
  ASSERT_TRUE(h.insert(same, std::vector<float>{2}).ok());
  EXPECT_EQ(h.entry_point(), 1u);
}

// Five points on a line, every node on layer 0 (multiplier 0), layer-0 cap 2
// and a smaller upper cap that must not apply here. Worked by hand: each new
// node links to its two nearest, each back link is appended and the list is
// cut to the two nearest to its owner (ties by id), so links end up one-way.
TEST(AnnHnsw, NeighbourListsAreNearestFirstAndPrunedByOwnerDistance) {
  HnswParams p = params(1);
  p.max_connections = 1;
  p.max_connections0 = 2;
  p.level_mult = 0.0;
  HnswIndex h(p);
  const std::vector<AnnItem> items{{0, {0}}, {1, {10}}, {2, {11}}, {3, {1}}, {4, {12}}};
  ASSERT_TRUE(h.insert_batch(items).ok());
  const std::vector<std::vector<std::uint32_t>> want{{3, 1}, {2, 4}, {1, 4}, {0, 1}, {2, 1}};
  ASSERT_EQ(h.nodes().size(), want.size());
  for (std::size_t pos = 0; pos < want.size(); ++pos) {
    ASSERT_EQ(h.nodes()[pos].neighbors.size(), 1u);
    EXPECT_EQ(h.nodes()[pos].neighbors[0], want[pos]) << "node " << pos;
  }
}

TEST(AnnHnsw, GraphInvariantsAndRecallAgainstFlat) {
  // Scaled down from the 100k benchmark so it runs in about a second.
  const std::size_t n = 5000, d = 32, k = 10, nq = 100;
  auto items = random_items(n, d, 1);
  HnswParams p = params(d);
  HnswIndex h(p);
  ASSERT_TRUE(h.insert_batch(items).ok());
  FlatIndex f(d);
  ASSERT_TRUE(f.add_batch(items).ok());

  for (std::size_t pos = 0; pos < h.nodes().size(); ++pos) {
    const auto& node = h.nodes()[pos];
    for (std::size_t layer = 0; layer < node.neighbors.size(); ++layer) {
      const auto& list = node.neighbors[layer];
      EXPECT_LE(list.size(), layer == 0 ? p.max_connections0 : p.max_connections);
      // Every later node finds more than enough others, so its layer-0 list is full.
      if (layer == 0 && pos >= p.max_connections0) {
        EXPECT_EQ(list.size(), p.max_connections0);
      }
      for (auto q : list) ASSERT_GE(h.nodes()[q].neighbors.size(), layer + 1);
    }
  }

  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  auto queries = random_items(nq, d, 2);
  std::size_t hits = 0;
  for (const auto& q : queries) {
    auto truth = f.search_candidates(q.vector, all, k, AnnMetric::L2);
    const std::size_t ef = std::max<std::size_t>(16 * k, 64);
    auto got = h.search(q.vector, ef, ef);
    ASSERT_TRUE(got.ok());
    std::vector<std::uint64_t> cand;
    for (auto& nb : *got) cand.push_back(nb.id);
    auto reranked = f.search_candidates(q.vector, cand, k, AnnMetric::L2);
    std::set<std::uint64_t> want;
    for (auto& nb : *truth) want.insert(nb.id);
    for (auto& nb : *reranked) hits += want.count(nb.id);
  }
  const double recall = double(hits) / (nq * k);
  EXPECT_GE(recall, 0.95);
}
