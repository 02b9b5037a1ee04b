#include "ov/text/index.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::text;
namespace fs = std::filesystem;

namespace {

TextIndex memory_index() {
  auto raw = create_in_memory_text_index(build_text_index_schema());
  EXPECT_TRUE(raw.ok());
  auto idx = open_text_index(std::move(raw).value());
  EXPECT_TRUE(idx.ok()) << (idx.ok() ? "" : idx.message());
  return std::move(idx).value();
}

std::vector<std::string> ids(const std::vector<std::pair<std::string, float>>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.first);
  return out;
}

using ov::util::testing::TempDir;

}  // namespace

TEST(TextIndexSchema, TwoFieldsInOrder) {
  auto s = build_text_index_schema();
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].name, "node_id");
  EXPECT_EQ(s.fields[0].tokenizer, "raw");
  EXPECT_TRUE(s.fields[0].stored);
  EXPECT_EQ(s.fields[1].name, "text");
  EXPECT_EQ(s.fields[1].tokenizer, "en_stem");
  EXPECT_TRUE(s.fields[1].positions);
  EXPECT_FALSE(s.fields[1].stored);
  EXPECT_EQ(s.node_id_field, 0u);
  EXPECT_EQ(s.text_field, 1u);
}

TEST(TextIndexAnalyser, SplitsLowercasesAndStems) {
  EXPECT_EQ(en_stem_terms("Running SHOES, he runs!"), (std::vector<std::string>{"run", "shoe", "he", "run"}));
  EXPECT_EQ(en_stem_terms("foo_bar don't"), (std::vector<std::string>{"foo", "bar", "don", "t"}));
  // Full Unicode lowercasing, not ASCII only.
  EXPECT_EQ(en_stem_terms("\xC3\x9C" "BER"), (std::vector<std::string>{"\xC3\xBC" "ber"}));
}

TEST(TextIndex, UpsertCommitAndVisibility) {
  auto idx = memory_index();
  EXPECT_TRUE(search_text_index(idx, "apple", 10).empty());  // fresh index

  add_text_document(idx, "alpha", "red apple");
  EXPECT_TRUE(search_text_index(idx, "apple", 10).empty());  // not before the commit
  ASSERT_TRUE(commit_text_index(idx).ok());
  EXPECT_EQ(ids(search_text_index(idx, "apple", 10)), std::vector<std::string>{"alpha"});

  add_text_document(idx, "alpha", "green pear");
  ASSERT_TRUE(commit_text_index(idx).ok());
  EXPECT_TRUE(search_text_index(idx, "apple", 10).empty());
  auto pear = search_text_index(idx, "pear", 10);
  ASSERT_EQ(pear.size(), 1u);
  EXPECT_EQ(pear[0].first, "alpha");
  EXPECT_GT(pear[0].second, 0.0f);

  delete_text_documents(idx, "alpha");
  EXPECT_EQ(search_text_index(idx, "pear", 10).size(), 1u);
  ASSERT_TRUE(commit_text_index(idx).ok());
  EXPECT_TRUE(search_text_index(idx, "pear", 10).empty());
}

TEST(TextIndex, RepeatedUpsertsOfOneIdKeepTheLastInAddOrder) {
  auto idx = memory_index();
  for (int i = 0; i < 2000; ++i) {
    add_text_document(idx, "x", "word" + std::to_string(i));
    if (i % 3 == 0) add_text_document(idx, "other" + std::to_string(i), "filler");
  }
  delete_text_documents(idx, "other0");
  ASSERT_TRUE(commit_text_index(idx).ok());
  EXPECT_EQ(ids(search_text_index(idx, "word1999", 10)), std::vector<std::string>{"x"});
  EXPECT_TRUE(search_text_index(idx, "word1998", 10).empty());
  EXPECT_TRUE(search_text_index(idx, "word0", 10).empty());
  EXPECT_EQ(search_text_index(idx, "filler", 10000).size(), 666u);
}

