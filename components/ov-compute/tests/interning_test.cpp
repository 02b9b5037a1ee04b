#include "ov/compute/interning.hpp"

#include <gtest/gtest.h>

#include "ov/compute/tokens.hpp"

namespace ov::compute {
namespace {

using Lists = std::vector<std::vector<std::string>>;
using Ids = std::vector<std::vector<std::uint32_t>>;

TEST(InternItems, IdsFollowFirstAppearance) {
  struct Case {
    const char* name;
    Lists in;
    Ids lists;
    std::vector<std::string> vocabulary;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, {}, {}},
      {"shared item across lists", {{"a", "b"}, {"b", "c"}}, {{0, 1}, {1, 2}}, {"a", "b", "c"}},
      {"repeats stay", {{"a", "b", "a"}}, {{0, 1, 0}}, {"a", "b"}},
      {"empty strings are items", {{"", "", ""}}, {{0, 0, 0}}, {""}},
      {"case matters", {{"A", "a"}}, {{0, 1}}, {"A", "a"}},
      {"empty list keeps its place", {{"x"}, {}, {"y", "x"}}, {{0}, {}, {1, 0}}, {"x", "y"}},
      {"first non-empty list gets id 0", {{}, {"q"}}, {{}, {0}}, {"q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = intern_items(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->lists, c.lists);
    EXPECT_EQ(r->vocabulary, c.vocabulary);
  }
}

TEST(Tokenize, AlphanumericRunsOfLowerCasedText) {
  struct Case {
    const char* in;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"WORLD-42 ÉTÉ", {"world", "42", "été"}},
      {"", {}},
      {"--a--", {"a"}},
      {"  ", {}},
      {"ΟΔΟΣ", {"οδος"}},         // word-final capital sigma lower-cases to final sigma
      {"x½y Ⅻ", {"x½y", "ⅻ"}},   // No and Nl are numeric
      {"a\xff" "b", {"a", "b"}},  // a malformed byte separates
      {"tab\tand\nnewline", {"tab", "and", "newline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tokenize_text(c.in), c.tokens);
  }
}

TEST(Tokenize, IteratorEndsOnceAndStaysEnded) {
  AlphanumericTokens it("ab, cd");
  EXPECT_EQ(next_alphanumeric_token(it), "ab");
  EXPECT_EQ(next_alphanumeric_token(it), "cd");
  EXPECT_EQ(next_alphanumeric_token(it), std::nullopt);
  EXPECT_EQ(next_alphanumeric_token(it), std::nullopt);
}

}  // namespace
}  // namespace ov::compute
