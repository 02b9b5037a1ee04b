#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <unistd.h>

#include "helpers.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace {
using namespace ovt;
using namespace ov::core::registry;

std::vector<float> rand_vec(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (auto& x : v) x = d(rng);
  return v;
}

SemanticStore random_store(std::size_t n, std::size_t dim, unsigned seed = 1) {
  std::mt19937 rng(seed);
  SemanticStore s;
  for (std::size_t i = 0; i < n; ++i) semantic_store_insert_row(s, "n" + std::to_string(i), rand_vec(rng, dim));
  return s;
}

using ov::util::testing::TempDir;

TEST(RegistrySemantic, StoreRowsAndDimensionRefusal) {
  SemanticStore s;
  ASSERT_TRUE(add_embedding(s, "e", {}));
  EXPECT_EQ(s.dim, 0u);
  EXPECT_EQ(s.count(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_embedding(s, "n" + std::to_string(i), {float(i + 1), 0, 0}));
  // Another length is refused; nothing is lost.
  auto st = add_embedding(s, "x", {1, 2});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("dimension 2"), std::string::npos);
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(s.dim, 3u);
  // Replace in place.
  ASSERT_TRUE(add_embedding(s, "n1", {0, 5, 0}));
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(semantic_store_get(s, "n1"), (std::vector<float>{0, 5, 0}));
  EXPECT_FLOAT_EQ(s.norms[1], 5.0f);
  // Swap removal keeps every remaining row with its own id.
  EXPECT_FALSE(remove_embedding(s, "zz"));
  EXPECT_TRUE(remove_embedding(s, "n0"));
  EXPECT_EQ(s.ids[0], "n2");
  EXPECT_EQ(semantic_store_get(s, "n2"), (std::vector<float>{3, 0, 0}));
  EXPECT_EQ(semantic_store_get(s, "n1"), (std::vector<float>{0, 5, 0}));

  auto q = semantic_search(s, {1, 2}, 3);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message.find("query has dimension 2"), std::string::npos);
  EXPECT_FALSE(exact_search_among(s, {1}, 1, {"n1"}));
}

