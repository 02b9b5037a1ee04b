#include "server/persistence/shards/online_reshard.hpp"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "ov/util/log.hpp"

namespace ov::server::shards {

namespace ks = ov::kvs_store;
using persistence::KvsBackend;

namespace {

constexpr std::string_view kTarget = "orvane::server::persistence::kvs_backend";

using EdgeKey = std::tuple<std::string, std::string, std::uint32_t>;
struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& k) const {
    std::size_t h = std::hash<std::string>()(std::get<0>(k));
    h = h * 31 + std::hash<std::string>()(std::get<1>(k));
    return h * 31 + std::get<2>(k);
  }
};

template <class T>
std::vector<std::pair<std::uint64_t, T>> appends_after(const std::vector<std::pair<std::uint64_t, T>>& base,
                                                       const std::vector<std::pair<std::uint64_t, T>>& fresh) {
  if (base.empty()) return fresh;
  std::uint64_t top = 0;
  for (const auto& e : base) top = std::max(top, e.first);
  std::vector<std::pair<std::uint64_t, T>> out;
  for (const auto& e : fresh)
    if (e.first > top) out.push_back(e);
  return out;
}

// Removes a copy that never became live; a failure is logged (load skips
// rows the routing does not point at).
void drop_unswitched_copy(KvsBackend& b, std::size_t shard, std::string_view graph) {
  Status s = b.purge_graph_on(shard, graph);
  if (!s.ok())
    log::warn(kTarget, "reshard of '{}': could not remove the partial copy on shard {}: {}", graph, shard,
              s.message());
}

}  // namespace

ks::GraphDelta build_graph_delta(const ks::GraphExport& base, const ks::GraphExport& fresh) {
  ks::GraphDelta d;
  std::unordered_map<std::string_view, std::string_view> base_nodes;
  for (const auto& [id, v] : base.nodes) base_nodes[id] = v;
  std::unordered_set<std::string_view> fresh_ids;
  for (const auto& [id, v] : fresh.nodes) {
    fresh_ids.insert(id);
    auto it = base_nodes.find(id);
    if (it == base_nodes.end() || it->second != v) d.nodes.emplace_back(id, v);
  }
  for (const auto& [id, v] : base.nodes)
    if (!fresh_ids.count(id)) d.removed_nodes.push_back(id);

  std::unordered_map<EdgeKey, std::string_view, EdgeKeyHash> base_edges;
  for (const auto& [s, t, n, v] : base.edges) base_edges[EdgeKey(s, t, n)] = v;
  std::unordered_set<EdgeKey, EdgeKeyHash> fresh_edges;
  for (const auto& [s, t, n, v] : fresh.edges) {
    EdgeKey k(s, t, n);
    auto it = base_edges.find(k);
    if (it == base_edges.end() || it->second != v) d.edges.emplace_back(s, t, n, v);
    fresh_edges.insert(std::move(k));
  }
  for (const auto& [s, t, n, v] : base.edges)
    if (!fresh_edges.count(EdgeKey(s, t, n))) d.removed_edges.emplace_back(s, t, n);

  d.ledger = appends_after(base.ledger, fresh.ledger);
  d.audit = appends_after(base.audit, fresh.audit);
  if (fresh.meta && (!base.meta || *base.meta != *fresh.meta)) d.meta = fresh.meta;
  if (fresh.semantic && (!base.semantic || *base.semantic != *fresh.semantic)) {
    d.semantic_state = ks::GraphDelta::Semantic::Set;
    d.semantic = *fresh.semantic;
  } else if (!fresh.semantic && base.semantic) {
    d.semantic_state = ks::GraphDelta::Semantic::Removed;
  }
  return d;
}

Result<ks::GraphExport> request_graph_export(KvsBackend& b, std::size_t shard, std::string_view graph) {
  return b.export_graph(shard, graph);
}

Result<ks::GraphExport> bulk_copy_graph(KvsBackend& b, std::size_t from, std::size_t to, std::string_view graph) {
  OV_ASSIGN_OR_RETURN(ks::GraphExport dump, request_graph_export(b, from, graph));
  OV_TRY(b.import_graph(to, graph, dump));
  return dump;
}

