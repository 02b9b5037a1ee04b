// The server's background loops: a fixed-schedule interval frame and the
// work of one tick of each loop. The tick functions are plain calls so they
// can be exercised without a runtime.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ov/stream/budget.hpp"
#include "server/state/server_state.hpp"

namespace ov::server {

// Runs `work` every `period` from now on a fixed schedule; the first
// (immediate) tick does no work; overdue ticks run back to back; each
// tick's work is followed by one record_background_loop_tick(label, secs).
// `ticks` bounds the number of working ticks (0 = forever; for tests).
boost::asio::awaitable<void> interval_loop(std::string label, std::chrono::nanoseconds period,
                                           std::function<boost::asio::awaitable<void>()> work, uint64_t ticks = 0);

// ---- One tick of each loop.

// The checkpoint; logs "Auto-checkpoint failed: {}" on an error.
void checkpoint_tick(const persistence::BackendHandle& backend, const StateHandle& state);

struct DecayTotals {
  uint64_t nodes_decayed = 0, edges_decayed = 0, nodes_pruned = 0, edges_pruned = 0;
};
DecayTotals decay_tick(const StateHandle& state, uint64_t now_secs, double half_life_secs, double floor, bool prune);

struct MemcapOutcome {
  uint64_t evicted = 0;
  uint64_t kept = 0;  // over-cap nodes left because their state is not durable
};
// Outside authoritative mode a graph is cut back only after a successful
// checkpoint (or not at all without a backend): nothing that is not stored
// is dropped.
MemcapOutcome memcap_tick(const StateHandle& state, uint64_t max_nodes);

struct BudgetOutcome {
  uint64_t evicted = 0;
  uint64_t hibernated = 0;
};
std::string tenant_of(std::string_view graph);
BudgetOutcome budget_tick(const StateHandle& state, const ov::stream::BudgetConfig& cfg);

// Empties graphs idle for at least `idle` (never "__commons__"), only when
// their state is durably stored.
uint64_t cold_offload_tick(const StateHandle& state, std::chrono::nanoseconds idle);

// Transactions idle for at least the TTL; 0 while the state is write-locked
// or no transaction table is wired.
uint64_t txn_ttl_tick(const StateHandle& state, uint64_t ttl_secs, uint64_t now_ms);

// Settings of the loops that start-up decides on.
struct LoopSettings {
  uint64_t checkpoint_interval = 300;
  uint64_t decay_interval = 0;
  double decay_half_life = 604800.0;
  double decay_floor = 0.0;
  uint64_t memcap_nodes = 0;
  uint64_t memcap_interval = 10;
  ov::stream::BudgetConfig budget;
  uint64_t cold_offload_secs = 0;
  uint64_t txn_ttl_secs = 300;
};

// Starts the loops in their fixed order as detached tasks, logging the
// settings lines of those that have one.
void start_background_loops(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& blocking,
                            const StateHandle& state, const LoopSettings& s);

}  // namespace ov::server
