#include "ov/doxal/tms.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include <fmt/format.h>

#include "ov/stream/telemetry.hpp"

namespace ov::doxal {
namespace {

constexpr std::string_view kTarget = "ov_doxal::tms";

bool is_attack(RelationKind k) { return k == RelationKind::Contradicts || k == RelationKind::Attacks; }

// Dense form of an attack map over at most kArgumentBound arguments:
// attackers[i] has bit j set when ids[j] attacks ids[i].
struct DenseFramework {
  std::vector<const std::string*> ids;
  std::vector<std::uint32_t> attackers;
};

DenseFramework dense(const AttackMap& m) {
  DenseFramework d;
  std::map<std::string_view, std::size_t> pos;
  for (const auto& [id, _] : m) {
    pos.emplace(id, d.ids.size());
    d.ids.push_back(&id);
  }
  d.attackers.assign(d.ids.size(), 0);
  std::size_t i = 0;
  for (const auto& [id, set] : m) {
    for (const auto& a : set) {
      auto it = pos.find(a);
      if (it != pos.end()) d.attackers[i] |= (std::uint32_t{1} << it->second);
    }
    ++i;
  }
  return d;
}

IdSet to_set(const DenseFramework& d, std::uint32_t mask) {
  IdSet s;
  for (std::size_t i = 0; i < d.ids.size(); ++i)
    if (mask & (std::uint32_t{1} << i)) s.insert(*d.ids[i]);
  return s;
}

struct Search {
  const DenseFramework& d;
  std::size_t budget = kBranchBudget;
  bool exhausted = false;
  std::vector<std::uint32_t> out;

  // Depth-first over positions, exclude branch first; explicit stack so
  // the order of the results equals the recursive formulation.
  void run() {
    const std::size_t n = d.ids.size();
    struct Frame { std::size_t depth; std::uint32_t set; int stage; };
    std::vector<Frame> stack;
    stack.push_back({0, 0, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.stage == 0) {
        if (budget == 0) { exhausted = true; stack.pop_back(); continue; }
        --budget;
        if (f.depth == n) { out.push_back(f.set); stack.pop_back(); continue; }
        f.stage = 1;
        Frame child{f.depth + 1, f.set, 0};
        stack.push_back(child);
        continue;
      }
      if (f.stage == 1) {
        f.stage = 2;
        if (exhausted) { stack.pop_back(); continue; }
        const std::size_t x = f.depth;
        const std::uint32_t bit = std::uint32_t{1} << x;
        bool self = d.attackers[x] & bit;
        bool x_attacks_member = false;
        for (std::size_t m = 0; m < n && !x_attacks_member; ++m)
          if ((f.set & (std::uint32_t{1} << m)) && (d.attackers[m] & bit)) x_attacks_member = true;
        bool member_attacks_x = (d.attackers[x] & f.set) != 0;
        if (self || x_attacks_member || member_attacks_x) { stack.pop_back(); continue; }
        Frame child{f.depth + 1, f.set | bit, 0};
        stack.push_back(child);
        continue;
      }
      stack.pop_back();
    }
  }
};

// The candidate masks, or nothing above the argument bound.
std::optional<std::pair<DenseFramework, std::vector<std::uint32_t>>> dense_candidates(const AttackMap& m,
                                                                                     std::string_view caller) {
  const std::size_t n = m.size();
  if (n > kArgumentBound) {
    ov::stream::log_event(
        ov::log::Level::Warn, kTarget,
        fmt::format("ov-doxal tms: skipping full admissible-set search ({} arguments > {}); caller should fall back "
                    "to grounded_extension",
                    n, kArgumentBound),
        {ov::stream::field("caller", caller), ov::stream::field_u64("arguments", n),
         ov::stream::field_u64("bound", kArgumentBound)});
    return std::nullopt;
  }
  DenseFramework d = dense(m);
  Search s{d, kBranchBudget, false, {}};
  s.run();
  if (s.exhausted)
    ov::stream::log_event(
        ov::log::Level::Warn, kTarget,
        fmt::format("ov-doxal tms: admissible-set search hit its {}-node branch budget; results may be incomplete "
                    "(not exhaustive)",
                    kBranchBudget),
        {ov::stream::field("caller", caller), ov::stream::field_u64("arguments", n),
         ov::stream::field_u64("budget", kBranchBudget)});
  return std::make_pair(std::move(d), std::move(s.out));
}

}  // namespace

IdSet argument_ids(const BeliefIndex& idx) {
  IdSet ids;
  for (const auto& [id, _] : idx.confidence) ids.insert(id);
  for (const auto& [id, list] : idx.relations) {
    ids.insert(id);
    for (const auto& r : list) ids.insert(r.source);
  }
  return ids;
}

IdSet attackers_of(const BeliefIndex& idx, std::string_view id) {
  IdSet out;
  const auto* list = idx.relations_of(id);
  if (!list) return out;
  for (const auto& item : *list) {
    if (!is_attack(item.kind)) continue;
    out.insert(item.source);
    std::unordered_set<std::string> visited{item.source};
    std::vector<std::string> stack{item.source};
    while (!stack.empty()) {
      std::string z = std::move(stack.back());
      stack.pop_back();
      const auto* zl = idx.relations_of(z);
      if (!zl) continue;
      for (const auto& s : *zl) {
        if (s.kind != RelationKind::Supports) continue;
        if (visited.insert(s.source).second) {
          out.insert(s.source);
          stack.push_back(s.source);
        }
      }
    }
  }
  return out;
}

AttackMap attack_map(const BeliefIndex& idx) {
  AttackMap m;
  for (const auto& id : argument_ids(idx)) m.emplace(id, attackers_of(idx, id));
  return m;
}

bool attacks(const AttackMap& m, std::string_view x, std::string_view y) {
  auto it = m.find(std::string(y));
  return it != m.end() && it->second.count(std::string(x)) > 0;
}

IdSet grounded_extension(const BeliefIndex& idx) {
  const AttackMap m = attack_map(idx);
  std::map<std::string_view, Label> label;
  for (const auto& [id, _] : m) label.emplace(id, Label::Undecided);
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& [id, atk] : m) {
      Label& l = label.at(id);
      if (l != Label::Undecided) continue;
      bool all_out = true, any_in = false;
      for (const auto& a : atk) {
        Label la = label.at(a);
        if (la != Label::Out) all_out = false;
        if (la == Label::In) any_in = true;
      }
      if (all_out) { l = Label::In; changed = true; }
      else if (any_in) { l = Label::Out; changed = true; }
    }
  }
  IdSet out;
  for (const auto& [id, l] : label)
    if (l == Label::In) out.emplace(id);
  return out;
}

