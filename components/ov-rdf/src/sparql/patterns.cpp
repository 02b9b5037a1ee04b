// Graph-pattern evaluation (eager, bottom-up, bag semantics), grouping and
// aggregates, and the query forms.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ov/codec/json.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/parser.hpp"

namespace ov::rdf::sparql {
namespace {

using K = GraphPattern::Kind;

ov::Status check_size(std::size_t n, const SparqlEvaluator& ev) {
  if (n > ev.limits.max_solutions)
    return ov::Error(fmt::format("sparql: more than {} intermediate solutions", ev.limits.max_solutions));
  return {};
}

// Variables bound in every solution of the list.
std::vector<std::string> always_bound(const Solutions& list) {
  std::vector<std::string> vars;
  if (list.empty()) return vars;
  for (const auto& [k, v] : list.front()) vars.push_back(k);
  for (const auto& s : list) {
    std::erase_if(vars, [&](const std::string& k) { return !s.contains(k); });
    if (vars.empty()) break;
  }
  return vars;
}

std::string join_key(const SolutionMapping& s, const std::vector<std::string>& vars) {
  std::string key;
  for (const auto& v : vars) {
    const auto& value = s.at(v);
    key.push_back(value.kind == ValueKind::Term ? 'T' : 'L');
    key += std::to_string(value.text.size());
    key.push_back(':');
    key += value.text;
  }
  return key;
}

// For each left solution, the right solutions that can be compatible with
// it, in right's order. When both sides always bind some variables the
// right side is bucketed by their values, so a join costs the size of its
// answer instead of |left| x |right|; the order is the nested loop's.
class RightCandidates {
 public:
  RightCandidates(const Solutions& left, const Solutions& right) : right_(right) {
    auto l = always_bound(left);
    auto r = always_bound(right);
    for (const auto& v : l)
      if (std::find(r.begin(), r.end(), v) != r.end()) vars_.push_back(v);
    if (vars_.empty()) return;
    for (std::size_t i = 0; i < right.size(); ++i) buckets_[join_key(right[i], vars_)].push_back(i);
  }
  template <class Fn>
  ov::Status for_each(const SolutionMapping& l, Fn&& fn) const {
    if (vars_.empty()) {
      for (const auto& r : right_) OV_TRY(fn(r));
      return {};
    }
    auto it = buckets_.find(join_key(l, vars_));
    if (it == buckets_.end()) return {};
    for (auto i : it->second) OV_TRY(fn(right_[i]));
    return {};
  }

