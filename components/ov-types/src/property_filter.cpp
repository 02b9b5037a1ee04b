#include "ov/types/property_filter.hpp"

namespace ov::types {

std::string json_value_text(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.as_string();
  return to_json_text(v);
}

Ordering compare_json_values(const Value& a, const Value& b) {
  auto na = a.number_f64(), nb = b.number_f64();
  if (na && nb) {
    if (*na < *nb) return Ordering::Less;
    if (*na > *nb) return Ordering::Greater;
    if (*na == *nb) return Ordering::Equal;
    return Ordering::Incomparable;
  }
  int c = json_value_text(a).compare(json_value_text(b));
  return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
}

namespace {

const Value* lookup(const Object& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

bool op_holds(CompareOp op, Ordering c) {
  switch (op) {
    case CompareOp::Eq: return c == Ordering::Equal;
    case CompareOp::Ne: return c != Ordering::Equal;
    case CompareOp::Lt: return c == Ordering::Less;
    case CompareOp::Le: return c != Ordering::Greater;
    case CompareOp::Gt: return c == Ordering::Greater;
    case CompareOp::Ge: return c != Ordering::Less;
  }
  return false;
}

struct Matcher {
  const Object& m;

  bool operator()(const FilterAnd& f) const {
    for (const auto& p : f.parts)
      if (!eval(p)) return false;
    return true;
  }
  bool operator()(const FilterOr& f) const {
    for (const auto& p : f.parts)
      if (eval(p)) return true;
    return false;
  }
  bool operator()(const FilterNot&) const { return false; }  // handled in eval
  bool operator()(const FilterCompare& f) const {
    const Value* p = lookup(m, f.key);
    if (!p || f.value.is_null()) return false;
    Ordering c = compare_json_values(*p, f.value);
    if (c == Ordering::Incomparable) return false;
    return op_holds(f.op, c);
  }
  bool operator()(const FilterIn& f) const {
    const Value* p = lookup(m, f.key);
    if (!p) return false;
    for (const auto& v : f.values) {
      if (v.is_null()) continue;
      if (compare_json_values(*p, v) == Ordering::Equal) return true;
    }
    return false;
  }
  bool operator()(const FilterBetween& f) const {
    const Value* p = lookup(m, f.key);
    if (!p || f.low.is_null() || f.high.is_null()) return false;
    Ordering lo = compare_json_values(*p, f.low);
    Ordering hi = compare_json_values(*p, f.high);
    return (lo == Ordering::Equal || lo == Ordering::Greater) &&
           (hi == Ordering::Less || hi == Ordering::Equal);
  }
  bool operator()(const FilterIsNull& f) const { return lookup(m, f.key) == nullptr; }
  bool operator()(const FilterIsNotNull& f) const { return lookup(m, f.key) != nullptr; }

  bool eval(const PropertyFilter& f) const {
    // A chain of Not reduces to its parity; walking it needs no recursion.
    const PropertyFilter* cur = &f;
    bool negated = false;
    while (const auto* n = std::get_if<FilterNot>(&cur->node)) {
      negated = !negated;
      if (!n->inner) return negated;  // an empty Not negates a false member
      cur = n->inner.get();
    }
    bool r = std::visit(*this, cur->node);
    return negated ? !r : r;
  }
};

}  // namespace

bool property_filter_matches(const PropertyFilter& filter, const Object& properties) {
  return Matcher{properties}.eval(filter);
}

bool resource_selector_matches(const ResourceSelector& s, const ResourceRef& target) {
  switch (s.kind) {
    case ResourceSelector::Kind::All: return true;
    case ResourceSelector::Kind::Graph: return target.graph == s.text;
    case ResourceSelector::Kind::Label: return target.label && *target.label == s.text;
    case ResourceSelector::Kind::Pattern: break;
  }
  const std::string& p = s.text;
  std::string_view name = target.graph;
  if (p.empty()) return name.empty();
  bool starts = p.front() == '*';
  bool ends = p.back() == '*';
  if (starts && ends) {
    if (p.size() <= 2) return true;
    std::string_view mid = std::string_view(p).substr(1, p.size() - 2);
    return name.find(mid) != std::string_view::npos;
  }
  if (ends) return name.starts_with(std::string_view(p).substr(0, p.size() - 1));
  if (starts) return name.ends_with(std::string_view(p).substr(1));
  return name == p;
}

}  // namespace ov::types