TEST(RegistrySemantic, ExactSearchScoresAndLimits) {
  SemanticStore s;
  ASSERT_TRUE(add_embedding(s, "x", {1, 0}));
  ASSERT_TRUE(add_embedding(s, "negx", {-1, 0}));
  ASSERT_TRUE(add_embedding(s, "y", {0, 2}));
  ASSERT_TRUE(add_embedding(s, "zero", {0, 0}));
  auto r = *exact_search(s, {3, 0}, 10);
  ASSERT_EQ(r.size(), 3u);  // the all-zero row is never returned
  EXPECT_EQ(r[0].first, "x");
  EXPECT_NEAR(r[0].second, 1.0f, 1e-6);
  EXPECT_EQ(r[2].first, "negx");
  EXPECT_NEAR(r[2].second, -1.0f, 1e-6);
  EXPECT_EQ(exact_search(s, {1, 0}, 1)->size(), 1u);
  EXPECT_TRUE(exact_search(s, {1, 0}, 0)->empty());
  EXPECT_TRUE(exact_search(s, {0, 0}, 3)->empty());
  EXPECT_TRUE(exact_search(SemanticStore{}, {1, 0}, 3)->empty());
  EXPECT_TRUE(exact_search_among(s, {1, 0}, 3, {})->empty());
  auto among = *exact_search_among(s, {1, 0}, 3, {"y", "ghost"});
  ASSERT_EQ(among.size(), 1u);
  EXPECT_EQ(among[0].first, "y");
  EXPECT_EQ(normalize_embedding({3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(normalize_embedding({0, 0}), (std::vector<float>{0, 0}));

  // A larger store agrees with a plain sequential ranking.
  auto big = random_store(3000, 16);
  std::mt19937 rng(9);
  auto q = rand_vec(rng, 16);
  auto got = *exact_search(big, q, 20);
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].second, got[i].second);
  float best = -2;
  for (std::size_t i = 0; i < big.count(); ++i) {
    float dot = 0, qn = 0;
    for (std::size_t d = 0; d < 16; ++d) {
      dot += big.data[i * 16 + d] * q[d];
      qn += q[d] * q[d];
    }
    best = std::max(best, dot / std::sqrt(qn) / big.norms[i]);
  }
  EXPECT_NEAR(got[0].second, best, 1e-5);
}

TEST(RegistrySemantic, BuildParameters) {
  EXPECT_EQ(ann_nlist_for(4096), 64u);
  EXPECT_EQ(ann_nlist_for(100), 16u);
  EXPECT_EQ(ann_nlist_for(5000000000ull), 65536u);
  EXPECT_EQ(ann_m_for(384), 96u);
  EXPECT_EQ(ann_m_for(18), 3u);
  EXPECT_EQ(ann_m_for(7), 7u);
  EXPECT_FALSE(ann_build({}, {}, 4));
  EXPECT_FALSE(ann_build({"a"}, {1, 2}, 4));
}

TEST(RegistrySemantic, IndexMaintenanceAndSearchPath) {
  auto s = random_store(4095, 8);
  ann_index_build(s, "t");
  EXPECT_TRUE(is_ann_ready(s));
  std::mt19937 rng(3);
  // 4,095 rows: exact scan, whatever the index says.
  auto q = rand_vec(rng, 8);
  EXPECT_EQ(*semantic_search(s, q, 5), *exact_search(s, q, 5));
  ASSERT_TRUE(add_embedding(s, "extra", rand_vec(rng, 8)));
  EXPECT_EQ(s.count(), 4096u);
  EXPECT_TRUE(is_ann_ready(s));  // kept current incrementally
  auto self = *semantic_store_get(s, "extra");
  auto hits = *semantic_search(s, self, 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].first, "extra");

  // Replacing a node tombstones its old entry; a search never sees it twice.
  ASSERT_TRUE(add_embedding(s, "extra", rand_vec(rng, 8)));
  auto again = *semantic_search(s, *semantic_store_get(s, "extra"), 10);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](auto& h) { return h.first == "extra"; }), 1);

  // Removals keep the dead share below 0.3 by compacting, and every live
  // node still resolves to its own entry.
  for (int i = 0; i < 1300; ++i) ASSERT_TRUE(remove_embedding(s, "n" + std::to_string(i)));
  const auto& st = *s.ann.state;
  ASSERT_TRUE(st.ann);
  EXPECT_LT(float(ann_tombstones(*st.ann)) / float(st.ann->index.size()), 0.3f);
  EXPECT_EQ(st.ann->index.size() - ann_tombstones(*st.ann), s.count());
  EXPECT_EQ(st.ann->entry_of.size(), s.count());
  for (const auto& id : s.ids) EXPECT_EQ(st.ann->ids[st.ann->entry_of.at(id)], id);
  EXPECT_EQ(indexed_count(s), s.count());
  EXPECT_TRUE(ann_search(*st.ann, {1, 2}, 3).empty());  // wrong length through the index
  // A copy has no index.
  SemanticStore c = copy_semantic_store(s);
  EXPECT_FALSE(is_ann_ready(c));
  EXPECT_EQ(c.count(), s.count());
}

TEST(RegistrySemantic, CompactionThresholdCounts) {
  auto s = random_store(20, 4);
  ann_index_build(s, "t");
  std::mt19937 rng(5);
  bool compacted = false;
  for (int i = 0; i < 15; ++i) {
    const auto& a = *s.ann.state->ann;
    std::uint64_t t = ann_tombstones(a), p = a.index.size();
    ASSERT_TRUE(add_embedding(s, "n" + std::to_string(i), rand_vec(rng, 4)));
    const auto& b = *s.ann.state->ann;
    if (float(t + 1) / float(p + 1) >= 0.3f) {
      compacted = true;
      EXPECT_EQ(ann_tombstones(b), 0u);
      EXPECT_EQ(b.index.size(), 20u);
      for (std::size_t j = 0; j < b.index.ids.size(); ++j) EXPECT_EQ(b.index.ids[j], j);
    } else {
      EXPECT_EQ(ann_tombstones(b), t + 1);
      EXPECT_EQ(b.index.size(), p + 1);
    }
  }
  EXPECT_TRUE(compacted);
}