TEST(TextIndex, QueriesAndRanking) {
  auto idx = memory_index();
  add_text_document(idx, "d1", "he runs");
  add_text_document(idx, "d2", "red apple and green apple");
  add_text_document(idx, "d3", "apple red");
  add_text_document(idx, "d4", std::string(100, 'q') + " tail");
  add_text_document(idx, "d5", "prefix " + std::string(300, 'z'));
  add_text_document(idx, "d6", "\xC3\x9C" "BERSICHT foo_bar don't");
  ASSERT_TRUE(commit_text_index(idx).ok());

  struct Case {
    std::string query;
    std::uint64_t limit;
    std::set<std::string> want;
  } cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"apple", 0, {}},
      {"running shoes", 10, {"d1"}},   // stemming and OR of terms
      {"foo AND", 10, {}},             // rejected syntax
      {"NOT", 10, {}},
      {"\"red apple\"", 10, {"d2"}},   // phrase needs positions
      {"apple", 10, {"d2", "d3"}},
      {"apple", 1, {"d2"}},            // two matches outrank one
      {std::string(100, 'Q'), 10, {"d4"}},
      {std::string(300, 'z'), 10, {"d5"}},
      {"\xC3\xBC" "bersicht", 10, {"d6"}},
      {"foo_bar", 10, {"d6"}},
      {"don't", 10, {"d6"}},
      {"apple -red", 10, {}},           // parser's exclusion removes both
      {"+runs", 10, {"d1"}},
      {"zebra", 10, {}},
  };
  for (const auto& c : cases) {
    auto hits = search_text_index(idx, c.query, c.limit);
    auto got = ids(hits);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want) << c.query;
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].second, hits[i].second);
  }
}

TEST(TextIndex, DirectoryIndexPersistsOnlyCommits) {
  TempDir dir;
  {
    auto idx = open_text_index_in_dir(dir.path.string());
    ASSERT_TRUE(idx.ok()) << idx.message();
    add_text_document(*idx, "a", "durable words");
    ASSERT_TRUE(commit_text_index(*idx).ok());
    add_text_document(*idx, "b", "lost words");
    // A second opener fails at the writer lock.
    auto again = open_text_index_in_dir(dir.path.string());
    EXPECT_FALSE(again.ok());
  }
  auto idx = open_text_index_in_dir(dir.path.string());
  ASSERT_TRUE(idx.ok()) << idx.message();
  EXPECT_EQ(ids(search_text_index(*idx, "words", 10)), std::vector<std::string>{"a"});
}

TEST(TextIndex, DirectoryErrors) {
  TempDir dir;
  EXPECT_FALSE(open_text_index_in_dir((dir.path / "missing").string()).ok());
  {
    std::FILE* f = std::fopen((dir.path / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_FALSE(open_text_index_in_dir((dir.path / "file").string()).ok());

  // An index written with another schema is refused and left alone.
  fs::create_directories(dir.path / "other");
  {
    Xapian::WritableDatabase w((dir.path / "other").string(), Xapian::DB_CREATE_OR_OPEN);
    Xapian::Document d;
    d.add_term("x");
    w.add_document(d);
    w.commit();
  }
  auto r = open_text_index_in_dir((dir.path / "other").string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("schema mismatch"), std::string::npos);
  EXPECT_EQ(Xapian::Database((dir.path / "other").string()).get_doccount(), 1u);
}

TEST(TextIndex, ConcurrentAddsFromManyThreads) {
  auto idx = memory_index();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&idx, t] {
      for (int i = 0; i < 500; ++i) add_text_document(idx, std::to_string(t) + ":" + std::to_string(i), "common");
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(commit_text_index(idx).ok());
  EXPECT_EQ(search_text_index(idx, "common", 100000).size(), 2000u);
}

TEST(TextIndexDirName, DistinctNamesNeverShareADirectory) {
  std::vector<std::string> names = {"a-b", "a.b", "a_b", "a b", "A-b", "a-B", "ab", "a_2db", "",
                                    std::string(300, 'g'), std::string(300, 'g') + "h",
                                    std::string(59, 'g') + "-", std::string("a\0b", 3)};
  std::set<std::string> seen;
  for (const auto& n : names) {
    auto d = text_index_dir_name(n);
    EXPECT_TRUE(seen.insert(d).second) << "collision for " << n;
    EXPECT_LE(d.size(), 200u);
    for (char c : d) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      EXPECT_TRUE(ok) << d;
    }
  }
  EXPECT_EQ(text_index_dir_name("graph1"), "graph1");
  EXPECT_EQ(text_index_dir_name("a-b"), "a_2db");
  EXPECT_EQ(text_index_dir_name("a_2db"), "a_5f2db");
}
