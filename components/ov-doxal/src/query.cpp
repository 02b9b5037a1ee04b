#include "ov/doxal/belief.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ov/codec/engine.hpp"
#include "ov/compute/belief.hpp"
#include "ov/stream/telemetry.hpp"

namespace ov::doxal {
namespace {

constexpr std::string_view kQueryTarget = "ov_doxal::query";

double prior_point(const BeliefIndex& idx, const std::string& id) {
  auto it = idx.confidence.find(id);
  return it == idx.confidence.end() ? 0.5 : it->second;
}

double relation_weight(double v, RelationKind k, const AuthorityWeights& w) {
  double x = std::clamp(v, 0.0, 1.0) * std::clamp(w.source_reliability, 0.0, 1.0);
  if (k == RelationKind::Attacks) x *= std::max(w.attack_multiplier, 0.0);
  return x;
}

void accumulate(double& s, double& o, RelationKind k, double v, const AuthorityWeights& w) {
  const double x = relation_weight(v, k, w);
  if (k == RelationKind::Supports) s += x; else o += x;
}

ov::types::BetaDist prior_of(double p, const AuthorityWeights& w) {
  const double c = std::max(w.prior_strength, 0.0);
  return ov::types::BetaDist{c * p + 1.0, c * (1.0 - p) + 1.0};
}

bool has_evidence(double s, double o) { return s != 0 || o != 0; }  // NaN counts as evidence

// The Beta-Bernoulli posterior, nothing when there is no evidence or the
// update refuses the counts.
std::optional<ov::types::BeliefDistribution> update(double p, double s, double o, const AuthorityWeights& w) {
  if (!has_evidence(s, o)) return std::nullopt;
  auto r = ov::compute::conjugate_update(ov::types::BeliefDistribution{prior_of(p, w)},
                                         ov::compute::BernoulliCounts{s, o});
  if (!r) return std::nullopt;
  return std::move(*r);
}

struct TreeBuilder {
  const BeliefIndex& idx;
  const BeliefMemo& memo;
  OnPath on_path;
  std::size_t nodes = 1;  // the root
  bool truncated = false;

  ProofNode build(const std::string& id, std::size_t depth) {
    ProofNode n;
    n.claim = id;
    if (auto it = memo.find(id); it != memo.end()) n.confidence = it->second;
    else n.confidence = prior_point(idx, id);
    const auto* items = idx.relations_of(id);
    if (depth <= kProofDepthLimit && !on_path.count(id) && items && !items->empty()) {
      if (nodes + items->size() > kProofNodeBound) {
        truncated = true;
        n.rule = ProofRule::Asserted;
        return n;
      }
      nodes += items->size();
      on_path.insert(id);
      n.premises.reserve(items->size());
      for (const auto& item : *items) {
        ProofNode c = build(item.source, depth + 1);
        c.rule = item.kind == RelationKind::Supports ? ProofRule::DerivedSupport : ProofRule::DerivedContradiction;
        n.premises.push_back(std::move(c));
      }
      on_path.erase(id);
      n.rule = ProofRule::BayesianUpdate;
      return n;
    }
    n.rule = ProofRule::Asserted;
    return n;
  }
};

bool believed_in(const BeliefIndex& idx, const IdSet& grounded, const std::string& id, double confidence) {
  (void)idx;
  return grounded.count(id) > 0 && confidence >= 0.5;
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

template <class T, class Less>
void merge_sort(std::vector<T>& v, Less less) {
  if (v.size() < 2) return;
  std::vector<T> tmp(v.size());
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      std::size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) {
        if (less(v[b], v[a])) tmp[k++] = std::move(v[b++]);
        else tmp[k++] = std::move(v[a++]);
      }
      while (a < mid) tmp[k++] = std::move(v[a++]);
      while (b < hi) tmp[k++] = std::move(v[b++]);
    }
    v.swap(tmp);
  }
}

}  // namespace

// ---- Status labels ----

std::vector<std::string> doxal_status_label(std::uint64_t supports, std::uint64_t contradictions,
                                            std::uint64_t attacks) {
  if (contradictions != 0 || attacks != 0) return {std::string(kContested)};
  if (supports < 2) return {std::string(kAsserted)};
  return {std::string(kCorroborated)};
}

