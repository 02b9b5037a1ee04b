#include "ov/ann/ivfpq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "ov/ann/linalg.hpp"

using namespace ov::ann;

namespace {

std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> v(n, std::vector<float>(d));
  for (auto& x : v)
    for (auto& c : x) c = nd(g);
  return v;
}

std::vector<AnnItem> as_items(const std::vector<std::vector<float>>& v, std::uint64_t first_id = 0) {
  std::vector<AnnItem> items;
  for (std::size_t i = 0; i < v.size(); ++i) items.push_back({first_id + i, v[i]});
  return items;
}

IvfPqParams small_params() {
  IvfPqParams p;
  p.dim = 16;
  p.nlist = 8;
  p.m = 4;
  p.kmeans_iters = 8;
  p.opq_iters = 1;
  p.seed = 7;
  return p;
}

struct Fixture {
  std::vector<std::vector<float>> data = random_vectors(600, 16, 1);
  IvfPqIndex index;
  Fixture() {
    auto t = train(small_params(), data);
    EXPECT_TRUE(t.ok());
    index = std::move(*t);
    EXPECT_TRUE(add(index, as_items(data)).ok());
  }
};

}  // namespace

TEST(AnnIvfPq, TrainErrors) {
  auto data = random_vectors(10, 16, 1);
  struct Case {
    std::uint64_t m;
    bool empty;
    const char* msg;
  };
  const std::vector<Case> cases{{0, false, "dim must be divisible by m"},
                                {3, false, "dim must be divisible by m"},
                                {0, true, "dim must be divisible by m"},
                                {4, true, "training set must be non-empty"}};
  for (const auto& c : cases) {
    IvfPqParams p = small_params();
    p.m = c.m;
    auto r = train(p, c.empty ? std::span<const std::vector<float>>{} : std::span<const std::vector<float>>(data));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.msg);
  }
}

TEST(AnnIvfPq, RotationIdentityUnlessLearned) {
  auto data = random_vectors(300, 16, 2);
  for (std::uint64_t opq : {0u, 1u}) {
    IvfPqParams p = small_params();
    p.opq_iters = opq;
    auto r = train(p, data);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rotation, identity_matrix(16));
    EXPECT_EQ(r->centroids.size(), 8u * 16);
    EXPECT_EQ(r->codebooks.size(), 4u * 256 * 4);
    EXPECT_EQ(r->lists.size(), 8u);
    EXPECT_EQ(r->size(), 0u);
  }
  IvfPqParams p = small_params();
  p.opq_iters = 3;
  auto r = train(p, data);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->rotation, identity_matrix(16));
  auto rtr = mat_mul(transpose(r->rotation, 16), r->rotation, 16);
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) EXPECT_NEAR(rtr[i * 16 + j], i == j ? 1.0 : 0.0, 1e-4);
}

TEST(AnnIvfPq, TrainingIsRepeatable) {
  auto data = random_vectors(400, 16, 3);
  auto a = train(small_params(), data), b = train(small_params(), data);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->centroids, b->centroids);
  EXPECT_EQ(a->codebooks, b->codebooks);
}

TEST(AnnIvfPq, AddFilesVectorsInInputOrder) {
  Fixture f;
  const auto& x = f.index;
  ASSERT_EQ(x.size(), 600u);
  EXPECT_EQ(x.codes.size(), 600u * 4);
  EXPECT_EQ(x.refine_codes.size(), 600u * 16);
  for (std::size_t p = 0; p < 600; ++p) EXPECT_EQ(x.ids[p], p);
  std::size_t total = 0;
  for (std::size_t c = 0; c < x.lists.size(); ++c) {
    EXPECT_TRUE(std::is_sorted(x.lists[c].begin(), x.lists[c].end()));
    for (auto p : x.lists[c]) EXPECT_EQ(x.list_of[p], c);
    total += x.lists[c].size();
  }
  EXPECT_EQ(total, 600u);
  IvfPqIndex copy = x;
  copy.lists.clear();
  rebuild_lists(copy);
  EXPECT_EQ(copy.lists, x.lists);
}

