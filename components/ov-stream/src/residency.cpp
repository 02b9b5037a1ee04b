#include "ov/stream/residency.hpp"

#include <algorithm>
#include <optional>

namespace ov::stream {

ov::Status prepare_drop(GraphDurability& d, std::string_view graph) {
  if (!d.has_backend()) return ov::Error("graph state is not durably stored (no persistence backend)");
  if (d.authoritative()) return {};
  return d.persist(graph);
}

GraphResidency::GraphResidency() : clock_([] { return std::chrono::steady_clock::now(); }) {}
GraphResidency::GraphResidency(Clock clock) : clock_(std::move(clock)) {}

void GraphResidency::touch_graph(std::string_view graph) {
  {
    std::lock_guard g(access_mu_);
    auto now = clock_();
    auto it = last_use_.find(std::string(graph));
    if (it == last_use_.end()) last_use_.emplace(std::string(graph), now);
    else it->second = now;
  }
  std::lock_guard g(offload_mu_);
  if (!offloaded_.empty()) offloaded_.erase(std::string(graph));
}

void GraphResidency::forget_graph(std::string_view graph) {
  {
    std::lock_guard g(access_mu_);
    last_use_.erase(std::string(graph));
  }
  std::lock_guard g(offload_mu_);
  offloaded_.erase(std::string(graph));
}

std::vector<std::string> GraphResidency::idle_graph_names(std::chrono::nanoseconds threshold) const {
  auto now = clock_();
  std::vector<std::string> out;
  std::lock_guard g(access_mu_);
  for (const auto& [name, at] : last_use_) {
    auto elapsed = at < now ? now - at : std::chrono::steady_clock::duration::zero();
    if (elapsed >= threshold) out.push_back(name);
  }
  return out;
}

bool GraphResidency::is_graph_offloaded(std::string_view graph) const {
  std::lock_guard g(offload_mu_);
  return offloaded_.count(std::string(graph)) != 0;
}

void GraphResidency::mark_graph_offloaded(std::string_view graph) {
  bool added;
  {
    std::lock_guard g(offload_mu_);
    added = offloaded_.insert(std::string(graph)).second;
  }
  if (added) offload_count_.fetch_add(1, std::memory_order_relaxed);
}

bool GraphResidency::has_last_use(std::string_view graph) const {
  std::lock_guard g(access_mu_);
  return last_use_.count(std::string(graph)) != 0;
}

std::uint64_t hibernate_graph(const std::shared_ptr<ResidentGraph>& graph, GraphDurability& durability,
                              std::string_view name) {
  if (!graph || graph->node_count() == 0) return 0;
  // Dropping memory that the durable store does not hold would lose writes.
  if (!prepare_drop(durability, name).ok()) return 0;
  std::uint64_t n = graph->node_count();
  graph->clear();
  return n;
}

void evict_lru_graphs(GraphCatalog& catalog, GraphResidency& residency, std::string_view in_use,
                      std::size_t max_resident, GraphDurability& durability) {
  if (max_resident == 0) return;
  std::unordered_set<std::string> skipped;  // victims whose state could not be made durable
  while (catalog.graph_count() >= max_resident) {
    std::vector<std::string> candidates;
    for (auto& name : catalog.graph_names()) {
      if (name == kCommonsGraph || name == in_use || skipped.count(name)) continue;
      candidates.push_back(std::move(name));
    }
    if (candidates.empty()) return;

    std::optional<std::size_t> victim;
    {
      std::lock_guard g(residency.access_mu_);
      std::optional<std::chrono::steady_clock::time_point> oldest;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto it = residency.last_use_.find(candidates[i]);
        if (it == residency.last_use_.end()) {  // never used: preferred victim
          victim = i;
          break;
        }
        if (!oldest || it->second < *oldest) {  // strict: the earlier-listed wins a tie
          oldest = it->second;
          victim = i;
        }
      }
    }
    const std::string& name = candidates[*victim];

    std::shared_ptr<ResidentGraph> graph = catalog.find_graph(name);
    if (!graph) return;
    if (!prepare_drop(durability, name).ok()) {
      skipped.insert(name);
      continue;
    }
    // Release memory now, even while other holders still refer to the graph.
    if (graph->node_count() > 0) graph->clear();
    if (!catalog.remove_graph(name)) {
      skipped.insert(name);  // the registry kept it; do not pick it again
      continue;
    }
    residency.forget_graph(name);
    graph.reset();
  }
}

}  // namespace ov::stream
