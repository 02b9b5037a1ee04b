#include "server/handlers/graph_ops/algorithms.hpp"

#include "ov/codec/msgpack.hpp"
#include "ov/compute/view_kernels.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::graph_ops {

namespace {

namespace c = ov::compute;
using ov::codec::Writer;
using ov::method::Method;
using transport::Bytes;
using transport::Json;
using transport::Response;

// Only these kernels read stored properties (weights, embeddings, types,
// contents); the others work on the structure alone.
bool needs_properties(std::uint32_t ix) {
  return ix == Method::kMinimumSpanningTree || ix == Method::kComputeSimilarityEdges ||
         ix == Method::kResolveCandidates || ix == Method::kGetContextView;
}

// The copy the kernel runs on. The row-level filter reads each node's
// access metadata from its properties, so a filtered copy is a full one.
ov::core::GraphView view_for(std::uint32_t ix, const StateHandle& state, const ov::core::DoxalGraph& g,
                             const std::optional<std::string>& agent) {
  if (state && dispatch::policy_has_identities(state)) {
    auto view = ov::core::build_graph_view(g);
    state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), view); });
    return view;
  }
  return needs_properties(ix) ? ov::core::build_graph_view(g) : ov::core::topology_view(g);
}

// A packed document: the answer's MessagePack inside a bin value; an
// encoding that fails leaves the bin empty.
Response packed(std::uint64_t id, Writer& w) {
  if (!w.ok()) return Response::ok(id, Bytes{});
  return Response::ok(id, w.take());
}

Response packed_ids(std::uint64_t id, const c::IdList& ids) {
  Writer w;
  w.write_array_header(ids.size());
  for (const auto& s : ids) w.write_str(s);
  return packed(id, w);
}

Response packed_scores(std::uint64_t id, const std::vector<std::pair<std::string, double>>& scores) {
  Writer w;
  w.write_array_header(scores.size());
  for (const auto& [node, score] : scores) {
    w.write_array_header(2);
    w.write_str(node);
    w.write_f64(score);
  }
  return packed(id, w);
}

Response packed_groups(std::uint64_t id, const std::vector<c::IdList>& groups) {
  Writer w;
  w.write_array_header(groups.size());
  for (const auto& g : groups) {
    w.write_array_header(g.size());
    for (const auto& s : g) w.write_str(s);
  }
  return packed(id, w);
}

Response packed_edges(std::uint64_t id, const std::vector<std::tuple<std::string, std::string, double>>& edges) {
  Writer w;
  w.write_array_header(edges.size());
  for (const auto& [s, t, weight] : edges) {
    w.write_array_header(3);
    w.write_str(s);
    w.write_str(t);
    w.write_f64(weight);
  }
  return packed(id, w);
}

Response packed_candidates(std::uint64_t id, const std::vector<c::CandidateMatch>& matches) {
  Writer w;
  w.write_array_header(matches.size());
  for (const auto& m : matches) {
    w.write_map_header(4);
    w.write_str("canonical");
    w.write_str(m.canonical);
    w.write_str("members");
    w.write_array_header(m.members.size());
    for (const auto& s : m.members) w.write_str(s);
    w.write_str("score");
    w.write_f64(m.score);
    w.write_str("kind");
    w.write_str(m.kind);
  }
  return packed(id, w);
}

Json ids_json(const c::IdList& ids) {
  Json::Array a;
  a.reserve(ids.size());
  for (const auto& s : ids) a.push_back(Json::string(s));
  return Json::array(std::move(a));
}

Json groups_json(const std::vector<c::IdList>& groups) {
  Json::Array a;
  a.reserve(groups.size());
  for (const auto& g : groups) a.push_back(ids_json(g));
  return Json::array(std::move(a));
}

Json maybe_ids(const std::optional<c::IdList>& ids) { return ids ? ids_json(*ids) : Json::null(); }

Response too_many_iterations(std::uint64_t id, const char* op, std::uint64_t n) {
  return Response::fail(id, std::string(op) + ": iterations " + std::to_string(n) + " exceeds the limit of " +
                                std::to_string(kMaxRankIterations));
}

Response context_view_reply(std::uint64_t id, const c::ContextView& cv) {
  Json::Array edges;
  edges.reserve(cv.edges.size());
  for (const auto& [s, t, props] : cv.edges)
    edges.push_back(Json::array({Json::string(s), Json::string(t), dispatch::stored_properties_json(props)}));
  Json::Object o;
  o["agent_id"] = Json::string(cv.agent_id);
  o["nodes"] = ids_json(cv.nodes);
  o["edges"] = Json::array(std::move(edges));
  o["budget_used"] = Json::uint(cv.budget_used);
  o["budget_max"] = Json::uint(cv.budget_max);
  return Response::ok(id, Json::object(std::move(o)));
}

