#include "server/loops/loops.hpp"
#include "server/handlers/txn/txn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

#include "ov/core/graph.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/stream/recording.hpp"
#include "ov/stream/residency.hpp"
#include "ov/util/log.hpp"
#include "platform/platform.hpp"
#include "server/persistence/read_through/read_through.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/state/graph_ops.hpp"

namespace asio = boost::asio;

namespace ov::server {
namespace {
constexpr const char* kMain = "orvane_server";
constexpr const char* kPersist = "orvane::persist";

struct TickView {
  std::vector<GraphEntryRef> graphs;
  bool authoritative = false;
  persistence::BackendHandle backend;
};
TickView tick_view(const StateHandle& state) {
  TickView v;
  state->read([&](const ServerState& s) {
    v.graphs = entries_of(s);
    v.authoritative = s.authoritative;
    v.backend = s.backend;
    return 0;
  });
  return v;
}

// Makes the in-memory state of every graph durable once per tick, outside
// authoritative mode; remembers the outcome for the rest of the tick. Only a
// store that reads dropped nodes back (the shard-file store) lets memory go:
// with any other store the next checkpoint would rewrite the graph from what
// is left in memory and delete the dropped part from disk as well.
class TickCheckpoint {
 public:
  TickCheckpoint(const StateHandle& state, persistence::BackendHandle backend)
      : state_(state), backend_(std::move(backend)) {}
  bool ensure() {
    if (!backend_ || !backend_->as_kvs()) return false;
    if (!done_) {
      done_ = true;
      ok_ = run_checkpoint(backend_, state_).ok();
    }
    return ok_;
  }