 private:
  const Solutions& right_;
  std::vector<std::string> vars_;
  std::unordered_map<std::string, std::vector<std::size_t>> buckets_;
};

ov::Result<Solutions> join_solutions(const SparqlEvaluator& ev, const Solutions& left, const Solutions& right) {
  Solutions out;
  RightCandidates candidates(left, right);
  for (const auto& l : left)
    OV_TRY(candidates.for_each(l, [&](const SolutionMapping& r) -> ov::Status {
      if (auto m = merge_solutions(l, r)) {
        out.push_back(std::move(*m));
        return check_size(out.size(), ev);
      }
      return {};
    }));
  return out;
}

ov::Result<Solutions> left_join_solutions(const SparqlEvaluator& ev, const Solutions& left, const Solutions& right,
                                          const std::optional<Expr>& filter) {
  Solutions out;
  RightCandidates candidates(left, right);
  for (const auto& l : left) {
    bool any = false;
    OV_TRY(candidates.for_each(l, [&](const SolutionMapping& r) -> ov::Status {
      auto m = merge_solutions(l, r);
      if (!m) return {};
      if (filter && filter_truth_value(ev, *filter, *m) != Truth::True) return {};
      out.push_back(std::move(*m));
      any = true;
      return check_size(out.size(), ev);
    }));
    if (!any) {
      out.push_back(l);
      OV_TRY(check_size(out.size(), ev));
    }
  }
  return out;
}

// A stable merge sort whose outcome is a permutation of its input whatever
// the comparator does (an inconsistent one only changes the order).
void merge_sort(Solutions& v, const std::function<int(const SolutionMapping&, const SolutionMapping&)>& cmp) {
  std::vector<std::size_t> idx(v.size()), tmp(v.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  for (std::size_t width = 1; width < idx.size(); width *= 2) {
    for (std::size_t lo = 0; lo < idx.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, idx.size()), hi = std::min(lo + 2 * width, idx.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = cmp(v[idx[j]], v[idx[i]]) < 0 ? idx[j++] : idx[i++];
      while (i < mid) tmp[k++] = idx[i++];
      while (j < hi) tmp[k++] = idx[j++];
    }
    std::swap(idx, tmp);
  }
  Solutions out;
  out.reserve(v.size());
  for (auto i : idx) out.push_back(std::move(v[i]));
  v = std::move(out);
}

std::optional<SolutionValue> data_cell(const std::optional<TermPattern>& c) {
  if (!c) return std::nullopt;
  switch (c->kind) {
    case TermPattern::Kind::Iri: return SolutionValue::term("<" + c->text + ">");
    case TermPattern::Kind::Literal: return SolutionValue::literal(c->literal ? c->literal->text() : "");
    case TermPattern::Kind::Triple: return SolutionValue::literal("");
    default: return std::nullopt;
  }
}

ov::Result<Solutions> evaluate_group(const SparqlEvaluator& ev, const GraphPattern& p) {
  OV_ASSIGN_OR_RETURN(auto inner, evaluate_graph_pattern(ev, p.operands[0]));
  std::map<std::string, std::vector<const SolutionMapping*>> groups;
  for (const auto& s : inner) {
    std::string key;
    for (std::size_t i = 0; i < p.variables.size(); ++i) {
      if (i) key.push_back('\x1f');
      auto it = s.find(p.variables[i]);
      if (it != s.end()) key += it->second.text;
    }
    groups[key].push_back(&s);
  }
  Solutions out;
  for (const auto& [key, members] : groups) {
    SolutionMapping row;
    for (const auto& v : p.variables) {
      auto it = members.front()->find(v);
      if (it != members.front()->end()) row.emplace(v, it->second);
    }
    for (const auto& [var, agg] : p.aggregates) {
      std::string text;
      if (agg.kind == Aggregate::Kind::CountAll) {
        std::size_t n = members.size();
        if (agg.distinct) {
          std::unordered_set<std::string> keys;
          for (const auto* m : members) keys.insert(solution_key(*m));
          n = keys.size();
        }
        text = std::to_string(n);
      } else {
        std::vector<std::string> values;
        std::unordered_set<std::string> seen;
        for (const auto* m : members) {
          auto v = agg.expr ? eval_expression(ev, *agg.expr, *m) : std::nullopt;
          if (!v) continue;
          if (agg.distinct && !seen.insert(v->text).second) continue;
          values.push_back(std::move(v->text));
        }
        std::vector<double> numbers;
        for (const auto& v : values)
          if (auto n = parse_sparql_number(v)) numbers.push_back(*n);
        double sum = 0;
        for (double n : numbers) sum += n;
        switch (agg.kind) {
          case Aggregate::Kind::Count: text = std::to_string(values.size()); break;
          case Aggregate::Kind::Sum: text = format_number(sum); break;
          case Aggregate::Kind::Avg: text = numbers.empty() ? "0" : format_number(sum / double(numbers.size())); break;
          case Aggregate::Kind::Min:
          case Aggregate::Kind::Max: {
            bool min = agg.kind == Aggregate::Kind::Min;
            if (!numbers.empty()) {
              double best = min ? HUGE_VAL : -HUGE_VAL;
              for (double n : numbers)
                if (!std::isnan(n)) best = min ? std::min(best, n) : std::max(best, n);
              text = format_number(best);
            } else if (!values.empty()) {
              text = min ? *std::min_element(values.begin(), values.end()) : *std::max_element(values.begin(), values.end());
            }
            break;
          }
          case Aggregate::Kind::GroupConcat: {
            std::string sep = agg.separator.value_or(" ");
            for (std::size_t i = 0; i < values.size(); ++i) {
              if (i) text += sep;
              text += values[i];
            }
            break;
          }
          case Aggregate::Kind::Sample: text = values.empty() ? "" : values.front(); break;
          default: break;
        }
      }
      row.insert_or_assign(var, SolutionValue::literal(std::move(text)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

ov::Result<Solutions> evaluate_graph(const SparqlEvaluator& ev, const GraphPattern& p) {
  const auto& names = *ev.named_graphs;
  if (p.name.kind == TermPattern::Kind::Iri) {
    for (const auto& g : names)
      if (g.name == p.name.text) {
        SparqlEvaluator inner = ev;
        inner.graph = g.view;
        return evaluate_graph_pattern(inner, p.operands[0]);
      }
    return Solutions{};
  }
  Solutions out;
  for (const auto& g : names) {
    SparqlEvaluator inner = ev;
    inner.graph = g.view;
    OV_ASSIGN_OR_RETURN(auto sols, evaluate_graph_pattern(inner, p.operands[0]));
    SolutionValue term = SolutionValue::term("<" + g.name + ">");
    for (auto& s : sols) {
      auto it = s.find(p.name.text);
      if (it == s.end()) s.emplace(p.name.text, term);
      else if (!(it->second == term)) continue;
      out.push_back(std::move(s));
    }
    OV_TRY(check_size(out.size(), ev));
  }
  return out;
}

ov::Result<Solutions> silent_service_result(bool silent, std::string failure) {
  if (silent) return Solutions{SolutionMapping{}};
  return ov::Error(std::move(failure));
}



ov::Result<Solutions> evaluate_service(const SparqlEvaluator& ev, const GraphPattern& p) {
  if (p.name.kind == TermPattern::Kind::Variable)
    return silent_service_result(p.silent, "ov-rdf SPARQL: SERVICE with a variable endpoint is unsupported");
  if (!ev.service)
    return silent_service_result(
        p.silent, fmt::format("ov-rdf SPARQL: SERVICE <{}> requires a remote client (feature `sparql-service`); none bound",
                              p.name.text));
  auto r = ev.service->select(p.name.text, service_query_text(p.operands[0]));
  if (!r.ok())
    return silent_service_result(p.silent, fmt::format("ov-rdf SPARQL: SERVICE <{}> failed: {}", p.name.text, r.message()));
  return std::move(r).value();
}

}  // namespace

std::optional<SolutionMapping> merge_solutions(const SolutionMapping& a, const SolutionMapping& b) {
  SolutionMapping out = a;
  for (const auto& [k, v] : b) {
    auto it = out.find(k);
    if (it == out.end()) out.emplace(k, v);
    else if (!(it->second == v)) return std::nullopt;
  }
  return out;
}

std::string solution_key(const SolutionMapping& s) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  for (const auto& [k, v] : s) items.emplace_back(k, v.text);
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (const auto& [k, v] : items) {
    ov::codec::append_json_string(out, k);
    out.push_back(':');
    ov::codec::append_json_string(out, v);
    out.push_back(',');
  }
  out.push_back(']');
  return out;
}

ov::Result<Solutions> evaluate_graph_pattern(const SparqlEvaluator& ev, const GraphPattern& p) {
  switch (p.kind) {
    case K::Bgp: {
      Solutions cur{SolutionMapping{}};
      for (const auto& t : p.triples) {
        auto matches = match_triple_pattern(*ev.graph, *ev.naming, t);
        OV_ASSIGN_OR_RETURN(cur, join_solutions(ev, cur, matches));
        if (cur.empty()) break;
      }
      return cur;
    }
    case K::Path: {
      if (p.path.kind == PropertyPath::Kind::Iri) {
        OV_TRY(check_absolute_iri(p.path.iri));
        return match_triple_pattern(*ev.graph, *ev.naming, {p.subject, TermPattern::iri(p.path.iri), p.object});
      }
      // A fixed subject IRI bounds a closure to the walk from that node.
      std::optional<std::string> start;
      if (p.subject.kind == TermPattern::Kind::Iri) start = "<" + p.subject.text + ">";
      OV_ASSIGN_OR_RETURN(auto pairs, evaluate_property_path(*ev.graph, *ev.naming, p.path, ev.limits, start));
      Solutions out;
      for (const auto& [a, b] : pairs) {
        SolutionMapping m;
        if (bind_term_pattern(p.subject, a, m) && bind_term_pattern(p.object, b, m)) out.push_back(std::move(m));
      }
      return out;
    }
    case K::Join: {
      OV_ASSIGN_OR_RETURN(auto l, evaluate_graph_pattern(ev, p.operands[0]));
      OV_ASSIGN_OR_RETURN(auto r, evaluate_graph_pattern(ev, p.operands[1]));
      return join_solutions(ev, l, r);
    }
    case K::LeftJoin: {
      OV_ASSIGN_OR_RETURN(auto l, evaluate_graph_pattern(ev, p.operands[0]));
      OV_ASSIGN_OR_RETURN(auto r, evaluate_graph_pattern(ev, p.operands[1]));
      return left_join_solutions(ev, l, r, p.expr);
    }
    case K::Filter: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      Solutions out;
      for (auto& s : in)
        if (filter_truth_value(ev, *p.expr, s) == Truth::True) out.push_back(std::move(s));
      return out;
    }
    case K::Union: {
      OV_ASSIGN_OR_RETURN(auto l, evaluate_graph_pattern(ev, p.operands[0]));
      OV_ASSIGN_OR_RETURN(auto r, evaluate_graph_pattern(ev, p.operands[1]));
      for (auto& s : r) l.push_back(std::move(s));
      OV_TRY(check_size(l.size(), ev));
      return l;
    }
    case K::Graph: return evaluate_graph(ev, p);
    case K::Extend: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      for (auto& s : in)
        if (auto v = eval_expression(ev, *p.expr, s)) s.insert_or_assign(p.variable, SolutionValue::literal(std::move(v->text)));
      return in;
    }
    case K::Minus: {
      OV_ASSIGN_OR_RETURN(auto l, evaluate_graph_pattern(ev, p.operands[0]));
      OV_ASSIGN_OR_RETURN(auto r, evaluate_graph_pattern(ev, p.operands[1]));
      Solutions out;
      for (auto& s : l) {
        bool removed = false;
        for (const auto& x : r) {
          bool shared = false, same = true;
          for (const auto& [k, v] : x) {
            auto it = s.find(k);
            if (it == s.end()) continue;
            shared = true;
            if (!(it->second == v)) {
              same = false;
              break;
            }
          }
          if (shared && same) {
            removed = true;
            break;
          }
        }
        if (!removed) out.push_back(std::move(s));
      }
      return out;
    }
    case K::Values: {
      Solutions out;
      for (const auto& row : p.rows) {
        SolutionMapping m;
        for (std::size_t j = 0; j < std::min(row.size(), p.variables.size()); ++j)
          if (auto v = data_cell(row[j])) m.emplace(p.variables[j], std::move(*v));
        out.push_back(std::move(m));
      }
      return out;
    }
    case K::OrderBy: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      merge_sort(in, [&](const SolutionMapping& a, const SolutionMapping& b) { return compare_solutions(p.order, ev, a, b); });
      return in;
    }
    case K::Project: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      for (auto& s : in) {
        SolutionMapping kept;
        for (const auto& v : p.variables) {
          auto it = s.find(v);
          if (it != s.end()) kept.emplace(v, std::move(it->second));
        }
        s = std::move(kept);
      }
      return in;
    }
    case K::Distinct: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      std::unordered_set<std::string> seen;
      Solutions out;
      for (auto& s : in)
        if (seen.insert(solution_key(s)).second) out.push_back(std::move(s));
      return out;
    }
    case K::Reduced: return evaluate_graph_pattern(ev, p.operands[0]);
    case K::Slice: {
      OV_ASSIGN_OR_RETURN(auto in, evaluate_graph_pattern(ev, p.operands[0]));
      Solutions out;
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (i < p.start) continue;
        if (p.length && out.size() >= *p.length) break;
        out.push_back(std::move(in[i]));
      }
      return out;
    }
    case K::Group: return evaluate_group(ev, p);
    case K::Service: return evaluate_service(ev, p);
  }
  return Solutions{};
}