std::vector<std::string> evidence_status_label(const BeliefIndex& idx, std::string_view claim) {
  std::uint64_t sup = 0, opp = 0;
  if (const auto* items = idx.relations_of(claim))
    for (const auto& r : *items) (r.kind == RelationKind::Supports ? sup : opp) += 1;
  return doxal_status_label(sup, opp, 0);
}

// ---- Posterior and proof trees ----

std::string_view proof_rule_name(ProofRule r) {
  switch (r) {
    case ProofRule::Asserted: return "Asserted";
    case ProofRule::DerivedSupport: return "DerivedSupport";
    case ProofRule::DerivedContradiction: return "DerivedContradiction";
    case ProofRule::BayesianUpdate: return "BayesianUpdate";
  }
  return "Asserted";
}

// Iterative depth-first evaluation: a relation chain of any length costs
// heap, not stack.
double propagated_belief(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w, BeliefMemo& memo,
                         OnPath& on_path) {
  struct Frame {
    std::string id;
    double p;
    const std::vector<RelationRef>* items;
    std::size_t i = 0;
    double s = 0, o = 0;
  };
  std::vector<Frame> stack;
  auto begin = [&](const std::string& id) -> std::optional<double> {
    if (auto it = memo.find(id); it != memo.end()) return it->second;
    const double p = prior_point(idx, id);
    if (on_path.count(id)) return p;
    on_path.insert(id);
    stack.push_back(Frame{id, p, idx.relations_of(id)});
    return std::nullopt;
  };
  if (auto v = begin(std::string(claim))) return *v;
  while (true) {
    Frame& f = stack.back();
    if (f.items && f.i < f.items->size()) {
      const RelationRef& item = (*f.items)[f.i];
      if (auto v = begin(item.source)) {
        Frame& g = stack.back();
        accumulate(g.s, g.o, item.kind, *v, w);
        ++g.i;
      }
      continue;
    }
    double result = f.p;
    if (f.items && !f.items->empty()) {
      if (auto post = update(f.p, f.s, f.o, w)) result = ov::types::mean(*post);
    }
    on_path.erase(f.id);
    memo[f.id] = result;
    stack.pop_back();
    if (stack.empty()) return result;
    Frame& parent = stack.back();
    accumulate(parent.s, parent.o, (*parent.items)[parent.i].kind, result, w);
    ++parent.i;
  }
}

ov::types::BeliefDistribution belief_distribution(const BeliefIndex& idx, std::string_view claim,
                                                  const AuthorityWeights& w) {
  const std::string id(claim);
  const double p = prior_point(idx, id);
  ov::types::BeliefDistribution prior{prior_of(p, w)};
  const auto* items = idx.relations_of(id);
  if (!items || items->empty()) return prior;
  BeliefMemo memo;
  OnPath on_path;
  double s = 0, o = 0;
  for (const auto& item : *items) {
    const double v = propagated_belief(idx, item.source, w, memo, on_path);
    accumulate(s, o, item.kind, v, w);
  }
  if (auto post = update(p, s, o, w)) return *post;
  return prior;
}

BeliefPosterior belief_posterior(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w) {
  BeliefPosterior out;
  out.claim = std::string(claim);
  BeliefMemo memo;
  OnPath on_path;
  out.belief = propagated_belief(idx, claim, w, memo, on_path);
  const auto* items = idx.relations_of(out.claim);
  if (items) {
    for (const auto& item : *items) {
      switch (item.kind) {
        case RelationKind::Supports: out.evidence.push_back(item.source); break;
        case RelationKind::Contradicts: out.contradicting.push_back(item.source); break;
        case RelationKind::Attacks: out.attacking.push_back(item.source); break;
      }
    }
  }
  if (items && !items->empty()) {
    double s = 0, o = 0;
    for (const auto& item : *items) {
      double v;
      if (auto it = memo.find(item.source); it != memo.end()) v = it->second;
      else v = prior_point(idx, item.source);
      accumulate(s, o, item.kind, v, w);
    }
    if (auto post = update(prior_point(idx, out.claim), s, o, w)) {
      Calibration c;
      c.interval = {ov::types::quantile(*post, (1.0 - 0.95) / 2.0), ov::types::quantile(*post, (1.0 + 0.95) / 2.0)};
      c.level = 0.95;
      c.evidence_count = items->size();
      out.calibration = c;
    }
  }
  if (auto it = idx.validity.find(out.claim); it != idx.validity.end()) out.validity = it->second;
  out.flag = idx.flag;
  out.count = idx.count;
  return out;
}

