// Ontology term matching over a leftmost-longest Aho-Corasick automaton.
#include "ov/core/ontology.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include <unicode/ucasemap.h>

#include "ov/core/graph.hpp"
#include "record_util.hpp"

namespace ov::core {

namespace {
constexpr std::uint32_t kNone = UINT32_MAX;
}

// --------------------------------------------------------------- automaton

std::unique_ptr<AhoCorasick> AhoCorasick::empty() {
  auto ac = std::unique_ptr<AhoCorasick>(new AhoCorasick());
  ac->states_.emplace_back();
  return ac;
}

std::uint32_t AhoCorasick::child(std::uint32_t s, unsigned char c) const {
  const auto& nx = states_[s].next;
  auto it = std::lower_bound(nx.begin(), nx.end(), c, [](const auto& p, unsigned char b) { return p.first < b; });
  if (it == nx.end() || it->first != c) return kNone;
  return it->second;
}

std::uint32_t AhoCorasick::step(std::uint32_t s, unsigned char c) const {
  for (;;) {
    std::uint32_t n = child(s, c);
    if (n != kNone) return n;
    if (s == 0) return 0;
    s = states_[s].fail;
  }
}

std::unique_ptr<AhoCorasick> AhoCorasick::build(const std::vector<std::string>& patterns, std::size_t max_states) {
  auto ac = empty();
  auto& st = ac->states_;
  ac->lengths_.reserve(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    ac->lengths_.push_back(p.size());
    if (p.empty()) continue;  // an empty pattern never matches
    std::uint32_t s = 0;
    for (unsigned char c : p) {
      std::uint32_t n = ac->child(s, c);
      if (n == kNone) {
        if (st.size() >= max_states) return nullptr;
        n = std::uint32_t(st.size());
        State ns;
        ns.depth = st[s].depth + 1;
        auto& nx = st[s].next;
        auto it = std::lower_bound(nx.begin(), nx.end(), c,
                                   [](const auto& q, unsigned char b) { return q.first < b; });
        nx.insert(it, {c, n});
        st.push_back(std::move(ns));
      }
      s = n;
    }
    if (st[s].out < 0) st[s].out = std::int64_t(i);
  }
  // Breadth-first failure and output links.
  std::deque<std::uint32_t> queue;
  for (const auto& [c, n] : st[0].next) {
    st[n].fail = 0;
    queue.push_back(n);
  }
  while (!queue.empty()) {
    std::uint32_t s = queue.front();
    queue.pop_front();
    for (const auto& [c, n] : st[s].next) {
      std::uint32_t f = ac->step(st[s].fail, c);
      if (f == n) f = 0;
      st[n].fail = f;
      st[n].out_link = st[f].out >= 0 ? f : st[f].out_link;
      queue.push_back(n);
    }
  }
  return ac;
}

bool AhoCorasick::find(std::string_view text, std::size_t from, Match& out) const {
  bool have = false;
  std::uint32_t s = 0;
  for (std::size_t j = from; j < text.size(); ++j) {
    s = step(s, static_cast<unsigned char>(text[j]));
    // The longest output here starts leftmost among those ending at j.
    std::uint32_t o = states_[s].out >= 0 ? s : states_[s].out_link;
    if (o != 0) {
      std::size_t len = states_[o].depth;
      std::size_t start = j + 1 - len;
      if (!have || start < out.start || (start == out.start && j + 1 > out.end)) {
        out = Match{std::size_t(states_[o].out), start, j + 1};
        have = true;
      }
    }
    // Every later match starts inside the current state's window, so once
    // the window has moved past the best start, nothing can beat it.
    if (have && j + 1 - states_[s].depth > out.start) return true;
  }
  return have;
}

std::vector<AhoCorasick::Match> AhoCorasick::find_all(std::string_view text) const {
  std::vector<Match> out;
  Match m{};
  std::size_t pos = 0;
  while (pos < text.size() && find(text, pos, m)) {
    out.push_back(m);
    pos = m.end;
  }
  return out;
}

// --------------------------------------------------------------- unicode

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* cm = ucasemap_open("", 0, &err);
  if (U_FAILURE(err)) return std::string(text);
  std::string out(text.size() + 16, '\0');
  err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(cm, out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(std::size_t(n), '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(cm, out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), &err);
  }
  ucasemap_close(cm);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(std::size_t(n));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ----------------------------------------------------------------- terms

namespace {

bool is_term_kind(std::string_view k) {
  static const char* kKinds[] = {"Tool",     "Skill",     "Server",    "Resource",
                                 "MCPServer", "NativeTool", "BusinessCapability"};
  for (const char* x : kKinds)
    if (k == x) return true;
  return false;
}

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::shared_ptr<const OntologyMatcher> build_ontology_matcher(const DoxalGraph& g, std::uint64_t node_count) {
  std::vector<std::string> keys;
  std::vector<OntologyTermMatch> entries;
  std::unordered_set<std::string> seen;
  g.node_properties().for_each([&](const std::string&, const PropBuf& b) {
    if (!b) return;
    auto m = decode_map(*b);
    if (!m) return;
    std::string kind;
    if (auto t = detail::text_field(*m, "type"))
      kind = *t;
    else if (auto nt = detail::text_field(*m, "node_type"))
      kind = *nt;
    else
      return;
    if (!is_term_kind(kind)) return;
    std::string name;
    if (auto n = detail::text_field(*m, "name")) name = *n;
    std::string mcp;
    if (auto s = detail::text_field(*m, "mcp_server"))
      mcp = *s;
    else if (kind == "MCPServer")
      mcp = name;
    std::vector<std::string> terms;
    if (!name.empty()) terms.push_back(name);
    auto syn = m->find("synonyms");
    if (syn != m->end() && syn->second.is_array())
      for (const auto& e : syn->second.as_array())
        if (e.is_string() && !e.as_string().empty()) terms.push_back(e.as_string());
    for (auto& t : terms) {
      std::string low = unicode_lower(t);
      if (char_count(low) < 3) continue;
      if (!seen.insert(low).second) continue;
      double score = double(char_count(t));
      entries.push_back({std::move(t), kind, name, mcp, score});
      keys.push_back(std::move(low));
    }
  });
  auto om = std::make_shared<OntologyMatcher>();
  om->matcher = AhoCorasick::build(keys);
  if (!om->matcher) om->matcher = AhoCorasick::empty();
  om->entries = std::move(entries);
  om->node_count = node_count;
  return om;
}

std::vector<OntologyTermMatch> find_term_matches(const AhoCorasick& matcher,
                                                 const std::vector<OntologyTermMatch>& entries,
                                                 std::string_view query) {
  std::vector<OntologyTermMatch> out;
  if (entries.empty()) return out;
  std::string q = unicode_lower(query);
  std::unordered_set<std::string> reported;
  AhoCorasick::Match m{};
  std::size_t pos = 0;
  while (pos < q.size() && matcher.find(q, pos, m)) {
    pos = m.end;
    if (m.start > 0 && is_word_byte(static_cast<unsigned char>(q[m.start - 1]))) continue;
    if (m.end < q.size() && is_word_byte(static_cast<unsigned char>(q[m.end]))) continue;
    if (m.pattern >= entries.size()) continue;
    if (!reported.insert(unicode_lower(entries[m.pattern].term)).second) continue;
    out.push_back(entries[m.pattern]);
  }
  return out;
}

std::vector<OntologyTermMatch> match_ontology_terms(DoxalGraph& g, std::string_view query) {
  std::uint64_t count = g.node_properties().size();
  {
    std::shared_lock lk(g.ontology_matcher_lock_);
    if (g.ontology_matcher_cache_) {
      auto om = std::static_pointer_cast<const OntologyMatcher>(g.ontology_matcher_cache_);
      if (om->node_count == count) return find_term_matches(*om->matcher, om->entries, query);
    }
  }
  auto om = build_ontology_matcher(g, count);
  auto result = find_term_matches(*om->matcher, om->entries, query);
  {
    std::unique_lock lk(g.ontology_matcher_lock_);
    g.ontology_matcher_cache_ = std::const_pointer_cast<OntologyMatcher>(om);
  }
  return result;
}

}  // namespace ov::core
