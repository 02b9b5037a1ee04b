#include <gtest/gtest.h>

#include "ov/tsdb/promql.hpp"

using namespace ov::tsdb;

namespace {
bool full(const std::string& pattern, const std::string& text) {
  auto re = compile_label_regex(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.message());
  auto m = regex_full_match(*re, text);
  EXPECT_TRUE(m.ok()) << pattern;
  return m.ok() && *m;
}
}  // namespace

TEST(LabelRegex, MatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"foo", "foobar", false},
      {"foo.*", "foobar", true},
      {"a|b", "a", true},
      {"a|b", "b", true},
      {"a|b", "ab", false},
      {"(a|b)+", "abba", true},
      {"", "", true},
      {"", "x", false},
      {"[^]", "q", true},
      {"[^]", "", false},
      {"[]", "a", false},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\\d.]", "7", true},
      {"[\\d.]", ".", true},
      {"[\\w]", "w", true},
      {"[\\w]", "a", false},
      {"[z-a]", "m", false},
      {"*a", "*a", true},
      {"a{2}", "a{2}", true},
      {"a{2}", "aa", false},
      {"^a$", "^a$", true},
      {"^a$", "a", false},
      {"a**", "aaa*", true},
      {"a*?", "aa?", true},
      {"a*?", "aa", false},
      {"\\d+\\s\\w+", "42 ab_9", true},
      {"\\D\\S\\W", "x.-", true},
      {"\\D", "5", false},
      {"a\\.b", "a.b", true},
      {"a\\.b", "axb", false},
      {"(?:a)", "?:a", true},
      {".", "\n", true},
      {"é.", "éü", true},  // characters, not bytes
      {"..", "é", false},
      {"(a*)*", "aaa", true},
      {"(a|)+b", "aab", true},
      {"a?a?aa", "aa", true},
  };
  for (const auto& c : cases) EXPECT_EQ(full(c.pattern, c.text), c.want) << c.pattern << " on " << c.text;
}

TEST(LabelRegex, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"a)", "invalid regex 'a)': unexpected char at 1"},
      {"é)", "invalid regex 'é)': unexpected char at 1"},
      {"(a", "unbalanced '(' in regex"},
      {"a\\", "dangling escape in regex"},
      {"[a", "unterminated character class"},
      {"[a-", "unterminated class range"},
      {"[a\\", "dangling escape in class"},
  };
  for (const auto& c : cases) {
    auto r = compile_label_regex(c.pattern);
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_EQ(r.message(), c.want) << c.pattern;
  }
  std::string deep(1000, '(');
  deep += std::string(1000, ')');
  auto r = compile_label_regex(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "regex nesting too deep");
}

TEST(LabelRegex, PathologicalPatternsEndWithinTheBound) {
  // Nested repetitions backtrack exponentially; the work bound stops them.
  struct Case {
    std::string pattern, text;
  };
  const Case cases[] = {
      {"(a*)*b", std::string(40, 'a')},
      {"(a|a)*b", std::string(40, 'a')},
      {"(a+)+$", std::string(40, 'a') + "!"},
      {"(.*)*(.*)*(.*)*x", std::string(60, 'y')},
  };
  for (const auto& c : cases) {
    auto re = compile_label_regex(c.pattern).value();
    auto m = regex_full_match(re, c.text);
    ASSERT_FALSE(m.ok()) << c.pattern;
    EXPECT_EQ(m.message(), kRegexWorkError);
  }
  // Long values under simple patterns are fine (no recursion per character).
  EXPECT_TRUE(full(".*", std::string(100000, 'z')));
  std::string abab;
  for (int i = 0; i < 10000; ++i) abab += "ab";
  EXPECT_TRUE(full("(ab)*", abab));
}

TEST(LabelRegex, CapturesFollowBacktrackingOrder) {
  auto spans = [](const char* pattern, const char* text) {
    auto re = compile_capture_regex(pattern).value();
    return capture_full_match(re, text).value();
  };
  auto m = spans("(.*)-(.*)", "a-b-c");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], std::make_optional(std::make_pair<std::size_t, std::size_t>(0, 3)));
  EXPECT_EQ((*m)[2], std::make_optional(std::make_pair<std::size_t, std::size_t>(4, 5)));
  auto rep = spans("(a|b)+", "abb");
  EXPECT_EQ((*rep)[1], std::make_optional(std::make_pair<std::size_t, std::size_t>(2, 3)));  // last repetition
  auto opt = spans("(x)?y", "y");
  EXPECT_FALSE((*opt)[1]);  // took no part
  EXPECT_FALSE(spans("(a)", "b"));
}

TEST(LabelReplace, RewritesLabels) {
  auto run = [](const char* repl, const char* pattern, const char* value) -> std::optional<std::string> {
    PromqlVector v = {{{{"src", value}, {"__name__", "m"}}, 1.0}};
    auto r = apply_label_replace(v, "dst", repl, "src", pattern).value();
    auto it = r[0].labels.find("dst");
    if (it == r[0].labels.end()) return std::nullopt;
    return it->second;
  };
  using O = std::optional<std::string>;
  struct Case {
    const char *repl, *pattern, *value;
    O want;
  };
  const Case cases[] = {
      {"$2_$1", "(.*)-(.*)", "ab-cd", O("cd_ab")},
      {"$2_$1", "(.*)-(.*)", "a-b-c", O("c_a-b")},
      {"${1}x", "(a)", "a", O("ax")},
      {"$1x", "(a)", "a", O("ax")},
      {"$x", "(a)", "a", O("$x")},
      {"$$1", "(a)", "a", O("$1")},
      {"a$", "(a)", "a", O("a$")},
      {"${name}y", "(a)", "a", O("y")},
      {"${+01}", "(a)", "a", O("a")},
      {"$0!", "a+", "aa", O("aa!")},
      {"$2", "(a)", "a", std::nullopt},   // beyond the groups: empty -> removed
      {"x", "(b)", "a", std::nullopt},    // no match: unchanged (no dst)
      {"${1", "(a)", "a", O("a")},        // reference runs to the end
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.repl, c.pattern, c.value), c.want) << c.repl << " / " << c.pattern;

  PromqlVector v = {{{{"dst", "old"}, {"src", "a"}}, 1.0}, {{{"dst", "keep"}}, 2.0}};
  auto r = apply_label_replace(v, "dst", "", "src", "a").value();
  EXPECT_FALSE(r[0].labels.count("dst"));          // empty expansion removes
  EXPECT_EQ(r[1].labels.at("dst"), "keep");        // missing src "" does not match "a"
  EXPECT_EQ(apply_label_replace(v, "d", "x", "s", "(").message(), "unbalanced '(' in regex");
}