ProofNode evaluate_claim_belief(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w) {
  BeliefMemo memo;
  OnPath on_path;
  propagated_belief(idx, claim, w, memo, on_path);
  TreeBuilder b{idx, memo, {}};
  ProofNode root = b.build(std::string(claim), 0);
  if (b.truncated)
    ov::stream::log_event(ov::log::Level::Warn, kQueryTarget,
                          fmt::format("ov-doxal query: proof tree of '{}' reached its {}-node bound; deeper premises "
                                      "are left unexpanded",
                                      claim, kProofNodeBound),
                          {ov::stream::field_quoted("claim", claim), ov::stream::field_u64("bound", kProofNodeBound)});
  return root;
}

std::pair<std::uint64_t, std::uint64_t> count_proof_rules(const ProofNode& root) {
  std::uint64_t sup = 0, con = 0;
  std::vector<const ProofNode*> stack{&root};
  while (!stack.empty()) {
    const ProofNode* n = stack.back();
    stack.pop_back();
    if (n->rule == ProofRule::DerivedSupport) ++sup;
    if (n->rule == ProofRule::DerivedContradiction) ++con;
    for (const auto& p : n->premises) stack.push_back(&p);
  }
  return {sup, con};
}

// ---- Cited evidence ----

std::vector<CitedEvidence> cited_evidence(const BeliefIndex& idx, std::string_view claim) {
  std::vector<CitedEvidence> out;
  std::vector<std::pair<std::string, std::size_t>> queue;
  std::unordered_set<std::string> visited;
  queue.emplace_back(std::string(claim), 0);
  visited.insert(std::string(claim));
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::string n = queue[head].first;
    const std::size_t d = queue[head].second;
    if (d > kProofDepthLimit || idx.relations.empty()) continue;
    const auto* items = idx.relations_of(n);
    if (!items) continue;
    for (const auto& item : *items) {
      if (!visited.insert(item.source).second) continue;
      if (auto it = idx.provenance.find(item.source); it != idx.provenance.end()) {
        const ProvenanceRecord& pr = it->second;
        if (pr.evidence_span || pr.occurrence_id || pr.blob_ref)
          out.push_back(CitedEvidence{item.source, item.kind, pr.evidence_span, pr.occurrence_id, pr.blob_ref});
      }
      queue.emplace_back(item.source, d + 1);
    }
  }
  return out;
}

// ---- Ranking by provenance ----

std::vector<RankedCandidate> rank_by_provenance(const std::vector<RetrievalCandidate>& candidates,
                                                const RankWeights& weights) {
  const double ws = std::max(weights.similarity, 0.0);
  const double we = std::max(weights.evidence_quality, 0.0);
  const double d = std::max(ws + we, 1e-9);
  std::vector<RankedCandidate> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    const double sim = std::clamp(c.similarity, 0.0, 1.0);
    const double rel = std::clamp(c.source_reliability, 0.0, 1.0);
    const double fresh = std::clamp(c.freshness, 0.0, 1.0);
    double narrowness = 0, saturation = 0;
    if (c.calibration) {
      const double width = std::max(c.calibration->interval.second - c.calibration->interval.first, 0.0);
      narrowness = 1.0 - std::min(width, 1.0);
      const double n = static_cast<double>(c.calibration->evidence_count);
      saturation = n / (n + 2.0);
    }
    const double quality = (rel + saturation + narrowness + fresh) * 0.25;
    const double score = (we * quality + ws * sim) / d;
    out.push_back(RankedCandidate{c.id, score, sim, quality});
  }
  // Stable, highest first; NaN compares equal to everything, so a merge
  // sort (safe with any comparator) keeps such entries in request order.
  merge_sort(out, [](const RankedCandidate& a, const RankedCandidate& b) { return a.score > b.score; });
  return out;
}

