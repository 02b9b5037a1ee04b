#include "server/runtime/graph_loading.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "ov/core/registry/registry.hpp"
#include "ov/stream/residency.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/util/log.hpp"
#include "persist/registry_host.hpp"
#include "persist/snapshot.hpp"
#include "server/config/settings.hpp"
#include "server/config/startup_settings.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/read_through/read_through.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {
namespace {
constexpr const char* kTarget = "orvane_server";
namespace reg = ov::core::registry;

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lazy opening and read-through are installed before anything is loaded,
// so that a request reaching a catalogued graph while loading runs opens it
// from the store rather than finding it empty; the messages follow the load.
void wire_lazy_open(const std::shared_ptr<dispatch::DispatchRegistry>& registry, const StateHandle& state,
                    const persistence::BackendHandle& backend, BackgroundSpawn spawn) {
  auto residency = state->read([](const ServerState& s) { return s.residency; });
  if (!residency) residency = std::make_shared<ov::stream::GraphResidency>();
  registry->with_registry_write([&](reg::GraphRegistry& r) { persistence::install_read_through(r, backend); });
  registry->set_lazy_open(dispatch::LazyOpenContext{std::move(residency), true, std::move(spawn)});
}

// The one-time import of a legacy snapshot directory into empty shard
// files. The legacy files stay where they are.
void import_legacy_snapshots(const StateHandle& state, const persistence::BackendHandle& backend,
                             const std::string& dir) {
  ov::log::info(kTarget,
                "kvs authoritative: kvs store empty but legacy snapshot/WAL present at {} — importing into kvs "
                "(one-time migration)",
                dir);
  auto start = std::chrono::steady_clock::now();
  auto loaded = load_snapshot_into_registry(state);
  if (!loaded.ok()) {
    ov::log::warn(kTarget, "legacy snapshot load failed: {}", loaded.message());
    // Writing a partial import would make the shard files non-empty, and
    // no later start would import the rest: stop with nothing written.
    std::fprintf(stderr,
                 "error: legacy snapshot load failed: %s (refusing to start; nothing was imported and the legacy "
                 "files are untouched)\n",
                 loaded.message().c_str());
    exit_now(1);
  }
  size_t n = collect_graph_entries(state).size();
  ov::log::info(kTarget,
                "kvs authoritative migration: legacy load complete ({} graph(s) in registry after {:.1f}s) — "
                "writing them into kvs…",
                n, seconds_since(start));
  auto c = run_checkpoint(backend, state);
  if (c.ok())
    ov::log::info(kTarget,
                  "kvs authoritative migration: imported {} graph(s) from legacy snapshot/WAL into kvs in {:.1f}s "
                  "(old files left as backstop)",
                  c.value(), seconds_since(start));
  else
    ov::log::warn(kTarget, "kvs migration checkpoint failed: {}", c.message());
}
}  // namespace

Result<std::uint64_t> load_snapshot_into_registry(const StateHandle& state) {
  auto dir = state->read([](const ServerState& s) { return s.persist_dir; });
  if (!dir) return std::uint64_t{0};
  auto registry = dispatch::registry_of(state);
  if (!registry) return Error("no graph registry to restore the snapshots into");
  ov::persist::RegistryHost host(
      dir, [&](const std::function<void(const reg::GraphRegistry&)>& f) { registry->with_registry_read(f); },
      [&](const std::function<void(reg::GraphRegistry&)>& f) { registry->with_registry_write(f); });
  ov::persist::GraphKeys keys;
  return ov::persist::load_snapshot(host, keys);
}

void load_graphs_at_start(const StateHandle& handle, const persistence::BackendHandle& backend,
                          const std::optional<std::string>& persist_dir, BackgroundSpawn spawn) {
  bool lazy = lazy_startup_from(setting_text("ORVANE_LAZY_STARTUP"));
  bool authoritative = handle->read([](const ServerState& s) { return s.authoritative; });
  if (!authoritative) {
    auto r = backend->load_all_graphs(handle);
    if (!r.ok()) {
      std::fprintf(stderr, "error: snapshot load failed: %s (refusing to start; stored data left untouched)\n",
                   r.message().c_str());
      exit_now(1);
    }
    return;
  }
  auto registry = dispatch::registry_of(handle);
  if (registry) wire_lazy_open(registry, handle, backend, std::move(spawn));
  auto r = lazy ? backend->load_graph_catalog(handle) : backend->load_all_graphs(handle);
  if (!r.ok()) {
    std::fprintf(stderr, "error: kvs load failed: %s (refusing to start; stored data left untouched)\n",
                 r.message().c_str());
    exit_now(1);
  } else if (r.value() > 0) {
    if (lazy)
      ov::log::info(kTarget,
                    "kvs authoritative: cataloged {} graph(s) from kvs (lazy startup — "
                    "CONCEPT:OV-KG.sharding.lazy-graph-catalog, no node/edge data hydrated yet)",
                    r.value());
    else
      ov::log::info(kTarget, "kvs authoritative: loaded {} graph(s) from kvs", r.value());
  } else if (persist_dir && has_legacy_snapshot_files(*persist_dir)) {
    import_legacy_snapshots(handle, backend, *persist_dir);
  }
  if (!registry) return;  // nothing to open graphs into
  ov::log::info(kTarget,
                "kvs authoritative: read-through-on-RAM-miss installed (CONCEPT:OV-KG.storage.read-through-seam-"
                "exercised) — per-graph node cap now EVICTS durable nodes (memory bounded, no data loss)");
  if (lazy)
    ov::log::info(kTarget,
                  "lazy-startup: catalog-only boot — graphs materialize on first access "
                  "(CONCEPT:OV-KG.sharding.lazy-graph-catalog); bound residency with ORVANE_MAX_RESIDENT_GRAPHS");
}

