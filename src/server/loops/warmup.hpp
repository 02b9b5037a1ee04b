// Start-up warm-up of the semantic (ANN) indexes of large embedding stores:
// reopen a persisted index that still matches, else rebuild and persist.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/state/server_state.hpp"

namespace ov::server {

inline constexpr uint64_t kAnnBuildThreshold = 4096;

// The blocking body over a snapshot of the graphs; returns the number of
// graphs whose index is ready. `threshold` is the build threshold.
uint64_t semantic_index_warmup_job(const std::vector<GraphEntryRef>& graphs,
                                   const std::optional<std::string>& persist_dir,
                                   uint64_t threshold = kAnnBuildThreshold);

// Spawns the warm-up detached: snapshot under a read guard, then the job on
// the blocking pool. Never delays start-up.
void start_semantic_index_warmup(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool,
                                 const StateHandle& state);

}  // namespace ov::server