TEST(AnnIvfPq, SearchProbingAndLimits) {
  Fixture f;
  const auto& q = f.data[17];
  IvfPqSearchParams all{100, 1, false};
  auto every = ivfpq_search(f.index, q, 1000, all);
  ASSERT_TRUE(every.ok());
  EXPECT_EQ(every->size(), 600u);  // nprobe above nlist scans every list
  EXPECT_TRUE(std::is_sorted(every->begin(), every->end(),
                             [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; }));
  IvfPqSearchParams one{0, 1, false};
  auto single = ivfpq_search(f.index, q, 1000, one);
  // nprobe 0 scans exactly the one list nearest to the (unrotated) query.
  std::size_t nearest = 0;
  for (std::size_t c = 1; c < 8; ++c)
    if (distance(AnnMetric::L2, q.data(), f.index.centroids.data() + c * 16, 16) <
        distance(AnnMetric::L2, q.data(), f.index.centroids.data() + nearest * 16, 16))
      nearest = c;
  EXPECT_EQ(single->size(), f.index.lists[nearest].size());
  EXPECT_TRUE(ivfpq_search(f.index, q, 0, all)->empty());
  auto empty = train(small_params(), f.data);
  EXPECT_TRUE(ivfpq_search(*empty, q, 5, all)->empty());
}

TEST(AnnIvfPq, RefineFindsTheStoredVector) {
  Fixture f;
  IvfPqSearchParams p{8, 4, true};
  std::size_t first = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    auto r = ivfpq_search(f.index, f.data[i], 10, p);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->empty());
    first += (*r)[0].id == i;
  }
  EXPECT_GE(first, 48u);
  // Without refine codes, refine behaves as no refine.
  IvfPqIndex bare = f.index;
  bare.refine_codes.clear();
  IvfPqSearchParams plain{8, 4, false};
  EXPECT_EQ(*ivfpq_search(bare, f.data[3], 10, p), *ivfpq_search(f.index, f.data[3], 10, plain));
}

TEST(AnnIvfPq, DeletedAndFilteredNeverReturned) {
  Fixture f;
  IvfPqSearchParams p{8, 4, true};
  f.index.deleted[5] = 1;
  auto r = ivfpq_search(f.index, f.data[5], 600, p);
  for (auto& nb : *r) EXPECT_NE(nb.id, 5u);
  auto odd = ivfpq_search(f.index, f.data[6], 600, p, [](std::uint64_t id) { return id % 2 == 1; });
  for (auto& nb : *odd) EXPECT_EQ(nb.id % 2, 1u);
}

TEST(AnnIvfPq, ConstantVectorScalarCodeIsExact) {
  auto data = random_vectors(100, 16, 4);  // fewer than 256: zero codewords stay in play
  auto t = train(small_params(), data);
  ASSERT_TRUE(t.ok());
  IvfPqIndex x = std::move(*t);
  std::vector<AnnItem> items{{42, std::vector<float>(16, 0.75f)}, {42, std::vector<float>(16, 0.75f)}};
  ASSERT_TRUE(add(x, items).ok());
  EXPECT_EQ(x.refine_min[0], 0.75f);
  EXPECT_EQ(x.refine_scale[0], 1.0f);
  EXPECT_TRUE(std::all_of(x.refine_codes.begin(), x.refine_codes.begin() + 16, [](auto c) { return c == 0; }));
  std::vector<float> q(16, 1.0f);
  auto r = ivfpq_search(x, q, 5, IvfPqSearchParams{8, 2, true});
  ASSERT_EQ(r->size(), 2u);  // the same id twice gives two positions
  EXPECT_EQ((*r)[0].id, 42u);
  EXPECT_EQ((*r)[0].distance, 16 * 0.0625f);
}

TEST(AnnIvfPq, RecallOnClusteredData) {
  // Clustered vectors, as embeddings are: recall@10 with probing and re-ranking.
  std::mt19937 g(8);
  std::normal_distribution<float> nd;
  const std::size_t d = 32, n = 2000;
  auto centres = random_vectors(20, d, 9);
  std::vector<std::vector<float>> data(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < d; ++j) data[i][j] = centres[i % 20][j] * 3 + nd(g);
  IvfPqParams p{d, 16, 8, 10, 2, 11};
  auto t = train(p, data);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(add(*t, as_items(data)).ok());
  std::size_t hits = 0;
  for (std::size_t qi = 0; qi < 50; ++qi) {
    const auto& q = data[qi * 7];
    std::vector<std::pair<float, std::size_t>> exact;
    for (std::size_t i = 0; i < n; ++i) exact.push_back({distance(AnnMetric::L2, q, data[i]), i});
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::uint64_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(exact[i].second);
    auto r = ivfpq_search(*t, q, 10, IvfPqSearchParams{4, 8, true});
    for (auto& nb : *r) hits += truth.count(nb.id);
  }
  EXPECT_GE(double(hits) / 500, 0.8);
}
