// The operations over item lists and the graph's own structure:
// association rules, sequential patterns, communities, frequent subgraphs
// and ontology gaps. What is read from the graph is ordered by id, so the
// result does not depend on the order nodes and edges were inserted in.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "ov/compute/community.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/compute/mining/ontology_gaps.hpp"
#include "ov/compute/mining/sequence.hpp"
#include "ov/compute/mining/subgraph.hpp"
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

// Explicit lists as given; else one list per labelled node of its
// qualifying neighbours' item texts: a transaction's sorted and distinct, a
// sequence's from the oldest edge to the newest.
enum class ItemOrder { SortedSet, EdgeAge };
template <class Source>
std::vector<std::vector<std::string>> gather_item_lists(const MiningScope& s,
                                                        const std::vector<std::vector<std::string>>& given,
                                                        const std::optional<Source>& source, ItemOrder order) {
  if (!given.empty() || !source) return given;
  std::vector<std::vector<std::string>> out;
  for (const auto& [t, props] : labelled_nodes(s, source->node_label, source->limit)) {
    std::vector<std::string> items;
    auto neighbours = neighbors_by_direction(s.graph, t, source->direction);
    // The store lists the newest edge first.
    if (order == ItemOrder::EdgeAge && source->direction != "any") std::reverse(neighbours.begin(), neighbours.end());
    for (const auto& w : neighbours) {
      if (!s.readable(w)) continue;
      if (source->relation && !has_edge_with_relation(s.graph, t, w, source->direction, *source->relation)) continue;
      if (auto item = node_attribute_text(s.graph, w, source->item_field)) items.push_back(std::move(*item));
    }
    if (order == ItemOrder::SortedSet) {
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
  auto transactions = gather_item_lists(s, p.transactions, p.source, ItemOrder::SortedSet);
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

// ---- sequential patterns

Outcome handle_mine_sequence(const MiningScope& s, const m::MineSequenceParams& p) {
  auto sequences = gather_item_lists(s, p.sequences, p.source, ItemOrder::EdgeAge);
  const auto algo = p.algorithm == m::SequenceAlgorithm::Gsp ? c::SequenceAlgorithm::Gsp : c::SequenceAlgorithm::PrefixSpan;
  OV_ASSIGN_OR_RETURN(auto patterns, c::mine_sequential_patterns(sequences, p.min_support, algo));
  auto node_id = [](const c::SequentialPattern& pt) { return mining_node_id("seqpattern", DigestInput().list(pt.items)); };
  auto pattern_json = [](const c::SequentialPattern& pt) {
    Json::Object o;
    o["count"] = Json::uint(pt.count);
    o["items"] = text_array(pt.items);
    o["support"] = Json::number(pt.support);
    return o;
  };
  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& pt : patterns) {
      const auto id = node_id(pt);
      Json::Object props = pattern_json(pt);
      props["type"] = Json::string("SequentialPattern");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      for (const auto& item : pt.items) link_result(s.graph, id, item, "PATTERN_ITEM");
      ++written;
    }
    if (p.as_claim) {
      const std::string key =
          p.source ? "seq:" + p.source->node_label + "/" + p.source->direction : std::string("seq:explicit");
      for (const auto& pt : patterns) record_mining_claim(s, node_id(pt), "sequence", clamp01(pt.support), key);
    }
  }
  Json::Array out_patterns;
  for (const auto& pt : patterns) out_patterns.push_back(Json::object(pattern_json(pt)));
  Json::Object out;
  out["n_patterns"] = Json::uint(patterns.size());
  out["n_sequences"] = Json::uint(sequences.size());
  out["patterns"] = Json::array(std::move(out_patterns));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- the graph's typed nodes and edges

namespace {

struct TypedGraph {
  std::vector<std::string> ids;     // by position, ascending
  std::vector<std::string> labels;  // node type by position; "_" without one
  std::unordered_map<std::string, std::uint64_t> position;
  // (source position, target position, edge type), ordered
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edges;
};

// The readable nodes whose type passes `keep`, ordered by id, and the edges
// between them, ordered by their ends and then their type.
template <class Keep>
TypedGraph typed_graph(const MiningScope& s, const Keep& keep) {
  TypedGraph g;
  auto nodes = s.graph.list_nodes();
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, props] : nodes) {
    if (!s.readable(id)) continue;
    auto type = node_type_from_properties(ov::codec::ByteView(props.data(), props.size()));
    if (!keep(type)) continue;
    g.position.emplace(id, g.ids.size());
    g.ids.push_back(id);
    g.labels.push_back(type.value_or("_"));
  }
  for (const auto& [src, dst, props] : s.graph.list_edges()) {
    auto a = g.position.find(src);
    auto b = g.position.find(dst);
    if (a == g.position.end() || b == g.position.end()) continue;
    g.edges.emplace_back(a->second, b->second, edge_type_from_properties(ov::codec::ByteView(props.data(), props.size())));
  }
  std::sort(g.edges.begin(), g.edges.end());
  return g;
}

}  // namespace

// ---- frequent subgraphs