Response run(const Method& m, const ov::core::GraphView& v, std::uint64_t id) {
  switch (m.index()) {
    case Method::kTopologicalSort: {
      auto order = c::topological_order(v);
      if (!order.ok()) return Response::fail(id, order.message());
      return packed_ids(id, order.value());
    }
    case Method::kFindCycle: {
      // The kernel closes the cycle by repeating its first node; a request
      // lists each node once (a self-loop is the one node).
      auto cycle = c::find_cycle(v);
      if (cycle && cycle->size() > 1 && cycle->front() == cycle->back()) cycle->pop_back();
      return Response::ok(id, maybe_ids(cycle));
    }
    case Method::kGetShortestPath: {
      const auto* p = m.if_GetShortestPath();
      return Response::ok(id, maybe_ids(c::shortest_path(v, p->source_id, p->target_id)));
    }
    case Method::kGetBlastRadius: {
      const auto* p = m.if_GetBlastRadius();
      return Response::ok(id, ids_json(c::blast_radius(v, p->node_id, p->max_depth)));
    }
    case Method::kDegreeCentrality: {
      auto r = c::degree_centrality(v, m.if_DegreeCentrality()->node_id);
      if (!r.ok()) return Response::fail(id, r.message());
      return Response::ok(id, Json::number(r.value()));
    }
    case Method::kDegreeCentralityAll: {
      Json::Array a;
      for (const auto& [node, score] : c::degree_centrality_all(v))
        a.push_back(Json::array({Json::string(node), Json::number(score)}));
      return Response::ok(id, Json::array(std::move(a)));
    }
    case Method::kBetweennessCentrality:
      return packed_scores(id, c::betweenness_centrality(v));
    case Method::kPageRank: {
      const auto* p = m.if_PageRank();
      if (p->iterations > kMaxRankIterations) return too_many_iterations(id, "PageRank", p->iterations);
      return packed_scores(id, c::graph_view_pagerank(v, p->damping, p->iterations));
    }
    case Method::kPersonalizedPageRank: {
      const auto* p = m.if_PersonalizedPageRank();
      if (p->iterations > kMaxRankIterations) return too_many_iterations(id, "PersonalizedPageRank", p->iterations);
      return packed_scores(id, c::personalized_pagerank(v, p->seed_nodes, p->damping, p->iterations));
    }
    case Method::kConnectedComponents:
      return Response::ok(id, groups_json(c::weakly_connected_components(v)));
    case Method::kStronglyConnectedComponents:
      return Response::ok(id, groups_json(c::strongly_connected_components(v)));
    case Method::kMinimumSpanningTree:
      return packed_edges(id, c::minimum_spanning_forest(v));
    case Method::kCommunityDetection:
      return packed_groups(id, c::modularity_communities(v, m.if_CommunityDetection()->resolution).communities);
    case Method::kGraphColoring: {
      Json::Array a;
      for (const auto& [node, colour] : c::greedy_coloring(v))
        a.push_back(Json::array({Json::string(node), Json::uint(colour)}));
      return Response::ok(id, Json::array(std::move(a)));
    }
    case Method::kComputeSimilarityEdges:
      return packed_edges(id, c::similarity_edges(v, m.if_ComputeSimilarityEdges()->threshold).edges);
    case Method::kResolveCandidates: {
      const auto* p = m.if_ResolveCandidates();
      return packed_candidates(id, c::resolve_candidates(v, p->sim_threshold, p->merge_threshold, p->node_type).matches);
    }
    case Method::kGetContextView: {
      const auto* p = m.if_GetContextView();
      return context_view_reply(id, c::context_view(v, p->agent_id, p->max_tokens));
    }
    default:
      return Response::fail(id, "not a graph algorithm");
  }
}

}  // namespace

bool is_graph_algorithm(std::uint32_t ix) {
  switch (ix) {
    case Method::kTopologicalSort:
    case Method::kFindCycle:
    case Method::kGetShortestPath:
    case Method::kGetBlastRadius:
    case Method::kDegreeCentrality:
    case Method::kDegreeCentralityAll:
    case Method::kBetweennessCentrality:
    case Method::kPageRank:
    case Method::kPersonalizedPageRank:
    case Method::kConnectedComponents:
    case Method::kStronglyConnectedComponents:
    case Method::kMinimumSpanningTree:
    case Method::kCommunityDetection:
    case Method::kCommunityDetectEphemeral:
    case Method::kGraphColoring:
    case Method::kComputeSimilarityEdges:
    case Method::kResolveCandidates:
    case Method::kGetContextView:
      return true;
    default:
      return false;
  }
}

std::optional<Response> handle_graph_algorithm(const Method& m, const StateHandle& state,
                                               const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                               const std::optional<std::string>& agent) {
  const std::uint32_t ix = m.index();
  if (!is_graph_algorithm(ix)) return std::nullopt;
  // A kernel that throws (memory for a graph it was asked to copy) fails
  // its request only.
  try {
    if (const auto* p = m.if_CommunityDetectEphemeral()) {
      // The request carries its own graph; the named one is not read.
      return packed_groups(id, c::community_detect_ephemeral(p->node_ids, p->edges, p->resolution).communities);
    }
    const auto view = view_for(ix, state, *graph.graph, agent);
    return run(m, view, id);
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::graph_ops