// ---- Minimal flip set ----

BeliefIndex index_without_evidence(const BeliefIndex& idx, const IdSet& removed) {
  auto gone = [&](const std::string& id) { return removed.count(id) > 0; };
  BeliefIndex out;
  for (const auto& [k, v] : idx.confidence) if (!gone(k)) out.confidence.emplace(k, v);
  for (const auto& [k, v] : idx.access) if (!gone(k)) out.access.emplace(k, v);
  for (const auto& [k, v] : idx.validity) if (!gone(k)) out.validity.emplace(k, v);
  for (const auto& [k, v] : idx.provenance) if (!gone(k)) out.provenance.emplace(k, v);
  for (const auto& [k, list] : idx.relations) {
    if (gone(k)) continue;
    std::vector<RelationRef> kept;
    for (const auto& r : list) if (!gone(r.source)) kept.push_back(r);
    if (!kept.empty()) out.relations.emplace(k, std::move(kept));
  }
  out.as_of = idx.as_of;
  out.flag = idx.flag;
  out.count = idx.count;
  return out;
}

std::optional<FlipSet> what_evidence_would_change_this(const BeliefIndex& idx, std::string_view claim,
                                                       const AuthorityWeights& w) {
  const std::string id(claim);
  const bool believed_now = is_grounded(idx, id);
  const ProofNode tree = evaluate_claim_belief(idx, id, w);

  // Pre-order over the root's children, first occurrence of each id.
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  std::vector<const ProofNode*> stack;
  for (auto it = tree.premises.rbegin(); it != tree.premises.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const ProofNode* n = stack.back();
    stack.pop_back();
    if (seen.insert(n->claim).second) candidates.push_back(n->claim);
    for (auto it = n->premises.rbegin(); it != n->premises.rend(); ++it) stack.push_back(&*it);
  }
  if (candidates.size() > kFlipCandidateBound) {
    ov::stream::log_event(
        ov::log::Level::Warn, kQueryTarget,
        fmt::format("ov-doxal query: what_evidence_would_change_this truncating candidate evidence set ({} > {}); "
                    "result may miss a larger minimal flip set",
                    candidates.size(), kFlipCandidateBound),
        {ov::stream::field_quoted("claim", id), ov::stream::field_u64("candidates", candidates.size()),
         ov::stream::field_u64("bound", kFlipCandidateBound)});
    candidates.resize(kFlipCandidateBound);
  }
  const std::size_t n = candidates.size();
  const std::size_t kmax = std::min(n, kFlipMaxSize);
  for (std::size_t k = 1; k <= kmax; ++k) {
    // Every k-subset of positions, lexicographic, first position slowest.
    std::vector<std::vector<std::size_t>> subsets;
    std::vector<std::size_t> pos(k);
    for (std::size_t i = 0; i < k; ++i) pos[i] = i;
    while (true) {
      subsets.push_back(pos);
      std::size_t i = k;
      while (i > 0 && pos[i - 1] == n - k + (i - 1)) --i;
      if (i == 0) break;
      ++pos[i - 1];
      for (std::size_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
    }
    for (const auto& s : subsets) {
      IdSet removed;
      for (auto p : s) removed.insert(candidates[p]);
      const bool after = is_grounded(index_without_evidence(idx, removed), id);
      if (after != believed_now) return FlipSet{id, believed_now, std::move(removed), after};
    }
  }
  return std::nullopt;
}

// ---- Claim status ----

std::optional<WhyNot> why_not_believed(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w) {
  const std::string id(claim);
  const IdSet grounded = grounded_extension(idx);
  BeliefMemo memo;
  OnPath on_path;
  const double p = propagated_belief(idx, id, w, memo, on_path);
  const bool accepted = grounded.count(id) > 0;
  if (accepted && p >= 0.5) return std::nullopt;
  WhyNot out;
  out.claim = id;
  out.confidence = p;
  if (!argument_ids(idx).count(id)) {
    out.reason = "Unknown";
  } else if (accepted) {
    out.reason = "InsufficientConfidence";
  } else {
    const IdSet atk = attackers_of(idx, id);
    for (const auto& a : atk)
      if (grounded.count(a)) out.blockers.push_back(a);
    if (!out.blockers.empty()) {
      out.reason = "Contradicted";
    } else {
      out.reason = "Undecided";
      out.competing.assign(atk.begin(), atk.end());
    }
  }
  return out;
}

ClaimStatus claim_status(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w) {
  ClaimStatus st;
  st.claim = std::string(claim);
  BeliefPosterior post = belief_posterior(idx, claim, w);
  st.confidence = post.belief;
  st.evidence = std::move(post.evidence);
  st.contradicting = std::move(post.contradicting);
  st.attacking = std::move(post.attacking);
  const bool accepted = is_grounded(idx, claim);
  st.believed = accepted && st.confidence >= 0.5;
  st.proof = evaluate_claim_belief(idx, claim, w);
  if (!st.believed) st.why_not = why_not_believed(idx, claim, w);
  st.uncertainty = ov::types::variance(belief_distribution(idx, claim, w));
  st.what_would_invalidate = what_evidence_would_change_this(idx, claim, w);
  if (auto it = idx.validity.find(st.claim); it != idx.validity.end()) {
    st.valid_time = TimePair{it->second.valid_from, it->second.valid_until};
    st.tx_time = TimePair{it->second.tx_from, it->second.tx_to};
  }
  st.authority = w;
  return st;
}

// ---- Redacted explanations ----

std::string_view disclosure_level_name(DisclosureLevel l) {
  switch (l) {
    case DisclosureLevel::Full: return "Full";
    case DisclosureLevel::Skeleton: return "Skeleton";
    case DisclosureLevel::ExistenceOnly: return "ExistenceOnly";
  }
  return "Full";
}

std::string_view belief_band(double c) {
  if (c > 0.5) return "Supported";
  if (c < 0.5) return "Contradicted";
  return "Uncertain";
}

bool visible_to_agent(const BeliefIndex& idx, std::string_view id, const NodeReadPolicy& policy) {
  auto it = idx.access.find(std::string(id));
  if (it != idx.access.end()) return policy.can_read_node(it->second);
  return policy.can_read_node(NodeAccessMeta{});
}

namespace {

RedactedNode plain(const ProofNode& n) {
  RedactedNode r{n.claim, std::nullopt, n.rule, n.confidence, {}};
  r.premises.reserve(n.premises.size());
  for (const auto& p : n.premises) r.premises.push_back(plain(p));
  return r;
}

RedactedNode redact(const BeliefIndex& idx, const ProofNode& n, const NodeReadPolicy& policy, bool& hidden_any) {
  RedactedNode r;
  r.rule = n.rule;
  r.confidence = n.confidence;
  r.premises.reserve(n.premises.size());
  for (const auto& p : n.premises) r.premises.push_back(redact(idx, p, policy, hidden_any));
  if (visible_to_agent(idx, n.claim, policy)) {
    r.claim = n.claim;
  } else {
    r.redaction_label = std::string(kRedactedLabel);
    hidden_any = true;
  }
  return r;
}

}  // namespace

RedactedExplanation redacted_explanation(const BeliefIndex& idx, std::string_view claim, const AuthorityWeights& w,
                                         const NodeReadPolicy& policy) {
  const ProofNode tree = evaluate_claim_belief(idx, claim, w);
  RedactedExplanation out;
  out.existence = std::string(belief_band(tree.confidence));
  if (!policy.has_identities()) {
    out.level = DisclosureLevel::Full;
    out.root = plain(tree);
    return out;
  }
  if (!visible_to_agent(idx, claim, policy)) {
    out.level = DisclosureLevel::ExistenceOnly;
    return out;
  }
  bool hidden_any = false;
  out.root = redact(idx, tree, policy, hidden_any);
  out.level = hidden_any ? DisclosureLevel::Skeleton : DisclosureLevel::Full;
  return out;
}

std::pair<std::uint64_t, std::uint64_t> count_redacted_rules(const RedactedExplanation& e) {
  std::uint64_t sup = 0, con = 0;
  if (!e.root) return {0, 0};
  std::vector<const RedactedNode*> stack{&*e.root};
  while (!stack.empty()) {
    const RedactedNode* n = stack.back();
    stack.pop_back();
    if (n->rule == ProofRule::DerivedSupport) ++sup;
    if (n->rule == ProofRule::DerivedContradiction) ++con;
    for (const auto& p : n->premises) stack.push_back(&p);
  }
  return {sup, con};
}

RedactedExplanation explain_with_disclosure(const BeliefIndex& idx, std::string_view claim,
                                            const AuthorityWeights& w, const NodeReadPolicy& policy,
                                            std::optional<DisclosureLevel> requested) {
  RedactedExplanation r = redacted_explanation(idx, claim, w, policy);
  if (!requested || static_cast<int>(r.level) >= static_cast<int>(*requested)) return r;
  if (*requested == DisclosureLevel::ExistenceOnly) {
    r.level = DisclosureLevel::ExistenceOnly;
    r.root.reset();
    return r;
  }
  r.level = DisclosureLevel::Skeleton;  // requested Skeleton over a Full result
  return r;
}

// ---- Belief change report ----

BeliefIndex index_as_of(const BeliefIndex& idx, std::optional<std::uint64_t> valid_time,
                        std::optional<std::uint64_t> tx_time) {
  auto live = [&](const std::string& id) {
    auto it = idx.validity.find(id);
    if (it == idx.validity.end()) return true;
    const Validity& v = it->second;
    if (valid_time) {
      if (v.valid_from && *valid_time < *v.valid_from) return false;
      if (v.valid_until && *valid_time >= *v.valid_until) return false;
    }
    if (tx_time) {
      if (v.tx_from && *tx_time < *v.tx_from) return false;
      if (v.tx_to && *tx_time >= *v.tx_to) return false;
    }
    return true;
  };
  BeliefIndex out;
  for (const auto& [k, v] : idx.confidence) if (live(k)) out.confidence.emplace(k, v);
  for (const auto& [k, list] : idx.relations) {
    if (!live(k)) continue;
    std::vector<RelationRef> kept;
    for (const auto& r : list) if (live(r.source)) kept.push_back(r);
    if (!kept.empty()) out.relations.emplace(k, std::move(kept));
  }
  for (const auto& [k, v] : idx.validity) if (live(k)) out.validity.emplace(k, v);
  out.access = idx.access;
  out.provenance = idx.provenance;
  out.flag = idx.flag;
  out.count = idx.count;
  out.as_of = AsOf{valid_time, tx_time};
  return out;
}

std::vector<BeliefChange> what_changed(const BeliefIndex& idx, std::uint64_t tx_from, std::uint64_t tx_to,
                                       const AuthorityWeights& w) {
  const BeliefIndex before = index_as_of(idx, std::nullopt, tx_from);
  const BeliefIndex after = index_as_of(idx, std::nullopt, tx_to);
  const IdSet ids_before = argument_ids(before), ids_after = argument_ids(after);
  const IdSet g_before = grounded_extension(before), g_after = grounded_extension(after);
  IdSet all = ids_before;
  all.insert(ids_after.begin(), ids_after.end());

  struct Side {
    bool present = false, believed = false;
    double confidence = 0;
    std::vector<std::string> support;
  };
  auto side = [&](const BeliefIndex& x, const IdSet& ids, const IdSet& g, const std::string& id) {
    Side s;
    if (!ids.count(id)) return s;
    s.present = true;
    BeliefPosterior p = belief_posterior(x, id, w);
    s.confidence = p.belief;
    s.believed = believed_in(x, g, id, p.belief);
    s.support = sorted_unique(std::move(p.evidence));
    return s;
  };

  std::vector<BeliefChange> out;
  for (const auto& id : all) {
    const Side b = side(before, ids_before, g_before, id);
    const Side a = side(after, ids_after, g_after, id);
    if (b.present && a.present && b.believed == a.believed &&
        std::fabs(a.confidence - b.confidence) < 1e-9)
      continue;
    BeliefChange c;
    c.id = id;
    c.believed_before = b.believed;
    c.believed_after = a.believed;
    c.confidence_before = b.confidence;
    c.confidence_after = a.confidence;
    std::set_difference(a.support.begin(), a.support.end(), b.support.begin(), b.support.end(),
                        std::back_inserter(c.evidence_added));
    std::set_difference(b.support.begin(), b.support.end(), a.support.begin(), a.support.end(),
                        std::back_inserter(c.evidence_removed));
    if (!b.present) {
      c.reason = fmt::format("{}: first recorded between tx {} and {}", id, tx_from, tx_to);
    } else if (!a.present) {
      c.reason = fmt::format("{}: no longer recorded as of tx {} (was live at tx {})", id, tx_to, tx_from);
    } else if (b.believed == a.believed) {
      c.reason = fmt::format("{}: confidence changed {:.3f} -> {:.3f} (belief unchanged: {})", id, b.confidence,
                             a.confidence, a.believed);
    } else {
      c.reason = fmt::format("{}: belief flipped {} -> {} (confidence {:.3f} -> {:.3f})", id, b.believed,
                             a.believed, b.confidence, a.confidence);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Reply bodies, by the declared reply records ----

namespace {

records::ProofRule rule_of(ProofRule r) { return static_cast<records::ProofRule>(r); }

records::DerivationNode derivation_of(const ProofNode& n) {
  records::DerivationNode out{n.claim, rule_of(n.rule), n.confidence, {}};
  out.premises.reserve(n.premises.size());
  for (const auto& p : n.premises) out.premises.push_back(derivation_of(p));
  return out;
}

records::RedactedDerivationNode redacted_of(const RedactedNode& n) {
  records::RedactedDerivationNode out{n.claim, n.redaction_label, rule_of(n.rule), n.confidence, {}};
  out.premises.reserve(n.premises.size());
  for (const auto& p : n.premises) out.premises.push_back(redacted_of(p));
  return out;
}

template <class T>
ov::codec::Bytes encode_reply(const T& reply) {
  ov::codec::Bytes out;
  ov::codec::Writer wr(out);
  ov::codec::encode(wr, ov::codec::type_of<T>(), &reply);
  return out;
}

}  // namespace

void write_proof_node(ov::codec::Writer& wr, const ProofNode& n) {
  const auto node = derivation_of(n);
  ov::codec::encode(wr, ov::codec::type_of<records::DerivationNode>(), &node);
}

ov::codec::Bytes encode_status_reply(const ClaimStatus& s) {
  records::DoxalStatusReply reply;
  auto& st = reply.status;
  st.claim = s.claim;
  st.believed = s.believed;
  st.confidence = s.confidence;
  st.uncertainty = s.uncertainty;
  st.proof = derivation_of(s.proof);
  if (s.why_not)
    st.why_not = records::WhyNotExplanation{s.why_not->claim, s.why_not->reason, s.why_not->blockers,
                                            s.why_not->competing, s.why_not->confidence};
  st.evidence = s.evidence;
  st.contradicting = s.contradicting;
  st.attacking = s.attacking;
  st.authority = {s.authority.source_reliability, s.authority.attack_multiplier, s.authority.prior_strength};
  st.valid_time = s.valid_time;
  st.tx_time = s.tx_time;
  if (const auto& f = s.what_would_invalidate)
    st.what_would_invalidate = records::InvalidationCheck{
        f->claim, f->believed_now, {f->evidence_ids.begin(), f->evidence_ids.end()}, f->believed_after};
  return encode_reply(reply);
}

ov::codec::Bytes encode_redacted_reply(const RedactedExplanation& e) {
  records::DisclosedBeliefReply reply{static_cast<records::DisclosureLevel>(e.level), e.existence, std::nullopt};
  if (e.root) reply.root = redacted_of(*e.root);
  return encode_reply(reply);
}

ov::codec::Bytes encode_changes_reply(const std::vector<BeliefChange>& changes) {
  return encode_reply(records::WhatChangedReply{changes});
}

}  // namespace ov::doxal