SparqlDataset single_graph_dataset(const ov::core::GraphView& v) {
  SparqlDataset d;
  d.named_graphs.push_back({std::string(kDefaultGraphName), &v});
  d.default_graph = &v;
  return d;
}

namespace {

std::optional<RdfTerm> construct_subject(const TermPattern& p, const SolutionMapping& s) {
  switch (p.kind) {
    case TermPattern::Kind::Iri: return RdfTerm::iri_unchecked(p.text);
    case TermPattern::Kind::Blank: return RdfTerm::blank_unchecked(p.text);
    case TermPattern::Kind::Variable: {
      auto it = s.find(p.text);
      if (it == s.end()) return std::nullopt;
      return parse_resource_text(it->second.text);
    }
    default: return std::nullopt;
  }
}

std::optional<RdfTerm> construct_predicate(const TermPattern& p, const SolutionMapping& s) {
  if (p.kind == TermPattern::Kind::Iri) return RdfTerm::iri_unchecked(p.text);
  if (p.kind != TermPattern::Kind::Variable) return std::nullopt;
  auto it = s.find(p.text);
  if (it == s.end()) return std::nullopt;
  std::string_view t = it->second.text;
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  auto r = RdfTerm::iri(std::string(t));
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::optional<RdfTerm> construct_object(const TermPattern& p, const SolutionMapping& s) {
  switch (p.kind) {
    case TermPattern::Kind::Iri: return RdfTerm::iri_unchecked(p.text);
    case TermPattern::Kind::Blank: return RdfTerm::blank_unchecked(p.text);
    case TermPattern::Kind::Literal: return p.literal;
    case TermPattern::Kind::Variable: {
      auto it = s.find(p.text);
      if (it == s.end()) return std::nullopt;
      if (it->second.kind == ValueKind::Literal) return RdfTerm::simple_literal(it->second.text);
      if (auto r = parse_resource_text(it->second.text)) return r;
      return RdfTerm::simple_literal(it->second.text);
    }
    default: return std::nullopt;
  }
}

// The merged default graph of FROM: node entries of the first graph that
// names them, edge records of every graph appended.
ov::core::GraphView merged_default(const SparqlDataset& ds, const std::vector<std::string>& from) {
  ov::core::GraphView m;
  for (const auto& iri : from) {
    const NamedGraph* g = nullptr;
    for (const auto& e : ds.named_graphs)
      if (e.name == iri) {
        g = &e;
        break;
      }
    if (!g || !g->view) continue;
    for (const auto& [id, buf] : g->view->node_properties) m.node_properties.try_emplace(id, buf);
    for (const auto& [k, list] : g->view->edge_properties) {
      auto& dst = m.edge_properties[k];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return m;
}

}  // namespace

ov::Result<SparqlOutcome> evaluate_sparql_query(const SparqlDataset& ds, const Query& q,
                                                const SparqlNamingOptions& naming, SparqlServiceClient* service) {
  std::optional<ov::core::GraphView> merged;
  const ov::core::GraphView* def = ds.default_graph;
  std::vector<NamedGraph> named = ds.named_graphs;
  if (q.dataset) {
    if (!q.dataset->from.empty()) {
      merged = merged_default(ds, q.dataset->from);
      def = &*merged;
    }
    if (q.dataset->from_named) {
      named.clear();
      for (const auto& iri : *q.dataset->from_named)
        for (const auto& e : ds.named_graphs)
          if (e.name == iri) {
            named.push_back({iri, e.view});
            break;
          }
    }
  }
  static const ov::core::GraphView kEmpty;
  SparqlEvaluator ev;
  ev.named_graphs = &named;
  ev.graph = def ? def : &kEmpty;
  ev.naming = &naming;
  ev.service = service;
  OV_ASSIGN_OR_RETURN(auto sols, evaluate_graph_pattern(ev, q.pattern));
  switch (q.form) {
    case Query::Form::Select: return SparqlOutcome(SelectAnswer{q.variables, std::move(sols)});
    case Query::Form::Ask: return SparqlOutcome(AskAnswer{!sols.empty()});
    case Query::Form::Construct: {
      GraphAnswer g;
      std::unordered_set<std::string> seen;
      for (const auto& s : sols)
        for (const auto& t : q.construct) {
          auto sub = construct_subject(t.subject, s);
          if (!sub) continue;
          auto pred = construct_predicate(t.predicate, s);
          if (!pred) continue;
          auto obj = construct_object(t.object, s);
          if (!obj) continue;
          RdfTriple tr{std::move(*sub), std::move(*pred), std::move(*obj)};
          if (seen.insert(triple_text(tr)).second) g.triples.push_back(std::move(tr));
        }
      return SparqlOutcome(std::move(g));
    }
    case Query::Form::Describe: {
      std::unordered_set<std::string> described;
      for (const auto& s : sols)
        for (const auto& v : q.variables) {
          auto it = s.find(v);
          if (it == s.end()) continue;
          const std::string& t = it->second.text;
          if ((!t.empty() && t[0] == '<') || (t.size() >= 2 && t.compare(0, 2, "_:") == 0)) described.insert(t);
        }
      GraphAnswer g;
      std::unordered_set<std::string> seen;
      if (described.empty()) return SparqlOutcome(std::move(g));
      for_each_candidate(*ev.graph, naming, [&](CandidateTriple&& c) {
        bool keep = described.count(c.subject) || (c.object_kind == ValueKind::Term && described.count(c.object));
        if (!keep) return;
        auto sub = parse_resource_text(c.subject);
        if (!sub) return;
        std::string_view p = c.predicate;
        if (p.size() >= 2 && p.front() == '<' && p.back() == '>') p = p.substr(1, p.size() - 2);
        auto pred = RdfTerm::iri(std::string(p));
        if (!pred.ok()) return;
        std::optional<RdfTerm> obj = c.object_kind == ValueKind::Term ? parse_resource_text(c.object)
                                                                       : std::optional<RdfTerm>(RdfTerm::simple_literal(c.object));
        if (!obj) return;
        RdfTriple tr{std::move(*sub), std::move(pred).value(), std::move(*obj)};
        if (seen.insert(triple_text(tr)).second) g.triples.push_back(std::move(tr));
      });
      return SparqlOutcome(std::move(g));
    }
  }
  return SparqlOutcome(AskAnswer{});
}

ov::Result<SparqlOutcome> run_sparql_query_on_dataset(const SparqlDataset& ds, std::string_view query,
                                                      const SparqlNamingOptions& naming, SparqlServiceClient* service) {
  auto q = parse_query(query);
  if (!q.ok()) return ov::Error(fmt::format("sparql parse: {}", q.message()));
  return evaluate_sparql_query(ds, *q, naming, service);
}

ov::Result<SparqlOutcome> run_sparql_query(const ov::core::GraphView& v, std::string_view query,
                                           const SparqlNamingOptions& naming) {
  SparqlDataset ds = single_graph_dataset(v);
  return run_sparql_query_on_dataset(ds, query, naming, nullptr);
}

}  // namespace ov::rdf::sparql
