#include "server/server_main.hpp"
#include "server/handlers/txn/txn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "ov/util/log.hpp"
#include "ov/wasm/udf.hpp"
#include "ov/util/result.hpp"
#include "platform/platform.hpp"
#include "server/config/args.hpp"
#include "server/obs/obs_listener.hpp"
#include "server/config/settings.hpp"
#include "server/config/startup_settings.hpp"
#include "server/dispatch/qos.hpp"
#include "server/handlers/mining/ops.hpp"
#include "server/loops/loops.hpp"
#include "server/loops/warmup.hpp"
#include "server/net/tcp.hpp"
#include "server/runtime/graph_loading.hpp"
#include "server/runtime/hooks.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/shutdown.hpp"
#include "server/runtime/write_coalescer.hpp"
#include "server/services/change_capture.hpp"
#include "server/state/server_state.hpp"
#include "ov/rdf/quads.hpp"
#include "ov/stores/blob.hpp"
#include "ov/stores/cursors.hpp"
#include "ov/stores/kv.hpp"
#include "ov/sqltables/store.hpp"
#include "ov/stream/budget.hpp"
#include "ov/stream/residency.hpp"
#include "ov/stream/telemetry.hpp"
#include "ov/tsdb/store.hpp"
#include "server/config/settings_table.hpp"
#include "server/config/component_options.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace ov::server {
namespace {
constexpr const char* kTarget = "orvane_server";

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

bool setting_true(const char* name) {
  const auto v = setting_text(name);
  if (!v) return false;
  const std::string& s = *v;
  if (s == "1") return true;
  if (s.size() != 4) return false;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "true";
}

std::string default_socket_path() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    fs::path dir = fs::path(local) / "orvane";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure is ignored; the path is used anyway
    return (dir / "engine.sock").string();
  }
  for (const char* var : {"TEMP", "TMP"}) {
    if (const char* t = std::getenv(var); t && *t) return (fs::path(t) / "orvane.sock").string();
  }
  return (ov::platform::temp_dir() / "orvane.sock").string();
}

Result<ov::platform::FileLock> lock_persist_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  fs::path lock_path = fs::path(dir) / "engine.lock";
  auto lock = ov::platform::FileLock::acquire(lock_path);
  if (!lock.ok()) {
    if (lock.code() == ov::ErrorCode::CannotOpen)
      return Error("cannot open " + lock_path.string() + ": " + lock.message());
    return Error("persist dir " + dir +
                 " is already locked by another orvane engine — refusing to start a second engine on "
                 "the same --persist-dir (they would clobber each other's snapshots). Stop the other engine first.");
  }
  return std::move(lock).value();
}

struct MainState {
  Args args;
  std::string socket_path;
  HostResources host;
  std::optional<ov::platform::FileLock> persist_lock;
};


asio::awaitable<void> run_now(std::function<void()> fn) {
  fn();
  co_return;
}
// Runs fn on the blocking pool; a plain function (not a coroutine) so the
// callable is handed over exactly once.
asio::awaitable<void> on_blocking(asio::thread_pool& pool, std::function<void()> fn) {
  return asio::co_spawn(pool.get_executor(), run_now(std::move(fn)), asio::use_awaitable);
}

