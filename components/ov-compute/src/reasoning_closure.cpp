#include <algorithm>
#include <unordered_set>

#include "ov/compute/closure.hpp"

namespace ov::compute {

IdPairs CpuJoinBackend::join(const IdPairs& left, const IdPairs& right) const {
  IdPairs out;
  if (left.empty() || right.empty()) return out;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_first;
  for (const auto& [b, c] : right) by_first[b].push_back(c);
  for (const auto& [a, b] : left) {
    auto it = by_first.find(b);
    if (it == by_first.end()) continue;
    for (auto c : it->second) out.emplace_back(a, c);
  }
  return out;
}

std::uint32_t SymbolInterner::intern(std::string_view text) {
  auto it = ids.find(std::string(text));
  if (it != ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts.size());
  texts.emplace_back(text);
  ids.emplace(std::string(text), id);
  return id;
}

namespace {

struct Triple {
  std::uint32_t s, o, p;
  bool operator==(const Triple&) const = default;
};
struct TripleHash {
  std::size_t operator()(const Triple& t) const {
    std::uint64_t h = (std::uint64_t(t.s) << 32) ^ t.o;
    h ^= std::uint64_t(t.p) * 0x9E3779B97F4A7C15ULL;
    return std::hash<std::uint64_t>()(h);
  }
};

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }

}  // namespace

ClosureResult reasoning_closure(const std::vector<TypeFact>& types, const std::vector<EdgeFact>& triples,
                                TextPairs subclass, TextPairs subproperty,
                                std::vector<std::string> symmetric, std::vector<std::string> transitive,
                                TextPairs inverse, const JoinBackend& backend) {
  SymbolInterner in;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> supers, superprops;
  for (const auto& [c, d] : subclass) {
    const auto ci = in.intern(c);
    supers[ci].push_back(in.intern(d));
  }
  for (const auto& [p, q] : subproperty) {
    const auto pi = in.intern(p);
    superprops[pi].push_back(in.intern(q));
  }
  std::unordered_set<std::uint32_t> sym, trans;
  for (const auto& p : symmetric) sym.insert(in.intern(p));
  for (const auto& p : transitive) trans.insert(in.intern(p));
  std::unordered_map<std::uint32_t, std::uint32_t> inv;
  for (const auto& [p, q] : inverse) {
    const auto pi = in.intern(p), qi = in.intern(q);
    inv[pi] = qi;
    inv[qi] = pi;
  }

  std::unordered_set<std::uint64_t> known_types;
  std::unordered_set<Triple, TripleHash> known_triples;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> type_delta;
  std::vector<Triple> triple_delta;
  std::unordered_map<std::uint32_t, IdPairs> edges_of;  // transitive predicate -> known pairs
  for (const auto& [x, c] : types) {
    const auto xi = in.intern(x), ci = in.intern(c);
    if (known_types.insert(pair_key(xi, ci)).second) type_delta.emplace_back(xi, ci);
  }
  for (const auto& [s, o, p] : triples) {
    const Triple t{in.intern(s), in.intern(o), in.intern(p)};
    if (!known_triples.insert(t).second) continue;
    triple_delta.push_back(t);
    if (trans.count(t.p)) edges_of[t.p].emplace_back(t.s, t.o);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> derived_types;
  std::vector<Triple> derived_triples;
  for (int iter = 0; iter < kClosureMaxIterations && (!type_delta.empty() || !triple_delta.empty()); ++iter) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> type_cand;
    std::vector<Triple> triple_cand;
    for (const auto& [x, c] : type_delta) {
      auto it = supers.find(c);
      if (it == supers.end()) continue;
      for (auto d : it->second) type_cand.emplace_back(x, d);
    }
    for (const auto& t : triple_delta) {
      if (auto it = superprops.find(t.p); it != superprops.end())
        for (auto q : it->second) triple_cand.push_back({t.s, t.o, q});
      if (sym.count(t.p)) triple_cand.push_back({t.o, t.s, t.p});
      if (auto it = inv.find(t.p); it != inv.end()) triple_cand.push_back({t.o, t.s, it->second});
    }
    if (!trans.empty()) {
      std::vector<std::uint32_t> preds;
      std::unordered_map<std::uint32_t, IdPairs> delta_of;
      for (const auto& t : triple_delta) {
        if (!trans.count(t.p)) continue;
        auto [it, fresh] = delta_of.try_emplace(t.p);
        if (fresh) preds.push_back(t.p);
        it->second.emplace_back(t.s, t.o);
      }
      for (auto p : preds) {
        const auto& d = delta_of[p];
        const auto& all = edges_of[p];
        for (const auto& [a, c] : backend.join(d, all)) triple_cand.push_back({a, c, p});
        for (const auto& [a, c] : backend.join(all, d)) triple_cand.push_back({a, c, p});
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> next_types;
    for (const auto& [x, d] : type_cand) {
      if (!known_types.insert(pair_key(x, d)).second) continue;
      next_types.emplace_back(x, d);
      derived_types.emplace_back(x, d);
    }
    std::vector<Triple> next_triples;
    for (const auto& t : triple_cand) {
      if (!known_triples.insert(t).second) continue;
      next_triples.push_back(t);
      derived_triples.push_back(t);
      if (trans.count(t.p)) edges_of[t.p].emplace_back(t.s, t.o);
    }
    type_delta = std::move(next_types);
    triple_delta = std::move(next_triples);
  }
  ClosureResult r;
  for (const auto& [x, c] : derived_types) r.derived_types.emplace_back(in.texts[x], in.texts[c]);
  for (const auto& t : derived_triples) r.derived_triples.emplace_back(in.texts[t.s], in.texts[t.o], in.texts[t.p]);
  return r;
}

}  // namespace ov::compute