Outcome handle_mine_subgraph(const MiningScope& s, const m::MineSubgraphParams& p) {
  auto host = typed_graph(s, [&](const std::optional<std::string>& t) { return !p.label || t.value_or("_") == *p.label; });
  auto labelled = c::build_labeled_graph(host.labels, host.edges);
  Json::Object out;
  out["n_host_edges"] = Json::uint(host.edges.size());
  out["n_host_nodes"] = Json::uint(host.ids.size());
  if (p.algorithm == m::SubgraphAlgorithm::Motif) {
    auto motifs = c::count_motifs(labelled);
    Json::Object mo;
    mo["directed_cycle3"] = Json::uint(motifs.directed_cycle3);
    mo["triangle"] = Json::uint(motifs.triangle);
    mo["wedge"] = Json::uint(motifs.wedge);
    out["algorithm"] = Json::string("motif");
    out["motifs"] = Json::object(std::move(mo));
    out["written_back"] = Json::uint(0);
    return Json::object(std::move(out));
  }
  OV_ASSIGN_OR_RETURN(auto patterns, c::mine_frequent_subgraphs(labelled, p.min_support, p.max_edges));
  auto node_id = [](const c::FrequentSubgraph& pt) {
    DigestInput d;
    d.list(pt.nodes).sep();
    for (const auto& e : pt.edges) d.u64(e.from).u64(e.to).text(e.label).sep();
    return mining_node_id("subgraph", d);
  };
  auto pattern_json = [](const c::FrequentSubgraph& pt) {
    Json::Array edges;
    for (const auto& e : pt.edges) {
      Json::Object eo;
      eo["from"] = Json::uint(e.from);
      eo["label"] = Json::string(e.label);
      eo["to"] = Json::uint(e.to);
      edges.push_back(Json::object(std::move(eo)));
    }
    Json::Object o;
    o["count"] = Json::uint(pt.count);
    o["edges"] = Json::array(std::move(edges));
    o["nodes"] = text_array(pt.nodes);
    o["support"] = Json::number(pt.support);
    return o;
  };
  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& pt : patterns) {
      const auto id = node_id(pt);
      Json::Object props = pattern_json(pt);
      props["type"] = Json::string("FrequentSubgraph");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      for (auto h : pt.host_nodes)
        if (h < host.ids.size()) link_result(s.graph, id, host.ids[h], "SUBGRAPH_MEMBER");
      ++written;
    }
    if (p.as_claim) {
      const std::string key = p.label ? "graph:" + *p.label : std::string("graph:*");
      for (const auto& pt : patterns) record_mining_claim(s, node_id(pt), "subgraph", clamp01(pt.support), key);
    }
  }
  Json::Array out_patterns;
  for (const auto& pt : patterns) out_patterns.push_back(Json::object(pattern_json(pt)));
  out["algorithm"] = Json::string("gspan");
  out["patterns"] = Json::array(std::move(out_patterns));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- ontology gaps

namespace {

bool type_is(const std::string& t, std::string_view a, std::string_view b) {
  auto lower = t;
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower == a || lower == b;
}

}  // namespace

Outcome handle_mine_ontology_gap(const MiningScope& s, const m::MineOntologyGapParams& p) {
  auto classes = typed_graph(s, [&](const std::optional<std::string>& t) {
    if (p.label) return t.value_or("") == *p.label;
    return t == "OwlClass" || t == "Class";
  });
  std::vector<c::ClassStats> stats(classes.ids.size());
  std::vector<std::optional<std::uint64_t>> parent(classes.ids.size());
  // Edges to or from a class: typed_graph kept only edges between classes,
  // so count from the whole edge list.
  std::vector<std::tuple<std::string, std::string, std::string>> edges;
  for (const auto& [src, dst, props] : s.graph.list_edges())
    if (s.readable(src) && s.readable(dst))
      edges.emplace_back(src, dst, edge_type_from_properties(ov::codec::ByteView(props.data(), props.size())));
  std::sort(edges.begin(), edges.end());
  for (const auto& [src, dst, type] : edges) {
    if (auto a = classes.position.find(src); a != classes.position.end()) {
      auto& st = stats[a->second];
      ++st.connection_count;
      if (type_is(type, "hasproperty", "has_property")) ++st.property_count;
      if (type_is(type, "subclassof", "subclass_of") && !st.declares_parent) {
        st.declares_parent = true;
        st.parent_known = classes.position.count(dst) > 0;
      }
    }
    if (auto b = classes.position.find(dst); b != classes.position.end()) ++stats[b->second].connection_count;
  }
  const auto gaps = c::detect_ontology_gaps(stats);
  auto node_id = [&](const c::OntologyGap& g) {
    return mining_node_id("ontology_gap", DigestInput().text(classes.ids[g.class_index]).sep().text(c::gap_kind_text(g.kind)));
  };

  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& g : gaps) {
      if (g.class_index >= classes.ids.size()) continue;
      const auto id = node_id(g);
      Json::Object props;
      props["class"] = Json::string(classes.ids[g.class_index]);
      props["kind"] = Json::string(c::gap_kind_text(g.kind));
      props["severity"] = Json::number(c::gap_kind_severity(g.kind));
      props["type"] = Json::string("OntologyGap");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, classes.ids[g.class_index], "GAP_OF");
      ++written;
    }
    if (p.as_claim) {
      const std::string key = p.label ? "ontology:" + *p.label : std::string("ontology:*");
      for (const auto& g : gaps)
        if (g.class_index < classes.ids.size())
          record_mining_claim(s, node_id(g), "ontology_gap", c::gap_kind_severity(g.kind), key);
    }
  }
  Json::Array out_gaps;
  for (const auto& g : gaps) {
    Json::Object o;
    o["class"] = Json::string(g.class_index < classes.ids.size() ? classes.ids[g.class_index] : std::string());
    o["kind"] = Json::string(c::gap_kind_text(g.kind));
    o["severity"] = Json::number(c::gap_kind_severity(g.kind));
    out_gaps.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["gaps"] = Json::array(std::move(out_gaps));
  out["n_classes"] = Json::uint(classes.ids.size());
  out["n_gaps"] = Json::uint(gaps.size());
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
  OV_TRY(check_cap("max_iterations", p.max_iterations, kMaxMiningIterations));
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