persistence::BackendHandle open_persistence_backend(const MainState& st, const BackendChoice& choice,
                                                    const ServerHooks& hooks,
                                                    const std::shared_ptr<RegistrySlot>& registry) {
  if (choice.authoritative_requested && !choice.kvs_selected()) {
    ov::log::warn(kTarget,
                  "ORVANE_KVS_AUTHORITATIVE is set but the kvs backend is not active (ORVANE_PERSIST_BACKEND='{}', "
                  "kvs feature compiled: {}); authoritative mode is IGNORED — it only applies to the kvs backend",
                  choice.name, "true");
  }
  if (choice.authoritative()) {
    if (!st.args.persist_dir)
      ov::log::warn(kTarget,
                    "kvs authoritative is active but no persist dir is configured (GRAPH_SERVICE_PERSIST_DIR / "
                    "--persist-dir) — running IN-MEMORY ONLY; writes are NOT durable. Set a persist dir to make the "
                    "engine a source of truth.");
    else
      ov::log::info(kTarget,
                    "kvs AUTHORITATIVE mode ON (CONCEPT:OV-KG.backend.authoritative-dispatch): commit-before-ack, "
                    "eviction gated, backpressure (no drop)");
  }
  if (!st.args.persist_dir) return nullptr;
  const std::string& dir = *st.args.persist_dir;
  WalFsyncPolicy fsync = parse_wal_fsync_policy(setting_text("ORVANE_WAL_FSYNC"));
  uint64_t queue = wal_queue_bound_from(setting_text("ORVANE_WAL_QUEUE"), st.host.cpus);
  std::string name = "snapshot";
  if (choice.kvs_selected()) {
    name = "kvs";
    ov::log::info(kTarget, "Persistence: kvs write-through tier (fsync {}, queue {})", wal_fsync_policy_text(fsync),
                  queue);
  } else {
    if (choice.name != "snapshot")
      ov::log::warn(kTarget, "ORVANE_PERSIST_BACKEND='{}' not available in this build; falling back to snapshot+WAL",
                    choice.name);
    ov::log::info(kTarget, "Persistence: snapshot+WAL (fsync {}, queue {})", wal_fsync_policy_text(fsync), queue);
  }
  if (!hooks.open_backend) {
    // No durable store is built in yet: say so rather than pretend.
    ov::log::warn(kTarget,
                  "persistence backend '{}' is not available in this build — graphs are held IN MEMORY ONLY and are "
                  "not written to {}",
                  name, dir);
    return nullptr;
  }
  auto opened = hooks.open_backend(name, dir, fsync, queue, registry);
  if (!opened.ok()) {
    if (name == "kvs") {
      std::fprintf(stderr, "error: failed to open kvs backend at %s: %s\n", dir.c_str(), opened.message().c_str());
      exit_now(1);
    }
    std::fprintf(stderr, "error: failed to start the snapshot+WAL writer at %s: %s\n", dir.c_str(),
                 opened.message().c_str());
    exit_now(1);
  }
  return std::move(opened).value();
}

void open_aux_stores(const MainState& st, ServerState& state) {
  const auto& dir = st.args.persist_dir;
  std::string ts_path = dir ? (fs::path(*dir) / "series.kvs").string()
                            : (ov::platform::temp_dir() / fmt::format("ov-tsdb-{}.kvs", ov::platform::process_id())).string();
  auto ts = ov::tsdb::open_series_store(ts_path);
  if (!ts.ok()) {
    ov::log::error(kTarget, "failed to open time-series store at {}: {}", ts_path, ts.error().text());
    exit_now(1);
  }
  state.tsdb = std::make_shared<ov::tsdb::TsdbStore>(std::move(ts).value());
  ov::log::info(kTarget, "Time-series store (tsdb): {}", ts_path);
  if (dir) {
    // The quad store keeps literal values a node's property map cannot
    // hold; a server that cannot open it would silently lose them.
    std::string rdf_path = (fs::path(*dir) / ov::rdf::kQuadStoreFile).string();
    auto quads = ov::rdf::open_quad_store(rdf_path);
    if (!quads.ok()) {
      ov::log::error(kTarget, "failed to open RDF quad store at {}: {}", rdf_path, quads.message());
      exit_now(1);
    }
    state.rdf_store = std::make_shared<ov::rdf::QuadStore>(std::move(quads).value());
    ov::log::info(kTarget, "RDF lossless quad store (rdf-kvs): {}", rdf_path);
  }
  // The SQL table store opens at the first SQL statement; its file goes
  // beside the graphs when there is a persistence directory, never into a
  // shared temporary file.
  ov::sqltables::set_sql_tables_placement({setting_text("ORVANE_SQL_TABLES_PATH"), dir});
  state.blob_cursor_ttl_secs = blob_cursor_ttl_secs_from(setting_text("ORVANE_BLOB_CURSOR_TTL_SECS"));
  if (!dir) {
    ov::log::warn(kTarget, "Blob substrate disabled: no persist dir (blob bytes need durable storage)");
  } else {
    auto blob = ov::stores::open_blob_store(*dir, blob_store_settings());
    if (!blob.ok()) {
      std::fprintf(stderr, "error: failed to open blob CAS at %s: %s\n", dir->c_str(), blob.message().c_str());
      exit_now(1);
    }
    ov::log::info(kTarget,
                  "Blob substrate: content-addressed CAS at {}/blob.kvs (CONCEPT:OV-KG.storage.blob-namespace)", *dir);
    auto svc = std::make_shared<BlobService>();
    svc->store = std::move(blob).value();
    svc->cursors = ov::stores::make_blob_cursors(svc->store, state.blob_cursor_ttl_secs);
    state.blobs = std::move(svc);
  }
  auto kv = ov::stores::open_kv_store(dir);
  if (!kv.ok()) {
    std::fprintf(stderr, "error: failed to open kv store: %s\n", kv.message().c_str());
    exit_now(1);
  }
  state.kv = std::make_shared<ov::stores::KvStore>(std::move(kv).value());
  if (state.kv->in_memory())
    ov::log::info(kTarget, "Key→Value store (kv): in-memory scratch — no persist dir");
  else
    ov::log::info(kTarget, "Key→Value store (kv): durable kv.kvs (CONCEPT:OV-OS.config.configurable-listeners)");
}

