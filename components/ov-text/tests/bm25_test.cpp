#include "ov/text/bm25.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace ov::text;

TEST(Bm25Tokenize, SplitsAtNonAlphanumericAndLowercasesAsciiOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"Hello, WORLD! \xC3\x9Cn\xC3\xAF" "code-42", {"hello", "world", "\xC3\x9Cn\xC3\xAF" "code", "42"}},
      {"", {}},
      {"  ,;!  ", {}},
      {"a_b", {"a", "b"}},
      {"x\xC2\xB2y", {"x\xC2\xB2y"}},          // superscript two is numeric (No)
      {"caf\xC3\xA9\xE2\x80\x94ok", {"caf\xC3\xA9", "ok"}},  // em dash separates
      {"\xFF" "abc\xC3", {"abc"}},            // malformed bytes separate
  };
  for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.want) << c.text;
}

TEST(Bm25Score, SingleDocumentMatchesFormula) {
  const float idf = std::log(4.0f / 3.0f);
  EXPECT_NEAR(bm25_score_single("fox", "The quick brown fox"), 0.2876821, 1e-6);
  EXPECT_NEAR(bm25_score_single("fox", "fox and the fox"), 0.3955629, 1e-6);
  EXPECT_NEAR(bm25_score_single("fox fox", "The quick brown fox"), bm25_score_single("fox", "The quick brown fox"), 0);
  EXPECT_NEAR(bm25_score_single("fox zebra", "The quick brown fox"), idf, 1e-6);
  EXPECT_NEAR(bm25_score_single("quick fox", "The quick brown fox"), 2 * idf, 1e-6);
  EXPECT_EQ(bm25_score_single("fox", "...!"), 0.0f);
  EXPECT_EQ(bm25_score_single("", "fox"), 0.0f);
}

// Corpus: d1 "the cat sat on the mat" (6 tokens), d2 "the dog sat" (3),
// d3 "cat and dog" (3): N = 3, avgdl = 4.
TEST(Bm25Score, CorpusStatisticsAndScoresByHand) {
  std::vector<std::string> docs = {"the cat sat on the mat", "The dog sat.", "cat and dog"};
  CorpusStats st = build_corpus_stats(docs);
  EXPECT_EQ(st.n_docs, 3u);
  EXPECT_FLOAT_EQ(st.avg_doc_len, 4.0f);
  EXPECT_EQ(st.doc_freq.at("the"), 2u);
  EXPECT_EQ(st.doc_freq.at("cat"), 2u);
  EXPECT_EQ(st.doc_freq.at("mat"), 1u);
  EXPECT_EQ(st.doc_freq.size(), 7u);

  Bm25Params p;
  // d1: norm = 1.2 * (0.25 + 0.75 * 6 / 4) = 1.65
  const double idf_df2 = std::log(1.0 + 1.5 / 2.5);  // ln 1.6
  const double idf_df1 = std::log(1.0 + 2.5 / 1.5);
  EXPECT_NEAR(bm25_score_with_stats(p, "cat mat", docs[0], st),
              idf_df2 * 2.2 / 2.65 + idf_df1 * 2.2 / 2.65, 1e-5);
  // "the" occurs twice in d1: tf saturates as 2 / (2 + 1.65).
  EXPECT_NEAR(bm25_score_with_stats(p, "THE", docs[0], st), idf_df2 * 2.2 * 2 / 3.65, 1e-5);
  // d2: norm = 1.2 * (0.25 + 0.75 * 3 / 4) = 0.975
  EXPECT_NEAR(bm25_score_with_stats(p, "dog bird", docs[1], st), idf_df2 * 2.2 / 1.975, 1e-5);
  // A rarer term outweighs a common one at equal tf and length.
  EXPECT_GT(bm25_score_with_stats(p, "and", docs[2], st), bm25_score_with_stats(p, "dog", docs[2], st));
}

TEST(Bm25Score, DegenerateStatistics) {
  Bm25Params p;
  CorpusStats empty;  // no doc_freq entries, n_docs 0: N = 1, n = 1, avgdl = dl
  EXPECT_NEAR(bm25_score_with_stats(p, "fox", "a fox", empty), std::log(4.0 / 3.0) * 2.2 / 2.2, 1e-6);
  CorpusStats skewed;
  skewed.n_docs = 2;
  skewed.avg_doc_len = 2;
  skewed.doc_freq["fox"] = 0;  // counts as 1
  EXPECT_NEAR(bm25_score_with_stats(p, "fox", "a fox", skewed), std::log(1.0 + 1.5 / 1.5) * 2.2 / 2.2, 1e-6);
}

TEST(Bm25Snippet, Windows) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    const char* query;
    const char* doc;
    std::uint64_t max_len;
    std::string want;
  } cases[] = {
      {"fox", "The quick brown fox jumps over the lazy dog", 10, ell + "<b>fox</b> jumps" + ell},
      {"KIWI", "Kiwi is tart. kiwi!", 200, "<b>Kiwi</b> is tart. <b>kiwi</b>"},
      {"xyz", ", Hello world", 200, ", Hello world"},
      {"xyz", ",.;!", 200, ""},
      {"xyz", "alpha beta gamma", 10, "alpha beta" + ell},
      {"xyz", "extraordinarily long", 3, "extraordinarily" + ell},
      {"dog", "The quick brown fox jumps over the lazy dog", 12, ell + "the lazy <b>dog</b>"},
      {"quick", "The quick brown fox", 0, ell + "<b>quick</b>" + ell},
      {"fox", "", 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bm25_highlight_snippet(c.query, c.doc, c.max_len), c.want) << c.query << " / " << c.doc;
  }
}

TEST(RankFusion, Tables) {
  auto r = reciprocal_rank_fusion({{"a", "b"}, {"b", "c"}}, 60.0f);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, "b");
  EXPECT_FLOAT_EQ(r[0].second, 1.0f / 61.0f + 1.0f / 60.0f);
  EXPECT_EQ(r[1].first, "a");
  EXPECT_FLOAT_EQ(r[1].second, 1.0f / 60.0f);
  EXPECT_EQ(r[2].first, "c");
  EXPECT_FLOAT_EQ(r[2].second, 1.0f / 61.0f);

  auto tie = reciprocal_rank_fusion({{"y"}, {"x"}}, 60.0f);
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].first, "x");
  EXPECT_EQ(tie[1].first, "y");

  auto dup = reciprocal_rank_fusion({{"a", "a"}}, 1.0f);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_FLOAT_EQ(dup[0].second, 1.0f + 0.5f);

  EXPECT_TRUE(reciprocal_rank_fusion({}, 60.0f).empty());
  EXPECT_TRUE(reciprocal_rank_fusion({{}, {}}, 60.0f).empty());
}
