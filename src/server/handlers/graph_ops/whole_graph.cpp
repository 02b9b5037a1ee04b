#include "server/handlers/graph_ops/whole_graph.hpp"

#include <unordered_set>

#include "ov/codec/json.hpp"
#include "ov/compute/view_kernels.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/snapshot.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/dispatch/metrics.hpp"

namespace ov::server::graph_ops {

namespace {

using ov::method::Method;
using transport::Bytes;
using transport::Json;
using transport::Response;

bool row_filter_active(const StateHandle& state) { return state && dispatch::policy_has_identities(state); }

ov::core::GraphView agent_view(const StateHandle& state, const ov::core::DoxalGraph& g,
                               const std::optional<std::string>& agent) {
  auto view = ov::core::build_graph_view(g);
  if (row_filter_active(state))
    state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), view); });
  return view;
}

// The unfiltered exports: admin capability or the graph's owner.
ov::Status require_graph_admin(const StateHandle& state, const std::optional<std::string>& agent,
                               const dispatch::ResolvedGraph& graph) {
  const std::string a = agent.value_or("");
  const bool allowed = state->read([&](const ServerState& s) {
    return s.rbac.identities.empty() || s.rbac.is_admin(a) || (graph.owner && !a.empty() && *graph.owner == a);
  });
  if (allowed) return {};
  dispatch::access_denied_total().inc();
  return ov::Error("ACCESS_DENIED: agent '" + (a.empty() ? std::string("<anonymous>") : a) +
                   "' lacks Admin access to graph '" + graph.name + "'");
}

Response byte_values(std::uint64_t id, const ov::Result<Bytes>& bytes) {
  if (!bytes.ok()) return Response::fail(id, bytes.message());
  Json::Array a;
  a.reserve(bytes.value().size());
  for (auto b : bytes.value()) a.push_back(Json::uint(b));
  return Response::ok(id, Json::array(std::move(a)));
}

Response metrics(const ov::core::GraphView& view, const ov::core::DoxalGraph& g, std::uint64_t id) {
  auto m = ov::compute::lifecycle_metrics(view);
  Json::Object o;
  o["node_count"] = Json::uint(m.node_count);
  o["edge_count"] = Json::uint(m.edge_count);
  o["total_mutations"] = Json::uint(g.get_ledger().size());
  o["last_prune_removed"] = Json::uint(0);
  o["active_nodes"] = Json::uint(m.active_nodes);
  o["compacted_nodes"] = Json::uint(m.compacted_nodes);
  o["archived_nodes"] = Json::uint(m.archived_nodes);
  return Response::ok(id, Json::object(std::move(o)));
}

Json properties_json(const ov::core::PropBuf& p) {
  return p ? dispatch::stored_properties_json(*p) : Json::object();
}

Response subgraph(const ov::method::GetSubgraphParams& p, const StateHandle& state, const ov::core::DoxalGraph& g,
                  std::uint64_t id, const std::optional<std::string>& agent) {
  auto view = ov::core::get_subgraph(g, p.node_ids);
  if (row_filter_active(state))
    state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent.value_or(""), view); });
  Json::Array nodes, edges;
  for (const auto& [node, ix] : view.node_map) {
    Json::Object o;
    o["id"] = Json::string(node);
    auto it = view.node_properties.find(node);
    o["properties"] = it != view.node_properties.end() ? properties_json(it->second) : Json::object();
    nodes.push_back(Json::object(std::move(o)));
  }
  for (const auto& [key, list] : view.edge_properties) {
    for (const auto& props : list) {
      Json::Object o;
      o["source"] = Json::string(key.source);
      o["target"] = Json::string(key.target);
      o["properties"] = properties_json(props);
      edges.push_back(Json::object(std::move(o)));
    }
  }
  Json::Object o;
  o["nodes"] = Json::array(std::move(nodes));
  o["edges"] = Json::array(std::move(edges));
  return Response::ok(id, Json::object(std::move(o)));
}

