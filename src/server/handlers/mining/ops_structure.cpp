// The operations over item sets and the graph's own structure: association
// rules and communities.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "ov/compute/community.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/mining/ops.hpp"

namespace ov::server::mining {

namespace c = ov::compute;

// ---- association rules

namespace {

c::AssociationAlgorithm kernel_algorithm(m::AssociationAlgorithm a) {
  // The two enumerations order the algorithms differently: match by name.
  switch (a) {
    case m::AssociationAlgorithm::Apriori: return c::AssociationAlgorithm::Apriori;
    case m::AssociationAlgorithm::Eclat: return c::AssociationAlgorithm::Eclat;
    default: return c::AssociationAlgorithm::FpGrowth;
  }
}

// Explicit transactions as given; else one transaction per labelled node:
// its qualifying neighbours' item texts, sorted and distinct.
template <class Source>
std::vector<std::vector<std::string>> gather_item_lists(const MiningScope& s,
                                                        const std::vector<std::vector<std::string>>& given,
                                                        const std::optional<Source>& source, bool sort_items) {
  if (!given.empty() || !source) return given;
  std::vector<std::vector<std::string>> out;
  for (const auto& [t, props] : labelled_nodes(s, source->node_label, source->limit)) {
    std::vector<std::string> items;
    for (const auto& w : neighbors_by_direction(s.graph, t, source->direction)) {
      if (!s.readable(w)) continue;
      if (source->relation && !has_edge_with_relation(s.graph, t, w, source->direction, *source->relation)) continue;
      if (auto item = node_attribute_text(s.graph, w, source->item_field)) items.push_back(std::move(*item));
    }
    if (sort_items) {
      std::sort(items.begin(), items.end());
      items.erase(std::unique(items.begin(), items.end()), items.end());
    }
    if (!items.empty()) out.push_back(std::move(items));
  }
  return out;
}

// A rule as the reply lists it; its result node adds the type.
Json::Object rule_json(const c::AssociationRule& r) {
  Json::Object o;
  o["antecedent"] = text_array(r.antecedent);
  o["confidence"] = Json::number(r.confidence);
  o["consequent"] = text_array(r.consequent);
  o["lift"] = Json::number(r.lift);
  o["support"] = Json::number(r.support);
  return o;
}

}  // namespace

std::string association_rule_node_id(const std::vector<std::string>& antecedent,
                                     const std::vector<std::string>& consequent) {
  return mining_node_id("assocrule", DigestInput().list(antecedent).sep().list(consequent));
}

Outcome handle_mine_associate(const MiningScope& s, const m::MineAssociateParams& p) {
  auto transactions = gather_item_lists(s, p.transactions, p.source, true);
  OV_ASSIGN_OR_RETURN(auto rules, c::mine_association_rules(transactions, p.min_support, p.min_confidence,
                                                            kernel_algorithm(p.algorithm)));
  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& r : rules) {
      const auto id = association_rule_node_id(r.antecedent, r.consequent);
      Json::Object props = rule_json(r);
      props["type"] = Json::string("AssociationRule");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      for (const auto& item : r.antecedent) link_result(s.graph, id, item, "RULE_ITEM");
      for (const auto& item : r.consequent) link_result(s.graph, id, item, "RULE_ITEM");
      ++written;
    }
    if (p.as_claim) {
      const std::string key =
          p.source ? "txn:" + p.source->node_label + "/" + p.source->direction : std::string("txn:explicit");
      for (const auto& r : rules)
        record_mining_claim(s, association_rule_node_id(r.antecedent, r.consequent), "association",
                            clamp01(r.support * r.confidence), key);
    }
  }
  Json::Array out_rules;
  for (const auto& r : rules) out_rules.push_back(Json::object(rule_json(r)));
  Json::Object out;
  out["n_rules"] = Json::uint(rules.size());
  out["n_transactions"] = Json::uint(transactions.size());
  out["rules"] = Json::array(std::move(out_rules));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- communities

