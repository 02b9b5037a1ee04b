#include "server/dispatch/union_read.hpp"

#include <unordered_set>

#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "server/dispatch/graph_reads.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/dispatch/metrics.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Response;

ov::Result<std::vector<std::shared_ptr<ov::core::DoxalGraph>>> resolve_union_graphs(
    const StateHandle& state, const std::vector<std::string>& names, const std::optional<std::string>& agent) {
  std::vector<std::shared_ptr<ov::core::DoxalGraph>> out;
  auto reg = registry_of(state);
  if (!reg) return out;
  // Lookups first: opening a catalogued graph may need the registry's
  // exclusive lock, which is not taken under the state's guard.
  std::vector<ResolvedGraph> found;
  for (const auto& name : names)
    if (auto entry = reg->find(name); entry && entry->graph) found.push_back(std::move(*entry));
  const std::string a = agent.value_or("");
  // One read guard over all the checks, so the policy cannot change between
  // the checks of one request.
  std::optional<std::string> refused;
  state->read([&](const ServerState& s) {
    if (s.rbac.identities.empty()) return;
    for (const auto& e : found) {
      if (!s.rbac.check_graph_access(a, e.name, e.type, e.owner, false)) {
        refused = e.name;
        return;
      }
    }
  });
  if (refused) {
    access_denied_total().inc();
    return ov::Error("ACCESS_DENIED: agent '" + (a.empty() ? std::string("<anonymous>") : a) +
                     "' lacks Read access to graph '" + *refused + "'");
  }
  for (auto& e : found) out.push_back(std::move(e.graph));
  return out;
}

std::optional<Response> union_graph_read(const Method& m, std::uint64_t id, const StateHandle& state,
                                         const std::optional<std::string>& agent) {
  const std::vector<std::string>* names = nullptr;
  if (const auto* p = m.if_UnionGetNodeProperties()) names = &p->graphs;
  else if (const auto* p = m.if_UnionGetNodesByLabel()) names = &p->graphs;
  else if (const auto* p = m.if_UnionGetNeighbors()) names = &p->graphs;
  if (!names) return std::nullopt;

  auto graphs = resolve_union_graphs(state, *names, agent);
  if (!graphs.ok()) return Response::fail(id, graphs.message());

  if (const auto* p = m.if_UnionGetNodeProperties()) {
    for (const auto& g : graphs.value())
      if (auto props = g->get_node_properties(p->node_id)) return Response::ok(id, std::move(*props));
    return Response::ok(id, Json::null());
  }
  if (const auto* p = m.if_UnionGetNodesByLabel()) {
    std::unordered_set<std::string> seen;
    Json::Array out;
    for (const auto& g : graphs.value()) {
      for (auto& [node, props] : g->nodes_with_label(p->label, p->limit)) {
        if (!seen.insert(node).second) continue;
        out.push_back(Json::array({Json::string(node), stored_properties_json(props)}));
        if (p->limit > 0 && out.size() >= p->limit) return Response::ok(id, Json::array(std::move(out)));
      }
    }
    return Response::ok(id, Json::array(std::move(out)));
  }
  const auto* p = m.if_UnionGetNeighbors();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& g : graphs.value()) {
    auto ns = g->neighbors(p->node_id);
    if (!ns.ok()) continue;  // the node is not in this graph
    for (auto& n : ns.value())
      if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return Response::ok(id, std::move(out));
}

}  // namespace ov::server::dispatch
