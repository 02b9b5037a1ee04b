#include "server/handlers/txn/commit.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/stream/recording.hpp"
#include "ov/util/log.hpp"
#include "persist/apply_order.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/txn/staging.hpp"
#include "server/mutation/gateway.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/services/change_capture.hpp"

namespace ov::server::txn {

namespace {

namespace ps = ov::server::persistence;
constexpr std::string_view kLogTarget = "orvane::server::txn";

struct CommitEnv {
  ps::BackendHandle backend;
  bool authoritative = false;
  std::shared_ptr<ChangeCaptureHub> cdc;
  std::shared_ptr<ov::tsdb::TsdbStore> tsdb;
};

// The default graph's cross-modal parts, in the record forms of the store.
struct Crossmodal {
  std::vector<ps::CrossmodalEmbedding> embeddings;
  std::vector<ps::CrossmodalBlobRef> blob_refs;
  std::vector<ps::CrossmodalMeasurement> measurements;
  bool empty() const { return embeddings.empty() && blob_refs.empty() && measurements.empty(); }
};

// Empty vectors and measurements without points store nothing, in memory
// or in the store, and are left out.
Crossmodal crossmodal_of(const Txn& t) {
  Crossmodal c;
  for (const auto& [id, v] : t.embeddings)
    if (!v.empty()) c.embeddings.push_back({id, v});
  for (const auto& [id, digest] : t.blob_refs) c.blob_refs.push_back({id, digest});
  for (const auto& m : t.measurements)
    if (!m.points.empty()) c.measurements.push_back({m.series, m.field_names, m.n_fields, m.bucket_ns, m.points});
  return c;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out.empty() ? "none" : out;
}

// What memory would refuse is refused before anything is applied or stored:
// a vector of another dimension than the store's (or the first staged one),
// a non-finite value, points whose value count differs from their series.
// `dim`: the store's dimension (0 while it holds none).
Status check_crossmodal(std::uint64_t dim, const Crossmodal& c, const CommitEnv& env) {
  if (!c.empty() && env.backend && env.backend->as_kvs() == nullptr) return Error(ps::kCrossmodalNeedsKvs);
  for (const auto& e : c.embeddings) {
    if (e.vector.empty()) continue;
    if (dim == 0) dim = e.vector.size();
    if (e.vector.size() != dim)
      return Error("embedding for node '" + e.node_id + "' has " + std::to_string(e.vector.size()) +
                   " dimensions, the graph's embeddings have " + std::to_string(dim));
    for (float x : e.vector)
      if (!std::isfinite(x)) return Error("embedding for node '" + e.node_id + "' holds a non-finite value");
  }
  for (const auto& m : c.measurements) {
    std::uint64_t fields = m.n_fields;
    if (env.tsdb) {
      auto meta = ov::tsdb::get_series_meta(*env.tsdb, m.series_id);
      if (meta.ok() && meta.value()) fields = meta.value()->n_fields;
    }
    for (const auto& p : m.points)
      if (p.values.size() != fields)
        return Error("measurement for series '" + m.series_id + "' has a point of " + std::to_string(p.values.size()) +
                     " values, the series has " + std::to_string(fields) + " fields");
  }
  return {};
}

// Sets "__blob__" on the node; a node that is missing or holds no map is
// skipped.
void apply_blob_ref(ov::core::GraphWriteCtx& ctx, const ov::core::DoxalGraph& g, const ps::CrossmodalBlobRef& r) {
  auto bytes = g.get_node_properties(r.node_id);
  if (!bytes) return;
  auto map = ov::core::decode_map(*bytes);
  if (!map) return;
  (*map)["__blob__"] = ov::types::Value(r.digest);
  auto encoded = ov::core::encode_value(ov::types::Value(std::move(*map)));
  if (!encoded.ok()) return;
  (void)ov::core::add_node_locked(ctx, r.node_id, ov::core::make_buf(std::move(encoded).value()));
}

// One graph's part of the commit. `validate`: the transaction whose read
// set and predicate locks must still hold (default graph only).
Result<bool> commit_graph(const dispatch::ResolvedGraph& target, const std::vector<const Method*>& ops,
                          const Crossmodal& modal, const Txn* validate, const CommitEnv& env) {
  ov::core::DoxalGraph& g = *target.graph;
  const std::string key = env.backend ? env.backend->graph_key_for(target.name) : std::string();
  if (env.backend && env.backend->as_kvs())
    for (const Method* op : ops) OV_TRY(ps::KvsBackend::check_keys(key, *op));
  // A graph whose memory is ahead of its store takes no write that would
  // build on the unstored one, until a checkpoint has stored it.
  if (env.backend && (!modal.empty() || env.authoritative || env.backend->syncs_each_record()))
    if (auto why = env.backend->write_refusal(key)) return Error(mutation::refused_write(target.name, *why));

  std::vector<const Method*> applied;
  std::vector<std::optional<BeforeImage>> befores;
  ov::persist::WalTicket ticket;
  {
    // No other logged writer of the graph comes between validation and the
    // application, nor takes a place in its record order meanwhile.
    ov::persist::ApplyOrderLock order(&g);
    // Read before the topology lock: the embedding store's lock is never
    // taken under it.
    std::uint64_t dim = 0;
    if (!modal.embeddings.empty()) dim = g.embeddings().value.dim;
    {
      auto w = g.lock_write();
      if (validate && !txn_validate(*validate, g)) return false;
      if (!modal.empty()) {
        if (auto st = check_crossmodal(dim, modal, env); !st.ok())
          return Error("cross-modal commit failed: " + st.message());
      }
      for (const Method* op : ops) {
        std::optional<BeforeImage> before;
        if (env.cdc) before = read_mutation_before_image(g, *op);
        if (!apply_txn_op_to_graph(w.ctx, *op)) continue;
        applied.push_back(op);
        befores.push_back(std::move(before));
      }
      for (const auto& r : modal.blob_refs) apply_blob_ref(w.ctx, g, r);
      if (env.backend && env.backend->orders_records()) ticket = env.backend->take_ticket(target.name);
    }
    if (!modal.embeddings.empty()) {
      auto lk = g.embeddings_for_write();
      for (const auto& e : modal.embeddings) (void)ov::core::registry::add_embedding(lk.value, e.node_id, e.vector);
    }
  }
  ov::core::mark_graph_changed(g);

  if (env.backend && (!applied.empty() || !modal.empty())) {
    // Cross-modal parts are always stored before the answer.
    const bool durable = !modal.empty() || env.authoritative || env.backend->syncs_each_record();
    auto st = env.backend->record_txn_ordered(std::move(ticket), key, applied, modal.embeddings, modal.blob_refs,
                                              modal.measurements, durable);
    if (!st.ok()) {
      // Applied in memory: the next checkpoint must still take it.
      g.mark_dirty();
      if (!modal.empty()) return Error("cross-modal commit failed: " + st.message());
      return Error(mutation::durable_refusal(st.message()));
    }
  }
  ticket = {};

  // The served time-series store gets the points once they are stored.
  if (env.tsdb) {
    for (const auto& m : modal.measurements) {
      auto r = ov::tsdb::append_batch(*env.tsdb, m.series_id, m.n_fields, m.bucket_ns, m.field_names, m.points);
      if (!r.ok())
        ov::log::error(kLogTarget,
                       "cross-modal measurement for series '{}' is durable in graph.kvs but failed to materialize into "
                       "the served time-series store: {}",
                       m.series_id, r.error().text());
    }
  }
  for (std::size_t i = 0; i < applied.size(); ++i) {
    if (env.cdc && befores[i]) record_cdc_event(*env.cdc, g, target.name, *applied[i], befores[i]);
    mutation::truth_maintenance_after(*applied[i], g, target.name);
  }
  ov::stream::set_graph_size_gauges(target.name, g.node_count(), g.edge_count());
  return true;
}

}  // namespace

Result<bool> txn_commit(const StateHandle& state, const Txn& t, const std::optional<std::string>& agent) {
  auto [env, gate] = state->read([](const ServerState& s) {
    CommitEnv e;
    e.backend = s.backend;
    e.authoritative = s.authoritative;
    e.cdc = s.cdc;
    e.tsdb = s.tsdb;
    return std::make_pair(e, s.write_gate);
  });
  // Nothing is acknowledged once shutdown has closed the gate.
  std::optional<WriteGate::Ticket> inside;
  if (gate) {
    inside = gate->try_enter();
    if (!inside) return Error(mutation::kWritesClosed);
  }
  auto reg = dispatch::registry_of(state);
  if (!reg) return Error("graph registry not available in this server build");

  // Every written graph is found and writable before anything is applied.
  struct Item {
    std::string name;
    std::vector<const Method*> ops;
  };
  std::vector<Item> items;
  items.push_back({t.graph, txn_all_ops(t)});
  for (const auto& [name, list] : t.other_graph_ops) {
    Item it{name, {}};
    for (const auto& m : list) it.ops.push_back(&m);
    items.push_back(std::move(it));
  }
  for (const auto& it : items) {
    auto resolved = reg->find(it.name);
    if (!resolved) return Error("Graph '" + it.name + "' not found");
    OV_TRY(dispatch::require_graph_access(state, agent, *resolved, true));
  }

  const Crossmodal modal = crossmodal_of(t);
  std::vector<std::string> committed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto resolved = reg->find(items[i].name);
    if (!resolved) {
      if (committed.empty()) return Error("Graph '" + items[i].name + "' not found");
      return Error("Graph '" + items[i].name + "' not found; already committed: " + quoted_list(committed));
    }
    const bool is_default = i == 0;
    auto r = commit_graph(*resolved, items[i].ops, is_default ? modal : Crossmodal{}, is_default ? &t : nullptr, env);
    if (!r.ok()) {
      if (committed.empty()) return r;
      return Error(r.message() + "; already committed: " + quoted_list(committed));
    }
    if (!r.value()) return false;
    committed.push_back(items[i].name);
  }
  return true;
}

}  // namespace ov::server::txn