TEST(RegistrySemantic, SaveLoadAndIdsFile) {
  TempDir dir("save");
  SemanticStore empty;
  auto st = save_index(empty, dir.path / "e");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no ANN index to persist (store empty or below build threshold)");

  auto s = random_store(300, 8);
  ASSERT_TRUE(save_index(s, dir.path / "idx"));
  SemanticStore t = random_store(300, 8);
  ASSERT_TRUE(load_ann_index(t, dir.path / "idx"));
  EXPECT_TRUE(is_ann_ready(t));
  auto la = *t.ann.state->ann;
  EXPECT_EQ(la.ids, s.ids);
  EXPECT_EQ(ann_search(la, *semantic_store_get(s, "n7"), 1)[0].first, "n7");

  // The ids file layout.
  AnnIndex tiny = *ann_build({"a", "bb", ""}, std::vector<float>(12, 1.0f), 4);
  ASSERT_TRUE(ann_save(tiny, dir.path / "tiny"));
  EXPECT_EQ(std::filesystem::file_size(dir.path / "tiny" / "ids.bin"), 23u);
  auto loaded = ann_load(dir.path / "tiny");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entry_of.size(), 2u);

  {
    std::ofstream f(dir.path / "tiny" / "ids.bin", std::ios::binary | std::ios::trunc);
    f.write("\x03\0\0\0\0\0\0", 7);
  }
  auto bad = ann_load(dir.path / "tiny");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "corrupt ids.bin");
  SemanticStore keep = random_store(10, 4);
  EXPECT_FALSE(load_ann_index(keep, dir.path / "tiny"));
  EXPECT_FALSE(is_ann_ready(keep));
}

TEST(RegistrySemantic, WarmUpReusesOnlyMatchingIndexes) {
  TempDir dir("warm");
  EXPECT_NE(ann_index_dir_name("team:a"), ann_index_dir_name("team_a"));
  EXPECT_EQ(sanitize_file_component("a:b/\xc3\xa9-_."), "a_b___-_.");
  EXPECT_TRUE(ann_index_dir_name("team:a").starts_with("team_a-"));

  auto g = DoxalGraph::create();
  g->embeddings_for_write().value = random_store(4096, 8);
  auto small = DoxalGraph::create();
  small->embeddings_for_write().value = random_store(10, 8);
  std::vector<std::pair<std::string, std::shared_ptr<DoxalGraph>>> graphs{{"team:a", g}, {"small", small}};
  EXPECT_EQ(warm_semantic_indexes(graphs, dir.path), 1u);
  EXPECT_FALSE(is_ann_ready(small->embeddings().value));
  auto d = dir.path / ann_index_dir_name("team:a");
  ASSERT_TRUE(std::filesystem::exists(d / "ids.bin"));

  // Same vectors: reopened. Different vectors of the same count: rebuilt.
  auto g2 = DoxalGraph::create();
  g2->embeddings_for_write().value = random_store(4096, 8);
  EXPECT_EQ(warm_semantic_indexes({{"team:a", g2}}, dir.path), 1u);
  EXPECT_TRUE(is_ann_ready(g2->embeddings().value));
  auto g3 = DoxalGraph::create();
  g3->embeddings_for_write().value = random_store(4096, 8, 77);
  EXPECT_EQ(warm_semantic_indexes({{"team:a", g3}}, dir.path), 1u);
  auto probe = *semantic_store_get(g3->embeddings().value, "n5");
  auto hits = *semantic_search(g3->embeddings().value, probe, 1);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].first, "n5");
}

