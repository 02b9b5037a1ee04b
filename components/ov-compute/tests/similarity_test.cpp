#include <gtest/gtest.h>

#include <cmath>

#include "ov/compute/algorithms.hpp"
#include "ov/compute/kernels.hpp"
#include "test_util.hpp"

namespace ov::compute {
namespace {

using testing::arr;
using testing::make_graph;
using testing::mp;
using testing::mp_map;
using testing::Value;
using V = std::vector<std::string>;

TEST(ComputeEmbeddingRecords, Readers) {
  GraphInput g;
  ov::types::Array mixed{Value::u64(1), Value::f64(2.5), Value::i64(-3)};
  g.add_node("ints", mp_map({{"embedding", Value(mixed)}}));
  g.add_node("empty", mp_map({{"embedding", Value(ov::types::Array{})}}));
  g.add_node("text", mp_map({{"embedding", Value("1,2")}}));
  g.add_node("bad_item", mp_map({{"embedding", Value(ov::types::Array{Value::u64(1), Value("2")})}}));
  g.add_node("not_map", mp(arr({1, 2})));
  g.add_node("undecodable", Bytes{0xc4, 0x01, 0x00});  // binary value
  g.add_node("typed_num", mp_map({{"embedding", arr({1})}, {"node_type", Value::u64(5)}, {"type", Value("Person")}}));
  g.add_node("typed", mp_map({{"embedding", arr({1})}, {"type", Value("Person")}}));
  g.add_node("lower", mp_map({{"embedding", arr({1})}, {"node_type", Value("person")}}));
  g.add_node("noprops");
  auto e = embedded_nodes(g);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].id, "ints");
  EXPECT_EQ(e[0].embedding, (std::vector<double>{1.0, 2.5, -3.0}));
  auto t = typed_embedded_nodes(g, std::nullopt);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].node_type, "");
  EXPECT_EQ(t[1].node_type, "");  // node_type present but not a text; type is not consulted
  EXPECT_EQ(t[2].node_type, "Person");
  EXPECT_EQ(t[3].node_type, "person");
  auto p = typed_embedded_nodes(g, std::string("Person"));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, "typed");
  auto none = typed_embedded_nodes(g, std::string(""));
  EXPECT_EQ(none.size(), 2u);
}

TEST(ComputePairKernels, CosineRules) {
  EXPECT_EQ(embedding_cosine({}, {}), 0.0);
  EXPECT_EQ(embedding_cosine({1, 2}, {1, 2, 3}), 0.0);
  EXPECT_EQ(embedding_cosine({0, 0}, {1, 2}), 0.0);
  EXPECT_NEAR(embedding_cosine({1, 2}, {2, 4}), 1.0, 1e-15);
  EXPECT_NEAR(embedding_cosine({1, 0}, {-1, 0}), -1.0, 1e-15);
  EXPECT_TRUE(std::isnan(embedding_cosine({std::nan(""), 1}, {1, 1})));
  EXPECT_EQ(embedding_cosine({std::nan(""), 1}, {0, 0}), 0.0);

  std::vector<EmbeddedNode> recs{{"a", {1, 0}}, {"b", {1, 0}}, {"c", {0, 1}}};
  auto all = cosine_pairs_by_id(recs, -1.0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::get<0>(all[0]), "a");
  EXPECT_EQ(std::get<1>(all[0]), "b");
  EXPECT_EQ(std::get<1>(all[1]), "c");
  EXPECT_EQ(std::get<0>(all[2]), "b");
  EXPECT_EQ(cosine_pairs_by_id(recs, 1.5).size(), 0u);
  EXPECT_EQ(cosine_pairs_by_id(recs, std::nan("")).size(), 0u);
  EXPECT_EQ(cosine_pairs_by_id(recs, 0.5).size(), 1u);
  bool cut = false;
  auto capped = cosine_pairs_by_id(recs, -1.0, 2, &cut);
  EXPECT_TRUE(cut);
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(std::get<1>(capped[1]), "c");
  cut = true;
  cosine_pairs_by_id(recs, -1.0, 3, &cut);
  EXPECT_FALSE(cut);
}