// Drops from a diff every id (and every pair touching one) that the agent
// may not read in the request's graph: absence from the filtered view
// must not show up as a removal.
void drop_hidden(Json& diff, const std::unordered_set<std::string>& hidden) {
  if (hidden.empty() || diff.type() != Json::Type::Object) return;
  auto& o = diff.as_object();
  for (const char* key : {"nodes_added", "nodes_removed", "nodes_modified"}) {
    auto it = o.find(key);
    if (it == o.end() || it->second.type() != Json::Type::Array) continue;
    auto& a = it->second.as_array();
    std::erase_if(a, [&](const Json& v) { return v.type() == Json::Type::String && hidden.count(v.as_string()); });
  }
  for (const char* key : {"edges_added", "edges_removed"}) {
    auto it = o.find(key);
    if (it == o.end() || it->second.type() != Json::Type::Array) continue;
    auto& a = it->second.as_array();
    std::erase_if(a, [&](const Json& pair) {
      if (pair.type() != Json::Type::Array) return false;
      for (const auto& v : pair.as_array())
        if (v.type() == Json::Type::String && hidden.count(v.as_string())) return true;
      return false;
    });
  }
}

Response diff(const ov::method::DiffAgainstParams& p, const StateHandle& state, const dispatch::ResolvedGraph& graph,
              std::uint64_t id, const std::optional<std::string>& agent) {
  auto reg = dispatch::registry_of(state);
  auto other = reg ? reg->find(p.other_graph) : std::nullopt;
  if (!other) return Response::fail(id, "Other graph '" + p.other_graph + "' not found");
  if (auto st = dispatch::require_graph_access(state, agent, *other, false); !st.ok())
    return Response::fail(id, st.message());
  const auto other_view = agent_view(state, *other->graph, agent);
  auto text = graph.graph->diff_against(other_view);
  auto parsed = ov::codec::parse_json_text(text);
  if (!parsed.ok()) return Response::fail(id, parsed.message());
  Json out = std::move(parsed).value();
  if (row_filter_active(state)) {
    const auto mine = agent_view(state, *graph.graph, agent);
    std::unordered_set<std::string> hidden;
    for (auto& node : graph.graph->node_ids())
      if (!mine.node_map.count(node)) hidden.insert(std::move(node));
    drop_hidden(out, hidden);
  }
  return Response::ok(id, std::move(out));
}

}  // namespace

bool is_whole_graph_read(std::uint32_t ix) {
  switch (ix) {
    case Method::kMetrics:
    case Method::kToMsgpack:
    case Method::kGetLedger:
    case Method::kGetSubgraph:
    case Method::kFork:
    case Method::kDiffAgainst:
      return true;
    default:
      return false;
  }
}

std::optional<Response> handle_whole_graph(const Method& m, const StateHandle& state,
                                           const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                           const std::optional<std::string>& agent) {
  const std::uint32_t ix = m.index();
  if (!is_whole_graph_read(ix)) return std::nullopt;
  const ov::core::DoxalGraph& g = *graph.graph;
  try {
    switch (ix) {
      case Method::kMetrics:
        return metrics(agent_view(state, g, agent), g, id);
      case Method::kGetSubgraph:
        return subgraph(*m.if_GetSubgraph(), state, g, id, agent);
      case Method::kDiffAgainst:
        return diff(*m.if_DiffAgainst(), state, graph, id, agent);
      default:
        break;
    }
    if (auto st = require_graph_admin(state, agent, graph); !st.ok()) return Response::fail(id, st.message());
    switch (ix) {
      case Method::kToMsgpack:
        return byte_values(id, ov::core::encode_graph_snapshot(g));
      case Method::kFork: {
        // A private deep copy, exported and dropped: nothing is registered.
        auto copy = ov::core::fork_graph(g);
        return byte_values(id, ov::core::encode_graph_snapshot(*copy));
      }
      default: {
        Json::Array lines;
        for (auto& line : g.get_ledger()) lines.push_back(Json::string(std::move(line)));
        return Response::ok(id, Json::array(std::move(lines)));
      }
    }
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::graph_ops
