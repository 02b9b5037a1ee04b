// EL classifier state, seeding, completion rules and read-out.
#include "ov/rdf/owl/classifier.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>

namespace ov::rdf::owl {

std::size_t TextPairHash::operator()(const TextPair& p) const {
  std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ElClassifier new_el_classifier(OwlOntology ontology) {
  ElClassifier c;
  c.ontology = std::move(ontology);
  return c;
}

void init_el_classifier(ElClassifier& c) {
  const std::string thing(vocab::kThingText), nothing(vocab::kNothingText);
  std::set<std::string> concepts = c.ontology.named_classes;
  concepts.insert(thing);
  concepts.insert(nothing);
  for (const auto& name : concepts) {
    auto& s = c.subsumers[name];
    c.stored += s.insert(name).second;
    c.stored += s.insert(thing).second;
    if (c.track_confidence) {
      c.subsumer_conf[{name, name}] = 1.0;
      c.subsumer_conf[{name, thing}] = 1.0;
    }
  }
  c.over_cap = c.stored > c.max_stored;
}

namespace {

// Counts a newly stored statement against the cap.
void count_stored(ElClassifier& c) {
  if (++c.stored > c.max_stored) c.over_cap = true;
}

// The confidence bookkeeping shared by subsumptions and links: true when
// the statement is new or its confidence rose by more than 1e-9.
bool raise_confidence(double& slot, bool present, bool inserted, double c) {
  double old = present ? slot : 0.0;
  double next = old;
  if (!std::isnan(c)) next = std::max(old, std::min(1.0, std::max(0.0, c)));
  if (next > old + 1e-9) {
    slot = next;
    return true;
  }
  if (!inserted) return false;
  if (!present) slot = next;
  return true;
}

}  // namespace

bool add_subsumer(ElClassifier& c, const std::string& sub, const std::string& sup, const char* rule,
                  std::vector<std::string> axioms, std::vector<TextPair> premises, double confidence) {
  if (c.over_cap) return false;
  bool inserted = c.subsumers[sub].insert(sup).second;
  if (inserted) count_stored(c);
  if (inserted && sub != sup)
    c.reasons.try_emplace(TextPair{sub, sup}, ElReason{rule, std::move(axioms), std::move(premises)});
  if (!c.track_confidence) return inserted;
  auto [it, fresh] = c.subsumer_conf.try_emplace(TextPair{sub, sup}, 0.0);
  return raise_confidence(it->second, !fresh, inserted, confidence);
}

bool add_link(ElClassifier& c, const std::string& role, const std::string& source, const std::string& target,
              double confidence) {
  if (c.over_cap) return false;
  bool inserted = c.links[role].insert(TextPair{source, target}).second;
  if (inserted) count_stored(c);
  if (!c.track_confidence) return inserted;
  auto [it, fresh] = c.link_conf.try_emplace(std::tuple{role, source, target}, 0.0);
  return raise_confidence(it->second, !fresh, inserted, confidence);
}

double subsumer_confidence(const ElClassifier& c, const std::string& sub, const std::string& sup) {
  if (!c.track_confidence) return 1.0;
  auto it = c.subsumer_conf.find(TextPair{sub, sup});
  return it == c.subsumer_conf.end() ? 1.0 : it->second;
}

double link_confidence(const ElClassifier& c, const std::string& role, const std::string& source,
                       const std::string& target) {
  if (!c.track_confidence) return 1.0;
  auto it = c.link_conf.find(std::tuple{role, source, target});
  return it == c.link_conf.end() ? 1.0 : it->second;
}

namespace {

struct ToldSubsumer {
  std::string label, sup;
  double w;
};
struct ToldExistential {
  std::string role, label;
  ClassExpr filler;
  double w;
};
struct Condition {
  std::string label;
  ClassExpr rhs;
  double w;
};
struct Conjunction {
  std::vector<std::string> conjuncts;
  std::string label;
  ClassExpr rhs;
  double w;
};

class Saturation {
 public:
  explicit Saturation(ElClassifier& c) : c_(c), o_(c.ontology), nothing_(vocab::kNothingText) {
    for (const auto& [cls, sups] : c.subsumers) fresh_[cls] = sups;
    for (const auto& a : o_.subclass_axioms) {
      if (a.lhs.size() == 1 && a.lhs[0].is_named()) {
        if (a.rhs.is_named()) told_subsumers_[a.lhs[0].name].push_back({a.label, a.rhs.name, a.confidence});
        else told_existentials_[a.lhs[0].name].push_back({a.rhs.role(), a.label, *a.rhs.filler, a.confidence});
      } else if (a.lhs.size() == 1) {
        conditions_[{a.lhs[0].role(), render_class_expr(*a.lhs[0].filler)}].push_back({a.label, a.rhs, a.confidence});
      } else {
        Conjunction j{{}, a.label, a.rhs, a.confidence};
        for (const auto& l : a.lhs) j.conjuncts.push_back(render_class_expr(l));
        conjunctions_.push_back(std::move(j));
      }
    }
  }

  std::size_t run() {
    bool changed = true;
    std::size_t passes = 0;
    while (changed && !c_.over_cap && passes < kMaxSaturationPasses) {
      changed_ = false;
      std::vector<std::string> classes;
      for (const auto& [k, v] : c_.subsumers) classes.push_back(k);
      ++passes;
      class_rules(classes);
      link_rules();
      role_rules();
      changed = changed_;
    }
    return passes;
  }

 private:
  double sc(const std::string& a, const std::string& b) const { return subsumer_confidence(c_, a, b); }
  double lc(const std::string& r, const std::string& a, const std::string& b) const {
    return link_confidence(c_, r, a, b);
  }
  bool has(const std::string& c, const std::string& d) const {
    auto it = c_.subsumers.find(c);
    return it != c_.subsumers.end() && it->second.count(d);
  }
  void subsumer(const std::string& sub, const std::string& sup, const char* rule, std::vector<std::string> axioms,
                std::vector<TextPair> premises, double conf) {
    bool present = has(sub, sup);
    if (!add_subsumer(c_, sub, sup, rule, std::move(axioms), std::move(premises), conf)) return;
    changed_ = true;
    fresh_[sub].insert(sup);
    if (!present && current_ && *current_ == sub) added_during_.insert(sup);
  }
  bool link(const std::string& r, const std::string& a, const std::string& b, double conf) {
    bool ch = add_link(c_, r, a, b, conf);
    if (ch) changed_ = true;
    return ch;
  }
  std::vector<TextPair> links_copy(const std::string& r) const {
    auto it = c_.links.find(r);
    if (it == c_.links.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  // Phase A walks, for each class C, the subsumers D of C as they stood when
  // C's turn came, in ascending order. Applying CR-sub and CR-some⁺ again
  // for a D whose membership and confidence have not changed since C last
  // saw it changes nothing, so only such "fresh" D are visited: the result,
  // the order of derivations and the number of passes are those of the full
  // walk, without rescanning every subsumer set in every pass.
  void class_rules(const std::vector<std::string>& classes) {
    for (const auto& C : classes) {
      current_ = &C;
      added_during_.clear();
      std::string last;
      bool started = false;
      while (true) {
        auto& fresh = fresh_[C];
        auto it = started ? fresh.upper_bound(last) : fresh.begin();
        while (it != fresh.end() && added_during_.count(*it)) ++it;
        if (it == fresh.end()) break;
        std::string D = *it;
        fresh.erase(it);
        last = D;
        started = true;
        if (auto t = told_subsumers_.find(D); t != told_subsumers_.end())
          for (const auto& x : t->second) subsumer(C, x.sup, "CR-sub", {x.label}, {{C, D}}, sc(C, D) * x.w);
        if (auto t = told_existentials_.find(D); t != told_existentials_.end())
          for (const auto& x : t->second) {
            if (!x.filler.is_named()) continue;
            if (link(x.role, C, x.filler.name, sc(C, D) * x.w))
              c_.reasons.try_emplace(TextPair{"R:" + x.role, C + "->" + x.filler.name},
                                     ElReason{"CR-some⁺", {x.label}, {{C, D}}});
          }
      }
      current_ = nullptr;
      for (const auto& j : conjunctions_) {
        if (!j.rhs.is_named()) continue;
        bool all = true;
        for (const auto& a : j.conjuncts) all = all && has(C, a);
        if (!all) continue;
        std::vector<TextPair> premises;
        double conf = j.w;
        for (const auto& a : j.conjuncts) {
          premises.emplace_back(C, a);
          conf *= sc(C, a);
        }
        subsumer(C, j.rhs.name, "CR-conj⁻", {j.label}, std::move(premises), conf);
      }
      for (const auto& d : o_.disjoint_class_pairs)
        if (has(C, d.first) && has(C, d.second))
          subsumer(C, nothing_, "CR-disjoint", {d.label}, {{C, d.first}, {C, d.second}},
                   sc(C, d.first) * sc(C, d.second));
    }
  }

  void link_rules() {
    std::vector<std::tuple<std::string, std::string, std::string>> copy;
    for (const auto& [r, pairs] : c_.links)
      for (const auto& [a, b] : pairs) copy.emplace_back(r, a, b);
    for (const auto& [r, C, D] : copy) {
      std::vector<std::string> supers;
      if (auto it = c_.subsumers.find(D); it != c_.subsumers.end()) supers.assign(it->second.begin(), it->second.end());
      for (const auto& A : supers) {
        auto it = conditions_.find({r, A});
        if (it == conditions_.end()) continue;
        for (const auto& cond : it->second)
          if (cond.rhs.is_named())
            subsumer(C, cond.rhs.name, "CR-some⁻", {cond.label}, {{D, A}}, lc(r, C, D) * sc(D, A) * cond.w);
      }
      if (has(D, nothing_)) subsumer(C, nothing_, "CR-bot", {}, {{D, nothing_}}, lc(r, C, D) * sc(D, nothing_));
    }
  }

  void role_rules() {
    for (const auto& a : o_.subproperty_axioms)
      for (const auto& [C, D] : links_copy(a.role)) link(a.super_role, C, D, lc(a.role, C, D) * a.confidence);
    for (const auto& p : o_.symmetric_properties)
      for (const auto& [C, D] : links_copy(p)) link(p, D, C, lc(p, C, D));
    for (const auto& [p, q] : o_.inverse_property_pairs) {
      for (const auto& [C, D] : links_copy(p)) link(q, D, C, lc(p, C, D));
      for (const auto& [C, D] : links_copy(q)) link(p, D, C, lc(q, C, D));
    }
    for (const auto& a : o_.all_values_axioms)
      for (const auto& [C, D] : links_copy(a.role))
        if (has(C, a.subclass))
          subsumer(D, a.filler, "CR-allValues", {a.label}, {{C, a.subclass}},
                   sc(C, a.subclass) * lc(a.role, C, D) * a.confidence);
    for (const auto& a : o_.property_chain_axioms) {
      if (a.chain.size() != 2) continue;
      const std::string &r = a.chain[0], &s = a.chain[1];
      auto r1 = links_copy(r);
      auto r2 = links_copy(s);
      std::map<std::string, std::vector<std::string>> successors;
      for (const auto& [d, e] : r2) successors[d].push_back(e);
      for (const auto& [C, D] : r1) {
        auto it = successors.find(D);
        if (it == successors.end()) continue;
        for (const auto& E : it->second) link(a.super_role, C, E, lc(r, C, D) * lc(s, D, E) * a.confidence);
      }
    }
  }

  ElClassifier& c_;
  const OwlOntology& o_;
  const std::string nothing_;
  std::unordered_map<std::string, std::vector<ToldSubsumer>> told_subsumers_;
  std::unordered_map<std::string, std::vector<ToldExistential>> told_existentials_;
  std::unordered_map<TextPair, std::vector<Condition>, TextPairHash> conditions_;
  std::vector<Conjunction> conjunctions_;
  bool changed_ = false;
  // Per class, the subsumers added or raised since phase A last visited them.
  std::unordered_map<std::string, std::set<std::string>> fresh_;
  const std::string* current_ = nullptr;
  std::set<std::string> added_during_;
};

}  // namespace

std::size_t saturate_el_classifier(ElClassifier& c) { return Saturation(c).run(); }

ElTaxonomy collect_el_taxonomy(const ElClassifier& c) {
  ElTaxonomy t;
  const std::string nothing(vocab::kNothingText);
  for (const auto& [cls, sups] : c.subsumers)
    if (cls != nothing && sups.count(nothing)) t.unsatisfiable.insert(cls);
  t.subsumers = c.subsumers;
  t.links = c.links;
  t.reasons = c.reasons;
  if (c.track_confidence) t.subsumer_conf = c.subsumer_conf;
  t.consistent = t.unsatisfiable.empty();
  return t;
}

ov::Result<ElTaxonomy> classify_ontology(OwlOntology ontology, std::size_t max_stored) {
  ElClassifier c = new_el_classifier(std::move(ontology));
  c.track_confidence = true;
  c.max_stored = max_stored;
  init_el_classifier(c);
  saturate_el_classifier(c);
  if (c.over_cap)
    return ov::Error(fmt::format("classification stores more than {} subsumptions and role links", max_stored));
  return collect_el_taxonomy(c);
}

}  // namespace ov::rdf::owl
