#include "server/dispatch/resource_stats.hpp"

#include <algorithm>

#include "ov/stream/budget.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/stream/residency.hpp"
#include "ov/util/text.hpp"
#include "platform/platform.hpp"
#include "server/config/component_options.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::dispatch {

using transport::Json;
using transport::Response;

namespace {

std::uint64_t inflight_limit() {
  if (auto v = setting_text("ORVANE_MAX_INFLIGHT")) {
    if (auto n = ov::util::parse_unsigned_decimal(*v); n && *n > 0) return *n;
  }
  return std::clamp<std::uint64_t>(64ull * ov::platform::processor_count(), 256, 8192);
}

}  // namespace

Response resource_stats(std::uint64_t id, const StateHandle& state) {
  const auto budget = ov::stream::load_budget_config(budget_inputs());
  auto [entries, free_permits] = state->read([](const ServerState& s) {
    std::vector<GraphEntryRef> e = s.registry ? s.registry->collect_graph_entries() : std::vector<GraphEntryRef>{};
    return std::make_pair(std::move(e), s.inflight ? s.inflight->available() : std::uint64_t(0));
  });
  const std::uint64_t limit = inflight_limit();
  struct GraphRow {
    std::string name, tenant;
    std::uint64_t nodes = 0, edges = 0, memory = 0;
    bool hibernated = false;
  };
  struct TenantRow {
    std::string tenant;
    std::uint64_t edges = 0, graphs = 0, hibernated = 0, memory = 0, nodes = 0, resident = 0;
  };
  std::vector<GraphRow> graphs;
  std::vector<TenantRow> tenants;
  std::uint64_t total_nodes = 0, total_edges = 0, total_memory = 0, hibernated = 0, resident = 0;
  for (const auto& e : entries) {
    if (!e.graph) continue;
    GraphRow row;
    row.name = e.name;
    row.tenant = e.name.substr(0, e.name.find(':'));
    row.nodes = e.graph->node_count();
    row.edges = e.graph->edge_count();
    row.memory = e.graph->estimated_memory_bytes();
    row.hibernated = ov::stream::is_graph_hibernated(e.name);
    ov::stream::graph_memory_bytes_metric().set(ov::stream::graph_metric_label(e.name), std::int64_t(row.memory));
    total_nodes += row.nodes;
    total_edges += row.edges;
    total_memory += row.memory;
    (row.hibernated ? hibernated : resident) += 1;
    auto it = std::find_if(tenants.begin(), tenants.end(), [&](const TenantRow& t) { return t.tenant == row.tenant; });
    if (it == tenants.end()) it = tenants.insert(tenants.end(), TenantRow{row.tenant});
    it->edges += row.edges;
    it->graphs += 1;
    it->memory += row.memory;
    it->nodes += row.nodes;
    (row.hibernated ? it->hibernated : it->resident) += 1;
    graphs.push_back(std::move(row));
  }
  std::stable_sort(graphs.begin(), graphs.end(), [](const GraphRow& a, const GraphRow& b) { return a.memory > b.memory; });
  std::stable_sort(tenants.begin(), tenants.end(),
                   [](const TenantRow& a, const TenantRow& b) { return a.memory > b.memory; });
  Json::Array garr, tarr;
  for (const auto& g : graphs) {
    Json::Object o;
    o["edges"] = Json::uint(g.edges);
    o["graph"] = Json::string(g.name);
    o["hibernated"] = Json::boolean(g.hibernated);
    o["memory_bytes"] = Json::uint(g.memory);
    o["nodes"] = Json::uint(g.nodes);
    o["tenant"] = Json::string(g.tenant);
    garr.push_back(Json::object(std::move(o)));
  }
  for (const auto& t : tenants) {
    Json::Object o;
    o["budget_bytes"] = Json::uint(budget.tenant_budget_bytes);
    o["edges"] = Json::uint(t.edges);
    o["graphs"] = Json::uint(t.graphs);
    o["hibernated_graphs"] = Json::uint(t.hibernated);
    o["memory_bytes"] = Json::uint(t.memory);
    o["nodes"] = Json::uint(t.nodes);
    o["over_budget"] = Json::boolean(budget.tenant_budget_bytes != 0 && t.memory > budget.tenant_budget_bytes);
    o["resident_graphs"] = Json::uint(t.resident);
    o["tenant"] = Json::string(t.tenant);
    tarr.push_back(Json::object(std::move(o)));
  }
  Json::Object o;
  o["budget_evictions_total"] = Json::uint(ov::stream::budget_evictions_total());
  o["budget_hibernations_total"] = Json::uint(ov::stream::budget_hibernations_total());
  o["global_ceiling_bytes"] = Json::uint(budget.global_ceiling_bytes);
  o["graph_count"] = Json::uint(entries.size());
  o["graphs"] = Json::array(std::move(garr));
  o["hibernated_graphs"] = Json::uint(hibernated);
  o["in_flight"] = Json::uint(free_permits >= limit ? 0 : limit - free_permits);
  o["inflight_permits_available"] = Json::uint(free_permits);
  o["process_rss_bytes"] = Json::uint(ov::stream::peak_resident_bytes());
  o["resident_graphs"] = Json::uint(resident);
  o["tenant_count"] = Json::uint(tarr.size());
  o["tenants"] = Json::array(std::move(tarr));
  o["total_edges"] = Json::uint(total_edges);
  o["total_memory_bytes"] = Json::uint(total_memory);
  o["total_nodes"] = Json::uint(total_nodes);
  return Response::ok(id, Json::object(std::move(o)));
}

}  // namespace ov::server::dispatch
