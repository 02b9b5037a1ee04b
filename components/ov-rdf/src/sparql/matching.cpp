// The RDF reading of a view (edge, class and property triples), triple
// pattern matching over it, and property paths over its edges.
#include <unordered_set>

#include <fmt/format.h>

#include "ov/core/value_codec.hpp"
#include "ov/rdf/sparql/eval.hpp"

namespace ov::rdf::sparql {
namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    std::size_t h = std::hash<std::string>{}(p.first);
    return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
using PairSet = std::unordered_set<std::pair<std::string, std::string>, PairHash>;

std::optional<std::string> edge_type(const ov::core::PropBuf& b) {
  if (!b) return std::nullopt;
  auto m = ov::core::decode_map(*b);
  if (!m) return std::nullopt;
  auto it = m->find("type");
  if (it == m->end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

PathPairs distinct_pairs(PathPairs in) {
  PairSet seen;
  PathPairs out;
  for (auto& p : in)
    if (seen.insert(p).second) out.push_back(std::move(p));
  return out;
}

ov::Status check_size(std::size_t n, const SparqlLimits& l) {
  if (n > l.max_path_pairs)
    return ov::Error(fmt::format("sparql: a property path gives more than {} pairs", l.max_path_pairs));
  return {};
}

}  // namespace

void for_each_candidate(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                        const std::function<void(CandidateTriple&&)>& fn) {
  for (const auto& [key, list] : v.edge_properties) {
    for (const auto& b : list) {
      auto type = edge_type(b);
      if (!type) continue;
      fn({mint_node_iri(naming, key.source), predicate_text(naming, *type), mint_node_iri(naming, key.target),
          ValueKind::Term});
    }
  }
  for (const auto& [id, b] : v.node_properties) {
    if (!b) continue;
    auto m = ov::core::decode_map(*b);
    if (!m) continue;
    std::string subject = mint_node_iri(naming, id);
    const ov::types::Value* cls = m->count("type") ? &m->at("type") : m->count("node_type") ? &m->at("node_type") : nullptr;
    if (cls && cls->is_string()) {
      if (auto c = mint_class_iri(naming, cls->as_string()))
        fn({subject, std::string(vocab::kRdfType), std::move(*c), ValueKind::Term});
    }
    for (const auto& [k, val] : *m) {
      if (k == "type" || k == "node_type") continue;
      auto text = property_value_text(val);
      if (!text) continue;
      fn({subject, predicate_text(naming, k), std::move(*text), ValueKind::Literal});
    }
  }
}

bool bind_term_pattern(const TermPattern& p, const std::string& text, SolutionMapping& m) {
  auto bind = [&](const std::string& name) {
    auto it = m.find(name);
    if (it != m.end()) return it->second.kind == ValueKind::Term && it->second.text == text;
    m.emplace(name, SolutionValue::term(text));
    return true;
  };
  switch (p.kind) {
    case TermPattern::Kind::Iri:
      return text.size() == p.text.size() + 2 && text.front() == '<' && text.back() == '>' &&
             text.compare(1, p.text.size(), p.text) == 0;
    case TermPattern::Kind::Variable: return bind(p.text);
    case TermPattern::Kind::Blank: return bind("__bnode__" + p.text);
    default: return false;
  }
}

namespace {
bool bind_predicate_pattern(const TermPattern& p, const std::string& text, SolutionMapping& m) {
  if (p.kind == TermPattern::Kind::Iri) return p.text == text;
  if (p.kind != TermPattern::Kind::Variable) return false;
  auto it = m.find(p.text);
  if (it != m.end()) return it->second.kind == ValueKind::Term && it->second.text == text;
  m.emplace(p.text, SolutionValue::term(text));
  return true;
}

bool bind_literal_object(const TermPattern& p, const std::string& text, SolutionMapping& m) {
  auto bind = [&](const std::string& name) {
    auto it = m.find(name);
    if (it != m.end()) return it->second.kind == ValueKind::Literal && it->second.text == text;
    m.emplace(name, SolutionValue::literal(text));
    return true;
  };
  switch (p.kind) {
    case TermPattern::Kind::Variable: return bind(p.text);
    case TermPattern::Kind::Blank: return false;
    case TermPattern::Kind::Literal: return p.literal && p.literal->text() == text;
    default: return false;
  }
}
}  // namespace

Solutions match_triple_pattern(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                               const TriplePattern& t) {
  Solutions out;
  for_each_candidate(v, naming, [&](CandidateTriple&& c) {
    SolutionMapping m;
    if (!bind_term_pattern(t.subject, c.subject, m)) return;
    if (!bind_predicate_pattern(t.predicate, c.predicate, m)) return;
    bool ok = c.object_kind == ValueKind::Term ? bind_term_pattern(t.object, c.object, m)
                                               : bind_literal_object(t.object, c.object, m);
    if (ok) out.push_back(std::move(m));
  });
  return out;
}

namespace {

// Transitive closure of `pairs`; with `only_start`, just the pairs that
// begin there (the caller keeps no other). The pair cap is checked as pairs
// are found, before a long closure can exhaust memory.
ov::Result<PathPairs> closure(const PathPairs& pairs, bool zero, const ov::core::GraphView& v,
                              const SparqlNamingOptions& naming, const SparqlLimits& limits,
                              const std::optional<std::string>& only_start) {
  std::unordered_map<std::string, std::vector<std::string>> adj;
  std::vector<std::string> starts;
  for (const auto& [a, b] : pairs) {
    auto [it, fresh] = adj.try_emplace(a);
    if (fresh && (!only_start || a == *only_start)) starts.push_back(a);
    it->second.push_back(b);
  }
  PairSet result;
  PathPairs out;
  auto add = [&](const std::string& a, const std::string& b) -> ov::Status {
    if (result.emplace(a, b).second) out.emplace_back(a, b);
    return check_size(out.size(), limits);
  };
  for (const auto& s : starts) {
    std::unordered_set<std::string> visited;
    std::vector<const std::string*> stack{&s};
    while (!stack.empty()) {
      const std::string* n = stack.back();
      stack.pop_back();
      auto it = adj.find(*n);
      if (it == adj.end()) continue;
      for (const auto& succ : it->second) {
        if (!visited.insert(succ).second) continue;
        OV_TRY(add(s, succ));
        stack.push_back(&succ);
      }
    }
  }
  if (zero)
    for (const auto& [id, idx] : v.node_map) {
      std::string t = mint_node_iri(naming, id);
      if (!only_start || t == *only_start) OV_TRY(add(t, t));
    }
  return out;
}

}  // namespace

ov::Result<PathPairs> evaluate_property_path(const ov::core::GraphView& v, const SparqlNamingOptions& naming,
                                             const PropertyPath& path, const SparqlLimits& limits,
                                             const std::optional<std::string>& start) {
  using K = PropertyPath::Kind;
  switch (path.kind) {
    case K::Iri: {
      PathPairs out;
      for (const auto& [key, list] : v.edge_properties)
        for (const auto& b : list) {
          auto type = edge_type(b);
          if (type && predicate_text(naming, *type) == path.iri) {
            out.emplace_back(mint_node_iri(naming, key.source), mint_node_iri(naming, key.target));
            break;
          }
        }
      return out;
    }
    case K::Inverse: {
      OV_ASSIGN_OR_RETURN(auto p, evaluate_property_path(v, naming, path.operands[0], limits));
      for (auto& [a, b] : p) std::swap(a, b);
      return p;
    }
    case K::Sequence: {
      OV_ASSIGN_OR_RETURN(auto a, evaluate_property_path(v, naming, path.operands[0], limits));
      OV_ASSIGN_OR_RETURN(auto b, evaluate_property_path(v, naming, path.operands[1], limits));
      std::unordered_map<std::string, std::vector<const std::string*>> by_start;
      for (const auto& [s, e] : b) by_start[s].push_back(&e);
      PathPairs out;
      PairSet seen;
      for (const auto& [s, mid] : a) {
        auto it = by_start.find(mid);
        if (it == by_start.end()) continue;
        for (const auto* e : it->second)
          if (seen.emplace(s, *e).second) out.emplace_back(s, *e);
        OV_TRY(check_size(out.size(), limits));
      }
      return out;
    }
    case K::Alternative: {
      OV_ASSIGN_OR_RETURN(auto a, evaluate_property_path(v, naming, path.operands[0], limits));
      OV_ASSIGN_OR_RETURN(auto b, evaluate_property_path(v, naming, path.operands[1], limits));
      for (auto& p : b) a.push_back(std::move(p));
      return distinct_pairs(std::move(a));
    }
    case K::ZeroOrMore:
    case K::OneOrMore: {
      OV_ASSIGN_OR_RETURN(auto a, evaluate_property_path(v, naming, path.operands[0], limits));
      return closure(a, path.kind == K::ZeroOrMore, v, naming, limits, start);
    }
    case K::ZeroOrOne: {
      OV_ASSIGN_OR_RETURN(auto a, evaluate_property_path(v, naming, path.operands[0], limits));
      for (const auto& [id, idx] : v.node_map) {
        std::string t = mint_node_iri(naming, id);
        a.emplace_back(t, t);
      }
      return distinct_pairs(std::move(a));
    }
    case K::Negated: {
      std::unordered_set<std::string> set(path.negated.begin(), path.negated.end());
      PathPairs out;
      for (const auto& [key, list] : v.edge_properties)
        for (const auto& b : list) {
          auto type = edge_type(b);
          if (type && !set.count(predicate_text(naming, *type)))
            out.emplace_back(mint_node_iri(naming, key.source), mint_node_iri(naming, key.target));
        }
      return distinct_pairs(std::move(out));
    }
  }
  return PathPairs{};
}

}  // namespace ov::rdf::sparql