 private:
  const StateHandle& state_;
  persistence::BackendHandle backend_;
  bool done_ = false, ok_ = false;
};

// Authoritative eviction: only nodes whose stored record reads back.
uint64_t evict_durable_candidates(ov::core::DoxalGraph& g, const std::string& name,
                                  const persistence::BackendHandle& backend, uint64_t cap, uint64_t* kept) {
  auto candidates = lru_eviction_candidates(g, cap);
  if (candidates.empty()) return 0;
  std::string key = persistence::sanitize_file_component(name);
  uint64_t evicted = 0;
  for (const auto& id : candidates) {
    auto r = backend->read_node(key, id);
    if (r.ok() && r.value().has_value()) {
      // From now on the graph is partial: its missing nodes are read from
      // the store, and its whole-graph writes no longer replace the stored graph.
      if (evicted == 0) persistence::ensure_read_through(g, name, backend);
      g.remove_node(id);
      ++evicted;
    } else if (kept) {
      ++*kept;
    }
  }
  return evicted;
}

// In authoritative mode a graph leaves memory whole where graphs are opened
// from the store on first use: emptied in place, it would answer edge reads
// and listings from nothing until the next restart.
bool unload_to_store(const StateHandle& state, const std::string& name) {
  auto reg = dispatch::registry_of(state);
  return reg && reg->unload_to_store(name);
}

uint64_t now_unix_secs() {
  int64_t s = ov::platform::wall_clock_unix_millis() / 1000;
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}
uint64_t now_unix_ms() {
  int64_t ms = ov::platform::wall_clock_unix_millis();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

asio::awaitable<void> run_now(std::function<void()> fn) {
  fn();
  co_return;
}
// A plain function (not a coroutine): the callable is handed over once.
asio::awaitable<void> on_pool(asio::thread_pool& pool, std::function<void()> fn) {
  return asio::co_spawn(pool.get_executor(), run_now(std::move(fn)), asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> interval_loop(std::string label, std::chrono::nanoseconds period,
                                    std::function<asio::awaitable<void>()> work, uint64_t ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  timer.expires_at(next);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // the immediate first tick: no work
  for (uint64_t done = 0; ticks == 0 || done < ticks; ++done) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto start = std::chrono::steady_clock::now();
    try {
      co_await work();
    } catch (const std::exception& e) {
      ov::log::warn(kMain, "background loop {} tick failed: {}", label, e.what());
    }
    ov::stream::record_background_loop_tick(label, ov::stream::elapsed_seconds(start, std::chrono::steady_clock::now()));
  }
}

void checkpoint_tick(const persistence::BackendHandle& backend, const StateHandle& state) {
  auto r = run_checkpoint(backend, state);
  if (!r.ok()) ov::log::warn(kMain, "Auto-checkpoint failed: {}", r.message());
}

DecayTotals decay_tick(const StateHandle& state, uint64_t now_secs, double half_life_secs, double floor, bool prune) {
  DecayTotals t;
  for (auto& e : collect_graph_entries(state)) {
    if (!e.graph) continue;
    auto r = e.graph->decay_sweep(now_secs, half_life_secs, floor, prune);
    t.nodes_decayed += r.nodes_decayed;
    t.edges_decayed += r.edges_decayed;
    t.nodes_pruned += r.nodes_pruned;
    t.edges_pruned += r.edges_pruned;
  }
  ov::log::info(kMain, "Decay sweep: {} nodes / {} edges decayed, {} nodes / {} edges pruned", t.nodes_decayed,
                t.edges_decayed, t.nodes_pruned, t.edges_pruned);
  return t;
}

MemcapOutcome memcap_tick(const StateHandle& state, uint64_t max_nodes) {
  MemcapOutcome out;
  TickView v = tick_view(state);
  TickCheckpoint cp(state, v.backend);
  for (auto& e : v.graphs) {
    if (!e.graph) continue;
    if (v.authoritative) {
      if (!v.backend) continue;
      out.evicted += evict_durable_candidates(*e.graph, e.name, v.backend, max_nodes, &out.kept);
      continue;
    }
    uint64_t count = e.graph->node_count();
    if (count <= max_nodes) continue;
    if (cp.ensure()) {
      persistence::ensure_read_through(*e.graph, e.name, v.backend);
      out.evicted += evict_lru_nodes(*e.graph, max_nodes);
    } else {
      out.kept += count - max_nodes;
    }
  }
  if (out.kept > 0) {
    if (v.authoritative)
      ov::log::warn(kPersist,
                    "kvs authoritative eviction: kept {} node(s) resident — durability not yet confirmed in kvs (no "
                    "data loss; they evict once durable)",
                    out.kept);
    else
      ov::log::warn(kPersist, "Memory cap: kept {} node(s) resident — not durably stored (no checkpoint possible)",
                    out.kept);
  }
  if (out.evicted > 0) ov::log::info(kMain, "Memory cap: evicted {} LRU node(s) over cap", out.evicted);
  return out;
}

std::string tenant_of(std::string_view graph) {
  size_t c = graph.find(':');
  return std::string(c == std::string_view::npos ? graph : graph.substr(0, c));
}

BudgetOutcome budget_tick(const StateHandle& state, const ov::stream::BudgetConfig& cfg) {
  BudgetOutcome out;
  TickView v = tick_view(state);
  TickCheckpoint cp(state, v.backend);
  struct Item {
    GraphEntryRef entry;
    uint64_t bytes;
  };
  std::map<std::string, uint64_t> totals;
  std::map<std::string, std::vector<Item>> lists;
  for (auto& e : v.graphs) {
    if (!e.graph) continue;
    uint64_t b = estimated_memory_bytes(*e.graph);
    std::string t = tenant_of(e.name);
    uint64_t& tot = totals[t];
    tot = (tot > UINT64_MAX - b) ? UINT64_MAX : tot + b;
    lists[t].push_back({e, b});
  }
  uint64_t tenants = std::max<uint64_t>(totals.size(), 1);
  uint64_t budget = std::min(std::max<uint64_t>(cfg.global_ceiling_bytes / tenants, 1), cfg.tenant_budget_bytes);
  for (auto& [tenant, items] : lists) {
    uint64_t T = totals[tenant];
    if (T <= budget) continue;
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < items.size(); ++i) order.emplace_back(items[i].entry.graph->node_count(), i);
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [count, idx] : order) {
      (void)count;
      if (T <= budget) break;
      Item& it = items[idx];
      if (it.entry.name == ov::stream::kCommonsGraph) continue;
      auto& g = *it.entry.graph;
      uint64_t e = 0;
      if (v.authoritative) {
        if (v.backend) e = evict_durable_candidates(g, it.entry.name, v.backend, 0, nullptr);
      } else if (cp.ensure()) {
        persistence::ensure_read_through(g, it.entry.name, v.backend);
        e = evict_lru_nodes(g, 0);
      }
      if (e > 0) {
        out.evicted += e;
        ov::stream::add_budget_evictions(e);
        ov::stream::budget_evictions_total_metric().inc(e);
      }
      uint64_t rest = T > it.bytes ? T - it.bytes : 0;
      if (g.node_count() > 0 && rest < budget && v.backend && (v.authoritative || v.backend->as_kvs()) &&
          run_checkpoint(v.backend, state).ok()) {
        if (v.authoritative && unload_to_store(state, it.entry.name)) {
          ++out.hibernated;
          ov::stream::budget_hibernations_total_metric().inc();
          T = rest;
          continue;
        }
        persistence::ensure_read_through(g, it.entry.name, v.backend);
        if (hibernate_graph(g) > 0) {
          ++out.hibernated;
          ov::stream::mark_graph_hibernated(it.entry.name, true);
          ov::stream::budget_hibernations_total_metric().inc();
        }
      }
      uint64_t now_bytes = estimated_memory_bytes(g);
      T = (rest > UINT64_MAX - now_bytes) ? UINT64_MAX : rest + now_bytes;
      if (g.node_count() > 0 && ov::stream::is_graph_hibernated(it.entry.name))
        ov::stream::mark_graph_hibernated(it.entry.name, false);
    }
  }
  if (out.evicted > 0 || out.hibernated > 0)
    ov::log::info(kMain, "Memory budget: evicted {} node(s), hibernated {} graph(s) to keep tenants under budget",
                  out.evicted, out.hibernated);
  return out;
}

uint64_t cold_offload_tick(const StateHandle& state, std::chrono::nanoseconds idle) {
  auto residency = state->read([](const ServerState& s) { return s.residency; });
  if (!residency) return 0;
  auto names = residency->idle_graph_names(idle);
  if (names.empty()) return 0;
  std::unordered_set<std::string> idle_set(names.begin(), names.end());
  TickView v = tick_view(state);
  TickCheckpoint cp(state, v.backend);
  uint64_t count = 0;
  for (auto& e : v.graphs) {
    if (!e.graph || e.name == ov::stream::kCommonsGraph) continue;
    if (!idle_set.count(e.name) || residency->is_graph_offloaded(e.name)) continue;
    if (e.graph->node_count() == 0) continue;
    // Only state that is stored may leave memory.
    bool durable = v.authoritative ? v.backend != nullptr : cp.ensure();
    if (!durable) continue;
    if (v.authoritative && unload_to_store(state, e.name)) {
      ++count;
      continue;
    }
    persistence::ensure_read_through(*e.graph, e.name, v.backend);
    if (hibernate_graph(*e.graph) > 0) {
      residency->mark_graph_offloaded(e.name);
      ++count;
    }
  }
  if (count > 0) ov::log::info(kMain, "Cold-tenant offload: hibernated {} idle graph(s)", count);
  return count;
}

uint64_t txn_ttl_tick(const StateHandle& state, uint64_t ttl_secs, uint64_t now_ms) {
  const uint64_t n = txn::txn_sweep_expired(state, ttl_secs, now_ms);
  if (n > 0) ov::log::info(kMain, "Txn TTL sweep: rolled back {} idle transaction(s)", n);
  return n;
}

void start_background_loops(const asio::any_io_executor& ex, asio::thread_pool& blocking, const StateHandle& state,
                            const LoopSettings& s) {
  using std::chrono::seconds;
  auto secs = [](uint64_t v) { return std::chrono::nanoseconds(seconds(std::min<uint64_t>(v, uint64_t{1} << 32))); };
  asio::thread_pool* pool = &blocking;
  if (s.checkpoint_interval > 0) {
    auto backend = state->read([](const ServerState& st) { return st.backend; });
    if (backend) {
      asio::co_spawn(ex,
                     interval_loop("checkpoint", secs(s.checkpoint_interval),
                                   [pool, backend, state]() { return on_pool(*pool, [=] { checkpoint_tick(backend, state); }); }),
                     asio::detached);
    }
  }
  if (s.decay_interval > 0) {
    bool prune = s.decay_floor > 0.0;
    double hl = s.decay_half_life, floor = s.decay_floor;
    asio::co_spawn(ex,
                   interval_loop("decay_sweep", secs(s.decay_interval),
                                 [state, hl, floor, prune]() {
                                   return run_now([=] { decay_tick(state, now_unix_secs(), hl, floor, prune); });
                                 }),
                   asio::detached);
  }
  if (s.memcap_nodes > 0) {
    ov::log::info(kMain, "Memory cap: per-graph max {} nodes, swept every {}s (LRU eviction)", s.memcap_nodes,
                  s.memcap_interval);
    uint64_t cap = s.memcap_nodes;
    asio::co_spawn(ex,
                   interval_loop("memcap_sweep", secs(s.memcap_interval),
                                 [pool, state, cap]() { return on_pool(*pool, [=] { memcap_tick(state, cap); }); }),
                   asio::detached);
  }
  if (s.budget.global_ceiling_bytes > 0) {
    ov::log::info(kMain,
                  "Memory budget: global ceiling {} bytes, per-tenant {} bytes, swept every {}s "
                  "(CONCEPT:OV-KG.compute.lane-v)",
                  s.budget.global_ceiling_bytes, s.budget.tenant_budget_bytes, s.budget.interval_secs);
    auto cfg = s.budget;
    asio::co_spawn(ex,
                   interval_loop("budget_enforcer", secs(cfg.interval_secs),
                                 [pool, state, cfg]() { return on_pool(*pool, [=] { budget_tick(state, cfg); }); }),
                   asio::detached);
  }
  if (s.cold_offload_secs > 0) {
    ov::log::info(kMain,
                  "Cold-tenant offload: hibernate graphs idle > {}s, swept every {}s (CONCEPT:OV-KG.backend.r6-feature)",
                  s.cold_offload_secs, s.cold_offload_secs);
    auto idle = secs(s.cold_offload_secs);
    asio::co_spawn(ex,
                   interval_loop("cold_offload", idle,
                                 [pool, state, idle]() { return on_pool(*pool, [=] { cold_offload_tick(state, idle); }); }),
                   asio::detached);
  }
  uint64_t ttl = s.txn_ttl_secs;
  asio::co_spawn(ex,
                 interval_loop("txn_ttl_sweep", secs(txn_ttl_sweep_period(ttl)),
                               [state, ttl]() { return run_now([=] { txn_ttl_tick(state, ttl, now_unix_ms()); }); }),
                 asio::detached);
}

}  // namespace ov::server