namespace {

struct CommunityInput {
  c::ProjectedGraph graph;
  std::vector<std::string> node_ids;  // by position
};

// The projected nodes (all, or those of one type; a node without a type
// has the type "_") ordered by id, so positions, and with them the
// kernel's input, do not depend on insertion order; every edge between two
// of them weighs 1, parallel edges add up.
CommunityInput build_community_graph(const MiningScope& s, const std::optional<std::string>& label) {
  CommunityInput in;
  std::vector<std::pair<std::string, ov::codec::Bytes>> nodes = s.graph.list_nodes();
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<std::string, std::uint64_t> position;
  for (const auto& [id, props] : nodes) {
    if (!s.readable(id)) continue;
    if (label && node_type_from_properties(ov::codec::ByteView(props.data(), props.size())).value_or("_") != *label)
      continue;
    position.emplace(id, in.node_ids.size());
    in.node_ids.push_back(id);
  }
  const std::size_t n = in.node_ids.size();
  std::vector<std::map<std::uint64_t, double>> out(n), inc(n);
  for (const auto& [src, dst, props] : s.graph.list_edges()) {
    auto a = position.find(src);
    auto b = position.find(dst);
    if (a == position.end() || b == position.end()) continue;
    out[a->second][b->second] += 1.0;
    inc[b->second][a->second] += 1.0;
  }
  in.graph.ids.resize(n);
  in.graph.out_lists.resize(n);
  in.graph.in_lists.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    in.graph.ids[i] = i;
    in.graph.index_of.emplace(i, i);
    in.graph.out_lists[i].assign(out[i].begin(), out[i].end());
    in.graph.in_lists[i].assign(inc[i].begin(), inc[i].end());
  }
  return in;
}

std::vector<std::string> member_names(const c::DetectedCommunity& cm, const std::vector<std::string>& node_ids) {
  std::vector<std::string> names;
  names.reserve(cm.members.size());
  for (auto p : cm.members) names.push_back(p < node_ids.size() ? node_ids[p] : std::to_string(p));
  return names;
}

std::string community_node_id(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return mining_node_id("community", DigestInput().list(names));
}

}  // namespace

Outcome handle_mine_community(const MiningScope& s, const m::MineCommunityParams& p) {
  auto in = build_community_graph(s, p.label);
  const auto algo =
      p.algorithm == m::CommunityAlgorithm::Labelprop ? c::CommunityAlgorithm::LabelPropagation : c::CommunityAlgorithm::Louvain;
  auto found = c::detect_communities(in.graph, algo, p.resolution, p.max_iterations, p.seed, p.weighted);

  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& cm : found.communities) {
      if (cm.members.size() < 2) continue;
      auto names = member_names(cm, in.node_ids);
      const auto id = community_node_id(names);
      Json::Object props;
      props["density"] = Json::number(cm.density);
      props["members"] = text_array(names);
      props["type"] = Json::string("Community");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      for (const auto& name : names) link_result(s.graph, id, name, "COMMUNITY_MEMBER");
      ++written;
    }
    if (p.as_claim) {
      const std::string key = p.label ? "graph:" + *p.label : std::string("graph:*");
      for (const auto& cm : found.communities)
        if (cm.members.size() >= 2)
          record_mining_claim(s, community_node_id(member_names(cm, in.node_ids)), "community", clamp01(cm.density),
                              key);
    }
  }

  Json::Array communities;
  for (const auto& cm : found.communities) {
    Json::Object o;
    o["density"] = Json::number(cm.density);
    o["members"] = text_array(member_names(cm, in.node_ids));
    communities.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["communities"] = Json::array(std::move(communities));
  out["modularity"] = found.modularity ? Json::number(*found.modularity) : Json::null();
  out["n_nodes"] = Json::uint(in.node_ids.size());
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

}  // namespace ov::server::mining
