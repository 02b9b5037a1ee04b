#include "helpers.hpp"
#include "ov/core/ontology.hpp"

using namespace ovt;

namespace {
void term_node(DoxalGraph& g, const std::string& id, Object o) { ASSERT_TRUE(g.add_node(id, enc(o)).ok()); }
std::vector<std::string> terms(const std::vector<OntologyTermMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.term);
  return out;
}
}  // namespace

TEST(CoreAhoCorasick, LeftmostLongestNonOverlapping) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // start, end
  } cases[] = {
      {{"data", "data-driven"}, "data-drivenx", {{0, 11}}},
      {{"abcd", "bc"}, "abcx", {{1, 3}}},           // the longer match failed; a later start is found
      {{"abc", "b", "bcde"}, "abcde", {{0, 3}}},    // leftmost beats longer-later
      {{"a", "ab", "abc"}, "abcab", {{0, 3}, {3, 5}}},
      {{"he", "she", "his", "hers"}, "ushers", {{1, 4}}},
      {{"aa"}, "aaaaa", {{0, 2}, {2, 4}}},
      {{"x"}, "", {}},
      {{}, "abc", {}},
      {{"", "b"}, "ab", {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ac = AhoCorasick::build(c.patterns);
    ASSERT_TRUE(ac);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& m : ac->find_all(c.text)) got.emplace_back(m.start, m.end);
    EXPECT_EQ(got, c.spans);
  }
  EXPECT_FALSE(AhoCorasick::build({"abcdef"}, 3));  // over the state limit
}

TEST(CoreAhoCorasick, AgreesWithNaiveScan) {
  // Leftmost-longest by brute force over a small alphabet.
  std::vector<std::string> pats = {"ab", "abab", "b", "bba", "aab", "baab", "aaaa"};
  auto ac = AhoCorasick::build(pats);
  std::uint32_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
      seed = seed * 1103515245 + 12345;
      text += "ab"[(seed >> 16) & 1];
    }
    std::vector<std::pair<std::size_t, std::size_t>> naive, got;
    std::size_t pos = 0;
    while (pos < text.size()) {
      bool found = false;
      for (std::size_t s = pos; s < text.size() && !found; ++s) {
        std::size_t best = 0;
        for (const auto& p : pats)
          if (text.compare(s, p.size(), p) == 0 && p.size() > best) best = p.size();
        if (best) {
          naive.emplace_back(s, s + best);
          pos = s + best;
          found = true;
        }
      }
      if (!found) break;
    }
    for (const auto& m : ac->find_all(text)) got.emplace_back(m.start, m.end);
    ASSERT_EQ(got, naive) << text;
  }
}

TEST(CoreOntology, UnicodeLowering) {
  EXPECT_EQ(unicode_lower("WEB Search"), "web search");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");     // final sigma at the word end
  EXPECT_EQ(unicode_lower("ΣΑ ΟΔΟΣ."), "σα οδος.");
  EXPECT_EQ(unicode_lower("İ"), "i̇");           // full mapping: two code points
  EXPECT_EQ(char_count("Web Search"), 10u);
  EXPECT_EQ(char_count("οδος"), 4u);
}

TEST(CoreOntology, MatchingCases) {
  DoxalGraph g;
  term_node(g, "t1", {{"type", Value("Tool")}, {"name", Value("Web Search")}});
  term_node(g, "t2", {{"type", Value("Skill")}, {"name", Value("search")},
                      {"synonyms", Value(Array{Value("lookup"), Value(""), Value::u64(3), Value("ab")})}});
  term_node(g, "t3", {{"type", Value("MCPServer")}, {"name", Value("Data")}});
  term_node(g, "t4", {{"type", Value("Tool")}, {"name", Value("data-driven")}});
  term_node(g, "t5", {{"type", Value("Person")}, {"node_type", Value("Tool")}, {"name", Value("alice")}});
  term_node(g, "t6", {{"node_type", Value("Tool")}, {"name", Value("bob")}});
  term_node(g, "t7", {{"type", Value("Resource")}, {"name", Value("ΟΔΟΣ")}, {"mcp_server", Value("srv")}});
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  } cases[] = {
      {"use the web search tool", {"Web Search"}},
      {"research now", {}},
      {"web_search now", {"search"}},  // the underscore bounds
      {"data-drivenx", {}},
      {"lookup search, then LOOKUP and search", {"lookup", "search"}},
      {"ab ab", {}},
      {"alice and bob", {"bob"}},
      {"data, data-driven", {"Data", "data-driven"}},
      {"η οδος.", {"ΟΔΟΣ"}},
      {"éweb search", {"Web Search"}},  // non-ASCII bytes bound a match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(terms(match_ontology_terms(g, c.query)), c.terms);
  }
  auto ws = match_ontology_terms(g, "web search");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (OntologyTermMatch{"Web Search", "Tool", "Web Search", "", 10.0}));
  auto d = match_ontology_terms(g, "data");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].mcp_server, "Data");
  auto o = match_ontology_terms(g, "οδος");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].mcp_server, "srv");
  EXPECT_EQ(o[0].score, 4.0);
  auto syn = match_ontology_terms(g, "lookup");
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].label, "search");
}

TEST(CoreOntology, CacheFollowsNodeCount) {
  DoxalGraph g;
  EXPECT_TRUE(match_ontology_terms(g, "anything").empty());
  term_node(g, "t", {{"type", Value("Tool")}, {"name", Value("Alpha")}});
  term_node(g, "u", {{"type", Value("Tool")}, {"name", Value("ALPHA")}});
  ASSERT_EQ(match_ontology_terms(g, "alpha").size(), 1u);  // one record for both spellings
  // Renamed in place: the cached matcher still answers with the old name.
  ASSERT_TRUE(g.compare_and_set_node_fields("t", {}, {{"name", Value("Gamma")}}));
  ASSERT_TRUE(g.compare_and_set_node_fields("u", {}, {{"name", Value("Gamma")}}));
  EXPECT_EQ(match_ontology_terms(g, "alpha").size(), 1u);
  EXPECT_TRUE(match_ontology_terms(g, "gamma").empty());
  ASSERT_TRUE(g.add_node("other", enc({})).ok());
  EXPECT_TRUE(match_ontology_terms(g, "alpha").empty());
  EXPECT_EQ(terms(match_ontology_terms(g, "gamma")), std::vector<std::string>{"Gamma"});
}
