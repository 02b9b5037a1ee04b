// RANK BY through the embedding store's approximate index, and the exact
// fallback whenever the index cannot answer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "fixture.hpp"
#include "ov/core/registry/semantic.hpp"

using namespace ov::plan;
using namespace ov::plan::test;

namespace {

constexpr std::size_t kDim = 8;

std::vector<float> unit(std::vector<float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  for (auto& x : v) x /= n;
  return v;
}

// 4,096 random background rows plus six "near" rows at growing angles from
// the embedding of "cats" (0.15 rad apart, so their order is unambiguous
// even through quantised codes); the index is built once over all of them.
struct IndexedStore {
  ov::core::SemanticStore store;
  std::vector<float> q = hash_embed("cats");
  std::vector<std::string> near_ids;

  IndexedStore() {
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    for (std::size_t i = 0; i < 4096; ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = g(rng);
      rows.emplace_back("bg" + std::to_string(i), unit(v));
    }
    for (int i = 1; i <= 6; ++i) {
      // A direction orthogonal to q, then rotate q towards it by i * 0.15.
      std::vector<float> r(kDim);
      for (auto& x : r) x = g(rng);
      float d = 0;
      for (std::size_t k = 0; k < kDim; ++k) d += r[k] * q[k];
      for (std::size_t k = 0; k < kDim; ++k) r[k] -= d * q[k];
      r = unit(r);
      const float t = 0.15f * static_cast<float>(i);
      std::vector<float> v(kDim);
      for (std::size_t k = 0; k < kDim; ++k) v[k] = std::cos(t) * q[k] + std::sin(t) * r[k];
      near_ids.push_back("near" + std::to_string(i));
      rows.emplace_back(near_ids.back(), v);
    }
    store = ov::core::semantic_store_new(std::move(rows));
    ov::core::registry::ann_index_build(store, "rank-index-test");
  }
};

const IndexedStore& indexed() {
  static const auto s = std::make_unique<IndexedStore>();
  return *s;
}

std::vector<std::string> ids_of(const std::vector<std::pair<std::string, float>>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.first);
  return out;
}

}  // namespace

TEST(PlanRankIndex, IndexAgreesWithExactOnCandidates) {
  const auto& ix = indexed();
  ASSERT_TRUE(ov::core::registry::is_ann_ready(ix.store));
  // The candidates, shuffled, plus one id without an embedding and a few
  // background rows, as a Scan would hand them over.
  std::vector<std::string> cand = {"near7", "missing", "near2", "near1", "near5",
                                   "near3", "near6", "near4", "bg1", "bg2000"};
  IdSet set(cand.begin(), cand.end());
  const auto approx = search_candidates(ix.store, ix.q, set.size(), set);
  ASSERT_TRUE(approx.from_index);
  ov::core::SemanticStore plain = ix.store;  // a copy carries no index
  const auto exact = search_candidates(plain, ix.q, set.size(), set);
  ASSERT_FALSE(exact.from_index);
  ASSERT_EQ(exact.hits.size(), 8u);  // "missing" has no embedding

  // The six near rows come first, in angle order, on both paths.
  auto a = ids_of(approx.hits), e = ids_of(exact.hits);
  ASSERT_GE(a.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(e[i], ix.near_ids[i]);
    EXPECT_EQ(a[i], ix.near_ids[i]);
    EXPECT_NEAR(approx.hits[i].second, exact.hits[i].second, 0.01f) << a[i];
  }
  for (auto& id : a) EXPECT_TRUE(set.contains(id)) << id;  // nothing from outside the candidates

  // The operators take the same path: Rank with the literal vector, and
  // RankEmbed with the hash embedder (8 dimensions, like the store).
  Fixture f;
  f.ctx.embeddings = &ix.store;
  auto rank = execute_op(Op::make_Rank({ix.q}), rows_of(cand), f.ctx);
  ASSERT_TRUE(rank.ok()) << rank.error().message;
  EXPECT_EQ(scored_to_rows(approx.hits), *rank);
  HashTextEmbedder emb;
  auto by_text = execute_op(Op::make_RankEmbed({"cats"}), rows_of(cand), with_embedder(f.ctx, &emb));
  ASSERT_TRUE(by_text.ok());
  EXPECT_EQ(*by_text, *rank);
}

TEST(PlanRankIndex, ExactWheneverTheIndexCannotAnswer) {
  const auto& ix = indexed();
  IdSet set{"near1", "near2", "near3"};
  const std::vector<std::string> want = {"near1", "near2", "near3"};

  // No index at all.
  ov::core::SemanticStore copy = ix.store;
  auto r = search_candidates(copy, ix.q, 3, set);
  EXPECT_FALSE(r.from_index);
  EXPECT_EQ(ids_of(r.hits), want);

  // An index that no longer covers the store: a row stored past it.
  ov::core::SemanticStore stale = ix.store;
  ov::core::registry::ann_index_build(stale, "stale");
  ASSERT_TRUE(search_candidates(stale, ix.q, 3, set).from_index);
  ov::core::semantic_store_insert_row(stale, "late", unit(std::vector<float>(kDim, 1.0f)));
  r = search_candidates(stale, ix.q, 3, set);
  EXPECT_FALSE(r.from_index);
  EXPECT_EQ(ids_of(r.hits), want);

  // A query of another dimension than the index: the exact scan compares
  // the common prefix instead of failing.
  std::vector<float> shorter(ix.q.begin(), ix.q.begin() + 4);
  r = search_candidates(ix.store, shorter, 3, set);
  EXPECT_FALSE(r.from_index);
  EXPECT_EQ(r.hits.size(), 3u);

  // A small store keeps the exact scan even with an index built over it.
  ov::core::SemanticStore small = ov::core::semantic_store_new(
      {{"a", {1, 0, 0, 0}}, {"b", {0.6f, 0.8f, 0, 0}}, {"c", {0, 0, 1, 0}}, {"d", {0, 0, 0, 1}}});
  ov::core::registry::ann_index_build(small, "small");
  r = search_candidates(small, {1, 0, 0, 0}, 2, IdSet{"a", "b", "c"});
  EXPECT_FALSE(r.from_index);
  EXPECT_EQ(ids_of(r.hits), (std::vector<std::string>{"a", "b"}));

  // A zero query ranks nothing on either path.
  std::vector<float> zero(kDim, 0.0f);
  EXPECT_TRUE(search_candidates(ix.store, zero, 3, set).hits.empty());
  EXPECT_TRUE(search_candidates(copy, zero, 3, set).hits.empty());
  // Nor does an empty candidate set.
  EXPECT_TRUE(search_candidates(ix.store, ix.q, 3, IdSet{}).hits.empty());
}