TEST(ComputePairKernels, LargeInputKeepsSequentialOrder) {
  std::vector<TypedEmbeddedNode> recs;
  for (int i = 0; i < 1500; ++i) recs.push_back({std::to_string(i), {std::sin(i * 1.0), std::cos(i * 0.7), 1.0}, ""});
  auto got = cosine_pairs_by_index(recs, 0.999);
  std::vector<IndexPair> want;
  for (std::size_t i = 0; i < recs.size(); ++i)
    for (std::size_t j = i + 1; j < recs.size(); ++j) {
      double s = embedding_cosine(recs[i].embedding, recs[j].embedding);
      if (s >= 0.999) want.emplace_back(i, j, s);
    }
  EXPECT_EQ(got, want);
}

TEST(ComputeSimilarityEdges, WorkedCases) {
  GraphInput g;
  g.add_node("a", mp_map({{"embedding", arr({1, 0})}}));
  EXPECT_TRUE(similarity_edges(g, -5).edges.empty());
  g.add_node("b", mp_map({{"embedding", arr({-1, 0})}}));
  g.add_node("c", mp_map({{"embedding", arr({1, 2, 3})}}));
  g.add_node("z", mp_map({{"embedding", arr({0, 0})}}));
  EXPECT_TRUE(similarity_edges(g, 0.5).edges.empty());
  auto at_zero = similarity_edges(g, 0.0).edges;  // length mismatch and zero vectors count as 0
  EXPECT_EQ(at_zero.size(), 5u);
  auto neg = similarity_edges(g, -1.0).edges;
  EXPECT_EQ(neg.size(), 6u);
  EXPECT_EQ(neg[0], std::make_tuple(std::string("a"), std::string("b"), -1.0));
}

TEST(ComputeResolveCandidates, WorkedCases) {
  auto node = [](GraphInput& g, const std::string& id, std::initializer_list<double> e, const char* type) {
    ov::types::Object o{{"embedding", arr(e)}};
    if (type) o.emplace("node_type", Value(type));
    g.add_node(id, mp(Value(o)));
  };
  {
    GraphInput g;
    node(g, "a", {1, 0}, "T");
    node(g, "b", {1, 0}, "T");
    auto r = resolve_candidates(g, 0.9, 0.95, std::nullopt).matches;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "same_as");
    EXPECT_EQ(r[0].members, (V{"a", "b"}));
    EXPECT_EQ(r[0].canonical, "b");  // equal counters: the later one
    EXPECT_NEAR(r[0].score, 1.0, 1e-12);
  }
  {
    GraphInput g;
    node(g, "a", {1, 0}, "T");
    node(g, "b", {1, 0}, "U");
    auto r = resolve_candidates(g, 0.9, 0.95, std::nullopt).matches;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "extends");
    EXPECT_EQ(r[0].canonical, "a");
    EXPECT_EQ(r[0].members, (V{"a", "b"}));
    auto merged_none = resolve_candidates(g, 0.9, 2.0, std::nullopt).matches;
    EXPECT_EQ(merged_none.size(), 1u);
    auto only_t = resolve_candidates(g, 0.0, 0.5, std::string("T")).matches;
    EXPECT_TRUE(only_t.empty());
  }
  {
    // a-b and b-c similar enough to merge, a-c below the retain threshold.
    GraphInput g;
    const double t = 0.3;
    node(g, "a", {1, 0}, nullptr);
    node(g, "b", {std::cos(t), std::sin(t)}, nullptr);
    node(g, "c", {std::cos(2 * t), std::sin(2 * t)}, nullptr);
    auto r = resolve_candidates(g, std::cos(t) - 1e-9, std::cos(t) - 1e-9, std::nullopt).matches;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].members, (V{"a", "b", "c"}));
    EXPECT_EQ(r[0].canonical, "b");
    // a-c retained but unmerged: no extends record since the ends share a group.
    auto r2 = resolve_candidates(g, std::cos(2 * t) - 1e-9, std::cos(t) - 1e-9, std::nullopt).matches;
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].canonical, "c");  // all counters 2: the last member
  }
  {
    GraphInput g;
    node(g, "a", {1, 0}, nullptr);
    node(g, "b", {1, 0, 0}, nullptr);
    EXPECT_EQ(resolve_candidates(g, 0.0, 2.0, std::nullopt).matches.size(), 1u);
    EXPECT_TRUE(resolve_candidates(g, 0.1, 2.0, std::nullopt).matches.empty());
  }
}

}  // namespace
}  // namespace ov::compute
