// Ontology term matching: which names and synonyms of a graph's tool,
// skill, server, resource and capability nodes occur in a free text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

class DoxalGraph;

// Multi-pattern byte matcher (Aho-Corasick) with leftmost-longest,
// non-overlapping semantics.
class AhoCorasick {
 public:
  struct Match {
    std::size_t pattern;
    std::size_t start;
    std::size_t end;  // one past the last byte
  };
  // nullptr when the automaton would exceed `max_states`.
  static std::unique_ptr<AhoCorasick> build(const std::vector<std::string>& patterns,
                                            std::size_t max_states = 4'000'000);
  static std::unique_ptr<AhoCorasick> empty();

  // The leftmost match starting at or after `from`, longest among those
  // starting there; false when there is none.
  bool find(std::string_view text, std::size_t from, Match& out) const;
  std::vector<Match> find_all(std::string_view text) const;
  std::size_t pattern_count() const { return lengths_.size(); }

 private:
  struct State {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t depth = 0;
    std::int64_t out = -1;       // pattern ending exactly here
    std::uint32_t out_link = 0;  // nearest proper suffix state with an output (0: none)
  };
  std::uint32_t child(std::uint32_t s, unsigned char c) const;
  std::uint32_t step(std::uint32_t s, unsigned char c) const;
  std::vector<State> states_;
  std::vector<std::size_t> lengths_;
};

struct OntologyTermMatch {
  std::string term;
  std::string node_type;
  std::string label;
  std::string mcp_server;
  double score = 0;
  bool operator==(const OntologyTermMatch&) const = default;
};

struct OntologyMatcher {
  std::vector<OntologyTermMatch> entries;
  std::unique_ptr<AhoCorasick> matcher;
  std::uint64_t node_count = 0;
};

// Full Unicode lower-casing (final sigma by context).
std::string unicode_lower(std::string_view text);
// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

std::shared_ptr<const OntologyMatcher> build_ontology_matcher(const DoxalGraph& g, std::uint64_t node_count);
std::vector<OntologyTermMatch> find_term_matches(const AhoCorasick& matcher,
                                                 const std::vector<OntologyTermMatch>& entries,
                                                 std::string_view query);
std::vector<OntologyTermMatch> match_ontology_terms(DoxalGraph& g, std::string_view query);

}  // namespace ov::core