// The stored form of a graph's embeddings, as the store has always written
// it: {"dim", "ids", "data"}, every value a 32-bit float with its bits kept.
TEST(RegistrySemantic, PersistedFormGoldenBytes) {
  auto store = [](std::uint64_t dim, std::vector<std::string> ids, std::vector<float> data) {
    SemanticStore s;
    s.dim = dim;
    s.ids = std::move(ids);
    s.data = std::move(data);
    return s;
  };
  std::vector<float> sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[i] = float(i) * 0.25f;
  auto times = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Golden {
    SemanticStore s;
    std::string hex;
  } const golden[] = {
      {store(0, {}, {}), "83a364696d00a369647390a46461746190"},
      {store(2, {"doc"}, {1.0f, 0.5f}), "83a364696d02a369647391a3646f63a46461746192ca3f800000ca3f000000"},
      {store(16, {"v"}, sixteen),
       "83a364696d10a369647391a176a464617461dc0010ca00000000ca3e800000ca3f000000ca3f400000ca3f800000ca3fa00000"
       "ca3fc00000ca3fe00000ca40000000ca40100000ca40200000ca40300000ca40400000ca40500000ca40600000ca40700000"},
      {store(200, {std::string(40, 'n')}, std::vector<float>(200, -1.5f)),
       "83a364696dccc8a369647391d928" + times("6e", 40) + "a464617461dc00c8" + times("cabfc00000", 200)},
      {store(2, {"a", "b"}, {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -0.0f, 3.4e38f}),
       "83a364696d02a369647392a161a162a46461746194ca7fc00000ca7f800000ca80000000ca7f7fc99e"},
  };
  for (const auto& g : golden) {
    EXPECT_EQ(hex(encode_semantic_store(g.s)), g.hex);
    auto back = decode_semantic_store(view_of(unhex(g.hex)));
    if (&g == &golden[4]) {  // a stored store never holds a value it could not search
      EXPECT_FALSE(back);
      continue;
    }
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->dim, g.s.dim);
    EXPECT_EQ(back->ids, g.s.ids);
    EXPECT_EQ(back->data, g.s.data);
  }
}

TEST(RegistrySemantic, PersistedFormCases) {
  SemanticStore s;
  semantic_store_insert_row(s, "a", {1, 2, 3});
  semantic_store_insert_row(s, "b", {4, 5, 6});
  Bytes b = encode_semantic_store(s);
  EXPECT_EQ(b[0], 0x83);
  EXPECT_EQ(b[1], 0xa3);  // "dim" first
  auto back = decode_semantic_store(view_of(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dim, 3u);
  EXPECT_EQ(back->ids, s.ids);
  EXPECT_EQ(back->data, s.data);

  auto enc_map = [](auto&& fill, std::size_t n) {
    ov::codec::Writer w;
    w.write_map_header(n);
    fill(w);
    return w.take();
  };
  auto floats = [](ov::codec::Writer& w, std::vector<float> v) {
    w.write_array_header(v.size());
    for (float f : v) w.write_f32(f);
  };
  // No dim: derived from the lengths.
  auto noDim = enc_map([&](auto& w) {
    w.write_str("ids");
    w.write_array_header(4);
    for (const char* id : {"a", "b", "c", "d"}) w.write_str(id);
    w.write_str("data");
    floats(w, std::vector<float>(8, 1.0f));
    w.write_str("other");
    w.write_uint(5);
  }, 3);
  EXPECT_EQ(decode_semantic_store(view_of(noDim))->dim, 2u);
  // Only "embeddings": built row by row.
  auto emb = enc_map([&](auto& w) {
    w.write_str("embeddings");
    w.write_map_header(1);
    w.write_str("z");
    floats(w, {1, 1});
  }, 1);
  EXPECT_EQ(decode_semantic_store(view_of(emb))->count(), 1u);
  // "ids" alone: empty store.
  auto idsOnly = enc_map([&](auto& w) {
    w.write_str("ids");
    w.write_array_header(1);
    w.write_str("a");
  }, 1);
  EXPECT_EQ(decode_semantic_store(view_of(idsOnly))->count(), 0u);
  // Duplicate key, too long array, truncated input.
  auto dup = enc_map([&](auto& w) {
    for (int i = 0; i < 2; ++i) {
      w.write_str("ids");
      w.write_array_header(0);
    }
  }, 2);
  EXPECT_EQ(decode_semantic_store(view_of(dup)).error().message, "duplicate field `ids`");
  ov::codec::Writer w;
  w.write_array_header(5);
  for (int i = 0; i < 5; ++i) w.write_nil();
  EXPECT_FALSE(decode_semantic_store(view_of(w.bytes())));
  Bytes cut(b.begin(), b.begin() + 10);
  EXPECT_FALSE(decode_semantic_store(view_of(cut)));
}

}  // namespace
