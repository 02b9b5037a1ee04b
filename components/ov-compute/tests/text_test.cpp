#include "ov/compute/mining/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ov/compute/interning.hpp"
#include "ov/compute/mining/rng.hpp"

namespace ov::compute {
namespace {

using Docs = std::vector<std::vector<std::string>>;

const Docs kCorpus = {{"apple", "banana", "apple", "cherry"},
                      {"banana", "durian", "banana"},
                      {"cherry", "apple", "eggplant", "fig", "fig"},
                      {},
                      {"durian", "eggplant", "banana", "apple"}};

// FNV-1a over the bytes of every number, so bit-level drift shows.
std::uint64_t fingerprint(const TextMiningResult& r) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&](const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001b3ULL;
  };
  for (const auto* rows : {&r.doc_terms, &r.topics})
    for (const auto& row : *rows)
      for (const auto& tw : row) {
        mix(tw.term.data(), tw.term.size());
        mix(&tw.weight, sizeof tw.weight);
      }
  for (const auto& row : r.doc_topics)
    for (double x : row) mix(&x, sizeof x);
  return h;
}

TEST(MiningRng, DrawsOfTheSeededGenerator) {
  MiningRng a(0);
  SplitMix64 raw(0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(a.draw(), raw.next());
  MiningRng b(7);
  const double u = b.uniform();
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
  MiningRng c(7);
  EXPECT_EQ(static_cast<double>(c.draw() >> 11) * std::ldexp(1.0, -53), u);
}

TEST(TextTopics, EmptyCorpusGivesEmptyLists) {
  for (const TextModelSpec& spec : {TextModelSpec{TfidfSpec{}}, TextModelSpec{LdaSpec{}}, TextModelSpec{NmfSpec{}}}) {
    auto r = mine_text_topics({}, spec, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->doc_terms.empty());
    EXPECT_TRUE(r->topics.empty());
    EXPECT_TRUE(r->doc_topics.empty());
  }
}

TEST(TextTopics, TfidfWeights) {
  auto r = mine_text_topics({{"a", "b", "a"}, {"a", "c"}}, TfidfSpec{}, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->topics.empty());
  EXPECT_TRUE(r->doc_topics.empty());
  ASSERT_EQ(r->doc_terms.size(), 2u);
  // "a" is in both documents: idf = ln(2/3) + 1, just below 1.
  const double idf_a = std::log(2.0 / 3.0) + 1.0, idf_rare = std::log(2.0 / 2.0) + 1.0;
  EXPECT_EQ(r->doc_terms[0], (std::vector<TermWeight>{{"a", 2.0 / 3.0 * idf_a}, {"b", 1.0 / 3.0 * idf_rare}}));
  EXPECT_EQ(r->doc_terms[1], (std::vector<TermWeight>{{"c", 0.5 * idf_rare}, {"a", 0.5 * idf_a}}));

  // top_n 0 keeps one term; equal weights come out in first-appearance order.
  auto one = mine_text_topics({{"y", "x"}, {}}, TfidfSpec{}, 0);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->doc_terms.size(), 2u);
  EXPECT_EQ(one->doc_terms[0].size(), 1u);
  EXPECT_EQ(one->doc_terms[0][0].term, "y");
  EXPECT_TRUE(one->doc_terms[1].empty());
}

TEST(TextTopics, LdaWithOneTopicRanksByCount) {
  auto r = mine_text_topics(kCorpus, LdaSpec{1, 0.1, 0.01, 5, 3}, 100);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->doc_terms.empty());
  ASSERT_EQ(r->topics.size(), 1u);
  // Counts: apple 4, banana 4, cherry 2, durian 2, eggplant 2, fig 2 (16 tokens, V = 6).
  const auto& t = r->topics[0];
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].term, "apple");
  EXPECT_EQ(t[1].term, "banana");
  EXPECT_EQ(t[2].term, "cherry");
  EXPECT_EQ(t[5].term, "fig");
  EXPECT_DOUBLE_EQ(t[0].weight, (4 + 0.01) / (16 + 6 * 0.01));
  ASSERT_EQ(r->doc_topics.size(), 5u);
  for (const auto& row : r->doc_topics) EXPECT_DOUBLE_EQ(row[0], 1.0);  // (L + alpha) / (L + alpha)
}

TEST(TextTopics, TopicModelsAreSeededAndReproducible) {
  struct Case {
    const char* name;
    TextModelSpec spec, other_seed;
  };
  const std::vector<Case> cases = {
      {"lda", LdaSpec{3, 0.1, 0.01, 20, 42}, LdaSpec{3, 0.1, 0.01, 20, 43}},
      {"nmf", NmfSpec{2, 30, 42}, NmfSpec{2, 30, 43}},
      {"lda without sweeps", LdaSpec{3, 0.1, 0.01, 0, 42}, LdaSpec{3, 0.1, 0.01, 0, 43}},
      {"nmf without passes", NmfSpec{2, 0, 42}, NmfSpec{2, 0, 43}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = mine_text_topics(kCorpus, c.spec, 3);
    auto b = mine_text_topics(kCorpus, c.spec, 3);
    auto other = mine_text_topics(kCorpus, c.other_seed, 3);
    ASSERT_TRUE(a.ok() && b.ok() && other.ok());
    EXPECT_EQ(fingerprint(*a), fingerprint(*b));
    EXPECT_NE(fingerprint(*a), fingerprint(*other));
    ASSERT_EQ(a->doc_topics.size(), kCorpus.size());
    for (std::size_t d = 0; d < kCorpus.size(); ++d) {
      double sum = 0;
      for (double x : a->doc_topics[d]) sum += x;
      // NMF drives the row of an empty document to zeros.
      const bool zero_row = std::holds_alternative<NmfSpec>(c.spec) && kCorpus[d].empty() &&
                            std::get<NmfSpec>(c.spec).iterations > 0;
      EXPECT_NEAR(sum, zero_row ? 0.0 : 1.0, 1e-9) << d;
    }
    for (const auto& topic : a->topics) EXPECT_EQ(topic.size(), 3u);
  }
}

// Pins the draws: a change of draw order or summation shows up here, as it
// would in a replayed write-back.
TEST(TextTopics, SeededResultsStayBitIdentical) {
  auto lda = mine_text_topics(kCorpus, LdaSpec{3, 0.1, 0.01, 20, 42}, 3);
  auto nmf = mine_text_topics(kCorpus, NmfSpec{2, 30, 42}, 3);
  ASSERT_TRUE(lda.ok() && nmf.ok());
  EXPECT_EQ(fingerprint(*lda), 18033847937754254480u) << std::hex << fingerprint(*lda);
  EXPECT_EQ(fingerprint(*nmf), 5086193309151945883u) << std::hex << fingerprint(*nmf);
}

TEST(TextTopics, EmptyDocumentsAndOversizedModels) {
  auto r = mine_text_topics({{}, {"a"}}, LdaSpec{4, 0.5, 0.01, 3, 1}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->doc_topics[0], std::vector<double>(4, 0.5 / (4 * 0.5)));
  auto nmf = mine_text_topics({{}, {"a"}}, NmfSpec{2, 3, 1}, 1);
  ASSERT_TRUE(nmf.ok());
  EXPECT_EQ(nmf->doc_topics[0], std::vector<double>(2, 0.0));  // an empty row of X drives W to 0

  auto big = mine_text_topics({{"a"}}, LdaSpec{kMaxTextModelCells + 1, 0.1, 0.01, 1, 1}, 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "mining: lda needs a 50000001 x 1 matrix; at most 50000000 cells are allowed");
}

}  // namespace
}  // namespace ov::compute