Result<ReshardReport> reshard_delta_step(KvsBackend& b, TenantCatalog& catalog, std::string_view graph,
                                         std::size_t from, std::size_t to, const ks::GraphExport& baseline) {
  OV_ASSIGN_OR_RETURN(ks::GraphExport fresh, request_graph_export(b, from, graph));
  ks::GraphDelta delta = build_graph_delta(baseline, fresh);
  ReshardReport r;
  r.graph = std::string(graph);
  r.from_shard = from;
  r.to_shard = to;
  r.nodes = fresh.nodes.size();
  r.edges = fresh.edges.size();
  r.ledger = fresh.ledger.size();
  r.semantic = fresh.semantic ? 1 : 0;
  r.audit = fresh.audit.size();
  r.delta_nodes = delta.nodes.size() + delta.removed_nodes.size();
  r.delta_edges = delta.edges.size() + delta.removed_edges.size();
  OV_TRY(b.delta_import(to, graph, std::move(delta)));
  std::optional<std::uint32_t> node;
  if (auto a = catalog.lookup(graph)) node = a->node;
  OV_TRY(catalog.assign(graph, static_cast<std::uint32_t>(to), node));
  OV_TRY(b.purge_graph_on(from, graph));
  return r;
}

std::optional<uint32_t> KvsReshardBackend::catalog_shard(std::string_view graph) const {
  if (!catalog_) return std::nullopt;
  if (auto a = catalog_->lookup(graph)) return a->shard;
  return std::nullopt;
}

Result<ov::server::ReshardBulk> KvsReshardBackend::bulk_copy(uint64_t from, uint64_t to, std::string_view graph) {
  // Rows of the graph on the destination are stale (routing points at the
  // source); the import merges, so they go first.
  OV_TRY(b_.purge_graph_on(to, graph));
  OV_ASSIGN_OR_RETURN(baseline_, bulk_copy_graph(b_, from, to, graph));
  ov::server::ReshardBulk bulk;
  bulk.nodes = baseline_.nodes.size();
  bulk.edges = baseline_.edges.size();
  bulk.ledger = baseline_.ledger.size();
  bulk.semantic = baseline_.semantic ? 1 : 0;
  bulk.audit = baseline_.audit.size();
  return bulk;
}

Result<ov::server::ReshardOutcome> KvsReshardBackend::delta_switch(uint64_t from, uint64_t to, std::string_view graph,
                                                                   const ov::server::ReshardBulk&) {
  if (!catalog_) return Error(std::string(ov::server::kReshardNeedsCatalog));
  auto r = reshard_delta_step(b_, *catalog_, graph, from, to, baseline_);
  if (!r.ok() && b_.shard_index_for_graph(graph) == from) drop_unswitched_copy(b_, to, graph);
  return r;
}

GraphMoveGuard::GraphMoveGuard(KvsBackend& backend, std::string graph) : backend_(backend), graph_(std::move(graph)) {
  backend_.move_locks().lock(graph_);
}
GraphMoveGuard::~GraphMoveGuard() { backend_.move_locks().unlock(graph_); }

GraphMovesPaused::GraphMovesPaused(KvsBackend& backend) : backend_(backend) { backend_.moves_gate().lock(); }
GraphMovesPaused::~GraphMovesPaused() { backend_.moves_gate().unlock(); }

Result<ReshardReport> online_reshard(KvsBackend& backend, std::string_view graph, std::uint32_t target) {
  GraphMoveGuard guard{backend, std::string(graph)};
  return online_reshard_locked(backend, graph, target);
}

Result<ReshardReport> online_reshard_locked(KvsBackend& backend, std::string_view graph, std::uint32_t target) {
  std::shared_lock moving(backend.moves_gate());
  KvsReshardBackend rb(backend);
  auto r = ov::server::reshard_online(rb, graph, target);
  // A bulk step that failed after its import never switched: drop that copy.
  if (!r.ok() && rb.has_tenant_catalog()) {
    const std::uint64_t k = std::max<std::uint64_t>(backend.shard_count(), 1);
    const std::uint64_t to = target % k;
    if (backend.shard_index_for_graph(graph) != to) {
      // only when a copy may exist there; the purge is a no-op otherwise
      drop_unswitched_copy(backend, to, graph);
    }
  }
  return r;
}

}  // namespace ov::server::shards
