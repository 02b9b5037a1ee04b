#include "server/dispatch/resource_stats.hpp"

#include <algorithm>

#include "ov/codec/engine.hpp"
#include "ov/server/server_records.hpp"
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
  records::ResourceStatsReport r;
  auto& graphs = r.graphs;
  auto& tenants = r.tenants;
  for (const auto& e : entries) {
    if (!e.graph) continue;
    records::GraphUsage row;
    row.graph = e.name;
    row.tenant = e.name.substr(0, e.name.find(':'));
    row.nodes = e.graph->node_count();
    row.edges = e.graph->edge_count();
    row.memory_bytes = e.graph->estimated_memory_bytes();
    row.hibernated = ov::stream::is_graph_hibernated(e.name);
    ov::stream::graph_memory_bytes_metric().set(ov::stream::graph_metric_label(e.name),
                                                std::int64_t(row.memory_bytes));
    r.total_nodes += row.nodes;
    r.total_edges += row.edges;
    r.total_memory_bytes += row.memory_bytes;
    (row.hibernated ? r.hibernated_graphs : r.resident_graphs) += 1;
    auto it = std::find_if(tenants.begin(), tenants.end(),
                           [&](const records::TenantUsage& t) { return t.tenant == row.tenant; });
    if (it == tenants.end()) it = tenants.insert(tenants.end(), records::TenantUsage{.tenant = row.tenant});
    it->edges += row.edges;
    it->graphs += 1;
    it->memory_bytes += row.memory_bytes;
    it->nodes += row.nodes;
    (row.hibernated ? it->hibernated_graphs : it->resident_graphs) += 1;
    graphs.push_back(std::move(row));
  }
  std::stable_sort(graphs.begin(), graphs.end(),
                   [](const auto& a, const auto& b) { return a.memory_bytes > b.memory_bytes; });
  std::stable_sort(tenants.begin(), tenants.end(),
                   [](const auto& a, const auto& b) { return a.memory_bytes > b.memory_bytes; });
  for (auto& t : tenants) {
    t.budget_bytes = budget.tenant_budget_bytes;
    t.over_budget = budget.tenant_budget_bytes != 0 && t.memory_bytes > budget.tenant_budget_bytes;
  }
  r.process_rss_bytes = ov::stream::peak_resident_bytes();
  r.global_ceiling_bytes = budget.global_ceiling_bytes;
  r.graph_count = entries.size();
  r.tenant_count = tenants.size();
  r.in_flight = free_permits >= limit ? 0 : limit - free_permits;
  r.inflight_permits_available = free_permits;
  r.budget_evictions_total = ov::stream::budget_evictions_total();
  r.budget_hibernations_total = ov::stream::budget_hibernations_total();
  return Response::ok(id, ov::codec::json_of(r));
}

}  // namespace ov::server::dispatch