bool is_grounded(const BeliefIndex& idx, std::string_view id) {
  return grounded_extension(idx).count(std::string(id)) > 0;
}

std::optional<CandidateSets> candidate_sets(const BeliefIndex& idx, std::string_view caller) {
  AttackMap m = attack_map(idx);
  auto c = dense_candidates(m, caller);
  if (!c) return std::nullopt;
  CandidateSets out;
  out.sets.reserve(c->second.size());
  for (auto mask : c->second) out.sets.push_back(to_set(c->first, mask));
  out.attack_map = std::move(m);
  return out;
}

std::vector<IdSet> stable_extensions(const BeliefIndex& idx) {
  const AttackMap m = attack_map(idx);
  auto c = dense_candidates(m, "stable_extensions");
  std::vector<IdSet> out;
  if (!c) return out;
  const auto& d = c->first;
  const std::size_t n = d.ids.size();
  for (auto s : c->second) {
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      if (s & (std::uint32_t{1} << i)) continue;
      if ((d.attackers[i] & s) == 0) ok = false;
    }
    if (ok) out.push_back(to_set(d, s));
  }
  return out;
}

std::vector<IdSet> preferred_extensions(const BeliefIndex& idx) {
  const AttackMap m = attack_map(idx);
  auto c = dense_candidates(m, "preferred_extensions");
  if (!c) return {grounded_extension(idx)};
  const auto& d = c->first;
  const std::size_t n = d.ids.size();
  std::vector<std::uint32_t> admissible;
  for (auto s : c->second) {
    bool ok = true;
    for (std::size_t a = 0; a < n && ok; ++a) {
      if (!(s & (std::uint32_t{1} << a))) continue;
      if (d.attackers[a] & s) ok = false;  // conflict-free
      for (std::size_t b = 0; b < n && ok; ++b) {
        if (!(d.attackers[a] & (std::uint32_t{1} << b))) continue;
        if ((d.attackers[b] & s) == 0) ok = false;  // undefended attacker
      }
    }
    if (ok) admissible.push_back(s);
  }
  std::stable_sort(admissible.begin(), admissible.end(),
                   [](std::uint32_t a, std::uint32_t b) { return std::popcount(a) > std::popcount(b); });
  std::vector<std::uint32_t> maximal;
  for (auto s : admissible) {
    bool subset = false;
    for (auto r : maximal)
      if ((s & r) == s) { subset = true; break; }
    if (!subset) maximal.push_back(s);
  }
  std::vector<IdSet> out;
  for (auto s : maximal) out.push_back(to_set(d, s));
  return out;
}

ov::Result<ConflictResolution> resolve_conflict(const BeliefIndex& idx, std::string_view semantics,
                                                const std::vector<std::string>& ids) {
  ConflictResolution out;
  if (semantics == "grounded") {
    IdSet g = grounded_extension(idx);
    for (const auto& id : ids) {
      if (g.count(id)) {
        out.surviving.push_back(id);
        continue;
      }
      bool defeated = false;
      for (const auto& a : attackers_of(idx, id))
        if (g.count(a)) { defeated = true; break; }
      (defeated ? out.defeated : out.undecided).push_back(id);
    }
    out.extension_sets.push_back(std::move(g));
    return out;
  }
  if (semantics != "preferred" && semantics != "stable")
    return ov::Error{
        fmt::format("ResolveConflict: unknown semantics '{}' (expected grounded|preferred|stable)", semantics)};
  out.extension_sets = semantics == "preferred" ? preferred_extensions(idx) : stable_extensions(idx);
  for (const auto& id : ids) {
    std::size_t in = 0;
    for (const auto& e : out.extension_sets) in += e.count(id);
    if (!out.extension_sets.empty() && in == out.extension_sets.size()) out.surviving.push_back(id);
    else if (!out.extension_sets.empty() && in == 0) out.defeated.push_back(id);
    else out.undecided.push_back(id);
  }
  return out;
}

}  // namespace ov::doxal