Result<SeriesReconcileReport> reconcile_series_at_startup(persistence::KvsBackend& backend,
                                                          ov::tsdb::TsdbStore& served) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  SeriesReconcileReport out;
  for (std::size_t i = 0; i < backend.shard_count(); ++i) {
    auto store = backend.shard_store(i);
    if (!store) continue;  // its writer has ended
    OV_ASSIGN_OR_RETURN(kvs::ReadTxn txn, store->begin_read());
    OV_ASSIGN_OR_RETURN(auto ids, ov::tsdb::list_series_in_txn(txn).to_result());
    for (const std::string& id : ids) {
      OV_ASSIGN_OR_RETURN(auto durable_meta, ov::tsdb::get_series_meta_in_txn(txn, id).to_result());
      if (!durable_meta) continue;
      OV_ASSIGN_OR_RETURN(auto served_meta, ov::tsdb::get_series_meta(served, id).to_result());
      // Equal counts are taken as in sync; only a difference costs a read.
      if (served_meta && served_meta->count == durable_meta->count) continue;
      OV_ASSIGN_OR_RETURN(auto durable, ov::tsdb::query_range_in_txn(txn, id, kMin, kMax).to_result());
      OV_ASSIGN_OR_RETURN(auto have, ov::tsdb::ts_query_range(served, id, kMin, kMax).to_result());
      auto missing = persistence::points_missing_from_served(durable, have);
      if (missing.empty()) continue;
      OV_TRY(ov::tsdb::append_batch(served, id, durable_meta->n_fields, durable_meta->bucket_ns,
                                    durable_meta->field_names, missing)
                 .to_result());
      ov::log::warn(kTarget,
                    "startup reconciliation: series '{}' was durable in graph.kvs but {} point(s) had not reached the "
                    "served time-series store (a crash between the two OV-P0-4 commits) — replayed",
                    id, missing.size());
      ++out.series_replayed;
      out.points_replayed += missing.size();
    }
  }
  return out;
}

void reconcile_time_series_at_start(const StateHandle& state, const persistence::BackendHandle& backend) {
  if (!backend) return;
  persistence::KvsBackend* kvs = backend->as_kvs();
  if (!kvs) return;
  // Held for the whole run: no one replaces the served store meanwhile.
  auto r = state->read([&](const ServerState& s) -> std::optional<Result<SeriesReconcileReport>> {
    if (!s.tsdb) return std::nullopt;
    return reconcile_series_at_startup(*kvs, *s.tsdb);
  });
  if (!r) return;
  if (!r->ok()) {
    ov::log::warn(kTarget, "time-series startup reconciliation failed: {}", r->message());
    return;
  }
  const SeriesReconcileReport& rep = r->value();
  if (rep.series_replayed > 0)
    ov::log::info(kTarget,
                  "time-series startup reconciliation (CONCEPT:OV-KG.backend.ts-startup-reconcile): {} series / {} "
                  "point(s) replayed into the served store (recovered from a crash between the two OV-P0-4 commits)",
                  rep.series_replayed, rep.points_replayed);
}

void install_secondary_indexes(const StateHandle& state, const SecondaryIndexFactory& factory) {
  SecondaryIndexConfig config;
  config.tsdb = state->read([](const ServerState& s) { return s.tsdb; });
  if (auto dir = state->read([](const ServerState& s) { return s.persist_dir; }))
    config.text_dir = (std::filesystem::path(*dir) / "text").string();
  auto registry = dispatch::registry_of(state);
  if (!factory || !registry) {
    ov::log::warn(kTarget,
                  "incremental secondary indexes are not available in this build — no text/temporal/derived-OWL "
                  "index is maintained");
    return;
  }
  auto f = std::make_shared<reg::ListenerFactory>(
      [factory, config](const std::string& graph) { return factory(graph, config); });
  registry->with_registry_write([&](reg::GraphRegistry& r) { r.set_listener_factory(std::move(f)); });
  ov::log::info(kTarget,
                "incremental secondary indexes installed (CONCEPT:OV-KG.storage.incremental-text / "
                ".incremental-temporal / .incremental-derived-owl) — text/temporal/derived-OWL maintained per "
                "committed write batch");
}

}  // namespace ov::server