asio::awaitable<Status> server_main(std::vector<std::string> argv, ServerHooks hooks, asio::thread_pool& blocking) {
  // 1. Logging.
  ov::stream::init_telemetry(telemetry_env());
  // 2. Command line.
  ParseOutcome po = parse_args(argv);
  if (po.exit_status) {
    std::fputs(po.out.c_str(), stdout);
    std::fputs(po.err.c_str(), stderr);
    exit_now(*po.exit_status);
  }
  MainState st;
  st.args = std::move(po.args);
  // 3. Local-socket path.
  st.socket_path = st.args.socket_path ? *st.args.socket_path : default_socket_path();
  // 4. Authentication policy.
  bool opt_out = st.args.allow_insecure || setting_true("ORVANE_ALLOW_INSECURE");
  if (!opt_out && st.args.auth_secret.empty()) {
    std::fputs(
        "error: no auth secret configured — refusing to start.\n"
        "Set GRAPH_SERVICE_AUTH_SECRET (or pass --auth-secret) to enable HMAC-SHA256 authentication.\n"
        "To intentionally run unauthenticated (development only), pass --allow-insecure or set "
        "ORVANE_ALLOW_INSECURE=1.\n",
        stderr);
    exit_now(2);
  }
  // 5-8. Banner.
  ov::log::info(kTarget, "Starting orvane-server");
  ov::log::info(kTarget, "  UDS: {}", st.socket_path);
  st.host = host_resources();
  ov::log::info(kTarget, "  Capacity: {} cpu(s), {} MiB RAM, tier {} (auto-sizing inflight/WAL/node-cap defaults)",
                st.host.cpus, st.host.total_memory_bytes / 1048576, host_tier_name(st.host.tier));
  if (st.args.tcp_addr) ov::log::info(kTarget, "  TCP: {}", *st.args.tcp_addr);
  bool auth_on = !st.args.auth_secret.empty();
  ov::log::info(kTarget, "  Auth: {}", auth_on ? "enabled" : "disabled");
  if (!auth_on) {
    ov::log::warn(kTarget,
                  "SECURITY: running WITHOUT authentication (insecure opt-out is set). Every connection to UDS "
                  "{}{} is trusted unconditionally. Do NOT expose this server beyond localhost.",
                  st.socket_path, st.args.tcp_addr ? " and TCP " + *st.args.tcp_addr : std::string());
  }
  // 9. Persistence-directory lock.
  if (st.args.persist_dir) {
    auto lock = lock_persist_dir(*st.args.persist_dir);
    if (!lock.ok()) {
      std::fprintf(stderr, "error: %s\n", lock.message().c_str());
      exit_now(1);
    }
    st.persist_lock.emplace(std::move(lock).value());
    ov::log::info(kTarget, "Acquired single-writer lock on persist dir {}", *st.args.persist_dir);
  }
  // The components' options, before any worker starts: the persistence
  // directory is the resolved one (command line or environment).
  configure_components(st.args.persist_dir);

  // Admission limits and the coalescer announcement.
  AdmissionLimits limits = admission_limits_from_env(st.host.cpus);
  ov::log::info(kTarget, "Backpressure: max in-flight = {} (per-graph cap = {}, reserved read lane = {})",
                limits.max_inflight, limits.per_graph, limits.read_reserved);
  CoalescerSettings coalescer = coalescer_settings_for(ov::platform::processor_count());
  ov::log::info(kTarget, "Write coalescer: batch up to {} ops/lock (queue {}, linger {}µs)", coalescer.max_batch,
                coalescer.queue_capacity, coalescer.linger.count());

  // Persistence backend.
  BackendChoice choice = backend_choice_from_env();
  // This server's graphs, as the backend reaches them once they exist.
  auto registry_slot = std::make_shared<RegistrySlot>();
  persistence::BackendHandle backend = open_persistence_backend(st, choice, hooks, registry_slot);
  // The graphs' writers; stopped once the last write has been answered.
  auto coalescer_rt = CoalescerRuntime::start(backend);
  TxnLimits txn_limits{txn_ttl_secs_from(setting_text("ORVANE_TXN_TTL_SECS")),
                       txn_limit_from(setting_text("ORVANE_TXN_MAX_PER_GRAPH")),
                       txn_limit_from(setting_text("ORVANE_TXN_MAX_PER_AGENT"))};

  // Auxiliary stores and the access posture.
  ServerState state;
  open_aux_stores(st, state);
  state.residency = std::make_shared<ov::stream::GraphResidency>();
  state.cdc = create_change_capture_hub();
  state.udfs = std::make_shared<ov::wasm::UdfRegistry>();
  if (hooks.make_registry) state.registry = hooks.make_registry();
  registry_slot->fill(state.registry);
  state.rbac.rls_default_deny = rls_default_deny_from(setting_text("ORVANE_RLS_DEFAULT_DENY"));
  if (state.rbac.rls_default_deny)
    ov::log::info(kTarget,
                  "RLS default-deny (strict isolation) ACTIVE (secure-by-default; set ORVANE_RLS_DEFAULT_DENY=0 to opt "
                  "back into the permissive posture): unowned/undecodable/untagged-legacy rows are hidden unless "
                  "explicitly `_visibility: public` or `_owner`-granted (CONCEPT:OV-KG.sharding.row-level-security, "
                  "OV-P0-6)");
  else
    ov::log::info(kTarget,
                  "RLS default-deny DISABLED via ORVANE_RLS_DEFAULT_DENY: running the permissive/back-compat posture "
                  "-- an unowned/undecodable/untagged-legacy row stays visible to all "
                  "(CONCEPT:OV-KG.sharding.row-level-security, OV-P0-6)");
  state.inflight = std::make_shared<PermitPool>(limits.max_inflight);
  state.read_lane = std::make_shared<PermitPool>(limits.read_reserved);
  state.graph_inflight = std::make_shared<GraphPermitMap>();
  state.authoritative = choice.authoritative();
  state.coalescer_settings = coalescer;
  state.coalescer = coalescer_rt->coalescer();
  state.next_txn_id = std::make_shared<std::atomic<uint64_t>>(0);
  state.txns = std::make_shared<TxnTable>();
  state.txn_limits = txn_limits;
  state.auth_secret = st.args.auth_secret;
  state.persist_dir = st.args.persist_dir;
  state.backend = backend;
  state.per_graph_limit = limits.per_graph;
  state.write_gate = std::make_shared<WriteGate>();
  mining::install_mining_handlers(*state.mining);
  state.qos = dispatch::make_qos_gate();
  StateHandle handle = make_state_handle(std::move(state));

  // Listeners.
  net::ListenerSet listeners;
  HttpStartup http{http_settings_from_env(), opt_out};
  Status ls = co_await start_listeners(st.args, http, handle, hooks, listeners);
  if (!ls.ok()) co_return ls;

  // Graph loading, time-series reconciliation and secondary indexes.
  asio::thread_pool* pool = &blocking;
  co_await on_blocking(blocking, [&] {
    if (backend) {
      load_graphs_at_start(handle, backend, st.args.persist_dir,
                           [pool](std::function<void()> job) { asio::post(*pool, std::move(job)); });
      reconcile_time_series_at_start(handle, backend);
    }
    install_secondary_indexes(handle, hooks.secondary_indexes);
  });

  // Background loops.
  LoopSettings loops;
  loops.checkpoint_interval = st.args.checkpoint_interval;
  loops.decay_interval = st.args.decay_interval;
  loops.decay_half_life = st.args.decay_half_life;
  loops.decay_floor = st.args.decay_floor;
  loops.memcap_nodes = memcap_nodes_from(setting_text("ORVANE_MAX_NODES_PER_GRAPH"), st.host.total_memory_bytes);
  loops.memcap_interval = memcap_interval_from(setting_text("ORVANE_MEMCAP_INTERVAL"));
  loops.budget = ov::stream::load_budget_config(budget_inputs());
  loops.cold_offload_secs = cold_offload_secs_from(setting_text("ORVANE_COLD_OFFLOAD_SECS"));
  loops.txn_ttl_secs = txn_limits.ttl_secs;
  auto ex = co_await asio::this_coro::executor;
  start_semantic_index_warmup(ex, blocking, handle);
  start_background_loops(ex, blocking, handle, loops);

  // Shutdown signal, watchers and the native accept loop.
  auto signal = ShutdownSignal::create();
  // Long-polling watches answer at once when shutdown begins.
  if (auto cdc = handle->read([](const ServerState& s) { return s.cdc; })) signal->on_raise([cdc] { cdc->close(); });
  start_ctrl_c_watcher(blocking, signal);
  if (st.args.idle_shutdown_secs > 0) {
    ov::log::info(kTarget, "Idle shutdown ARMED: will self-terminate after {}s with zero active connections",
                  st.args.idle_shutdown_secs);
    asio::co_spawn(ex, idle_shutdown_watcher(signal, st.args.idle_shutdown_secs), asio::detached);
  } else {
    ov::log::info(kTarget, "Idle shutdown disabled (persistent mode): engine stays up while idle");
  }
  std::string addr = native_tcp_addr(st.args.tcp_addr, setting_text("GRAPH_SERVICE_TCP_FALLBACK_ADDR"));
  ov::log::info(kTarget, "AF_UNIX unavailable on this platform; default transport is TCP loopback: {}", addr);
  Status served = co_await serve_tcp(addr, handle, signal, hooks.native_connection);
  if (!served.ok()) {
    signal->raise();  // lets the interrupt watcher end
    co_return served;
  }

  // Orderly shutdown: stop accepting everywhere, let writes in flight
  // finish and refuse new ones, then make the state durable.
  ov::log::info(kTarget, "Accept loop stopped — flushing durable state and checkpointing");
  listeners.close_all();
  auto gate = handle->read([](const ServerState& s) { return s.write_gate; });
  co_await on_blocking(blocking, [&] {
    obs::close_listener_stores();
    gate->close_and_drain();
    coalescer_rt->stop();
    if (backend) {
      auto r = run_checkpoint(backend, handle);
      if (!r.ok()) ov::log::warn(kTarget, "Final checkpoint failed: {}", r.message());
      backend->shutdown_shard_writers();
    }
  });
  ov::log::info(kTarget, "Shutdown complete");
  co_return Status{};
}
}  // namespace

int start_runtime(const std::vector<std::string>& argv, const ServerHooks& hooks) {
  // Interrupts are delivered to one waiting thread, never asynchronously.
  ov::platform::block_interrupt_signals();
  ov::platform::make_new_files_private();
  unsigned n = ov::platform::processor_count();
  if (n == 0) n = 2;
  unsigned workers = std::max(n, 2u);
  unsigned blocking_threads = n >= 3 ? 2 * n : 4;
  try {
    asio::io_context io(static_cast<int>(workers));
    asio::thread_pool blocking(blocking_threads);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    auto fut = asio::co_spawn(io, server_main(argv, hooks, blocking), asio::use_future);
    // An exception out of the server ends it like an error: the workers are
    // still to be joined.
    Status result;
    try {
      result = fut.get();
    } catch (const std::exception& e) {
      result = ov::Error(e.what());
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking.stop();
    blocking.join();
    std::fflush(stdout);
    if (!result.ok()) {
      std::fprintf(stderr, "Error: %s\n", result.message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace ov::server
