#include "ov/plan/provenance.hpp"

#include <algorithm>
#include <unordered_set>

#include "ov/core/value_codec.hpp"

namespace ov::plan {

std::optional<RelationKind> relation_kind(std::string_view type) {
  std::string t(type);
  for (auto& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (t == "SUPPORTS" || t == "SUPPORTS_BELIEF" || t == "HAS_EVIDENCE" || t == "CORROBORATES")
    return RelationKind::Support;
  if (t == "REFUTES" || t == "CONTRADICTS" || t == "CONTRADICTS_BELIEF") return RelationKind::Rebuttal;
  if (t == "ATTACKS" || t == "DEFEATS" || t == "UNDERCUTS") return RelationKind::Attack;
  return std::nullopt;
}

namespace {

// The relation kind of one stored edge record, if it is an evidence edge.
std::optional<RelationKind> edge_kind(const ov::core::PropBuf& buf) {
  if (!buf) return std::nullopt;
  auto obj = ov::core::decode_map(*buf);
  if (!obj) return std::nullopt;
  auto it = obj->find("relationship_type");
  if (it == obj->end() || !it->second.is_string()) return std::nullopt;
  return relation_kind(it->second.as_string());
}

constexpr std::size_t kMaxTreeDepth = 32;
// The explanation tree repeats shared sub-claims once per path; a budget of
// visited tree nodes keeps a dense evidence graph from taking exponential time.
constexpr std::size_t kMaxTreeVisits = 1u << 20;

void walk_tree(const BeliefIndex& idx, const std::string& id, std::size_t depth, std::vector<std::string>& path,
               std::unordered_set<std::string>& seen, std::vector<std::string>& out, std::size_t& budget) {
  if (depth >= kMaxTreeDepth) return;
  if (std::find(path.begin(), path.end(), id) != path.end() && depth > 0) return;
  auto it = idx.claims.find(id);
  if (it == idx.claims.end()) return;
  path.push_back(id);
  for (auto& item : it->second) {
    if (budget == 0) break;
    --budget;
    if (seen.insert(item.item).second) out.push_back(item.item);
    // An id already on the path is a leaf: its own evidence is not expanded.
    if (std::find(path.begin(), path.end(), item.item) == path.end())
      walk_tree(idx, item.item, depth + 1, path, seen, out, budget);
  }
  path.pop_back();
}

std::optional<std::uint64_t> uint_prop(const ov::types::Object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

}  // namespace

BeliefIndex build_belief_index(const ov::core::GraphView& view) {
  BeliefIndex idx;
  for (const auto& [key, list] : view.edge_properties) {
    for (auto& buf : list) {
      auto k = edge_kind(buf);
      if (k) idx.claims[key.target].push_back({key.source, *k});
    }
  }
  return idx;
}

std::vector<std::string> claim_proof_ids(const BeliefIndex& index, const std::string& claim) {
  std::vector<std::string> out, path;
  std::unordered_set<std::string> seen;
  std::size_t budget = kMaxTreeVisits;
  walk_tree(index, claim, 0, path, seen, out, budget);
  return out;
}

std::vector<ProvenanceRow> explain_provenance(const Rows& rows, const ov::core::GraphView& graph) {
  std::vector<ProvenanceRow> out;
  if (rows.empty()) return out;
  BeliefIndex idx = build_belief_index(graph);
  std::unordered_map<std::string, std::vector<std::string>> conflicts;
  for (const auto& [key, list] : graph.edge_properties) {
    for (auto& buf : list) {
      auto k = edge_kind(buf);
      if (!k || *k == RelationKind::Support) continue;
      conflicts[key.source].push_back(key.target);
      conflicts[key.target].push_back(key.source);
    }
  }
  for (auto& row : rows) {
    ProvenanceRow p;
    p.id = row.id;
    p.score = row.score;
    auto props = graph.view_node_properties(row.id);
    if (props) {
      auto nt = props->find("node_type");
      if (nt != props->end()) {
        if (nt->second.is_string()) p.kind = nt->second.as_string();
      } else if (auto t = props->find("type"); t != props->end() && t->second.is_string()) {
        p.kind = t->second.as_string();
      }
      if (auto c = props->find("confidence"); c != props->end() && c->second.number_f64())
        p.confidence = *c->second.number_f64();
      p.valid_from = uint_prop(*props, "valid_from");
      p.valid_until = uint_prop(*props, "valid_until");
      p.tx_from = uint_prop(*props, "tx_from");
      p.tx_to = uint_prop(*props, "tx_to");
    }
    p.anchors = node_evidence_anchor(props, p.kind, row.id);
    if (auto c = idx.claims.find(row.id); c != idx.claims.end()) {
      std::size_t supports = 0;
      bool contested = false;
      for (auto& item : c->second) {
        if (item.kind == RelationKind::Support) ++supports;
        else contested = true;
      }
      p.policy_labels.push_back(contested ? "doxal:contested"
                                          : supports >= 2 ? "doxal:corroborated" : "doxal:asserted");
    }
    if (auto c = conflicts.find(row.id); c != conflicts.end()) {
      p.contradiction_ids = c->second;
      std::sort(p.contradiction_ids.begin(), p.contradiction_ids.end());
      p.contradiction_ids.erase(std::unique(p.contradiction_ids.begin(), p.contradiction_ids.end()),
                                p.contradiction_ids.end());
    }
    p.proof_ids = claim_proof_ids(idx, row.id);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace ov::plan
