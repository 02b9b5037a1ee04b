#include "server/loops/warmup.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <shared_mutex>

#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/stream/recording.hpp"
#include "ov/util/log.hpp"

namespace ov::server {
namespace {
constexpr const char* kMain = "orvane_server";
}

uint64_t semantic_index_warmup_job(const std::vector<GraphEntryRef>& graphs,
                                   const std::optional<std::string>& persist_dir, uint64_t threshold) {
  namespace reg = ov::core::registry;
  uint64_t ready = 0;
  for (const auto& e : graphs) {
    if (!e.graph) continue;
    auto lock = e.graph->embeddings();
    const auto& store = lock.value;
    uint64_t n = store.count();
    if (n < threshold) continue;
    std::optional<std::filesystem::path> dir;
    if (persist_dir) dir = ov::stream::semantic_index_path(*persist_dir, e.name);
    std::error_code ec;
    if (dir && std::filesystem::exists(*dir, ec)) {
      if (reg::load_ann_index(store, *dir).ok() && reg::is_ann_ready(store) && reg::indexed_count(store) == n) {
        ov::log::info(kMain, "semantic ANN index reopened (no rebuild) for graph '{}' ({} vectors)", e.name, n);
        ++ready;
        continue;
      }
    }
    auto start = std::chrono::steady_clock::now();
    reg::ann_index_build(store, e.name);
    if (reg::is_ann_ready(store) && reg::indexed_count(store) == n) {
      ++ready;
      double secs = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      ov::log::info(kMain, "semantic ANN index warmed for graph '{}' ({} vectors) in {:.1f}s", e.name, n, secs);
      if (dir) {
        auto st = reg::save_index(store, *dir);
        if (!st.ok()) ov::log::warn(kMain, "semantic ANN index persist failed for graph '{}': {}", e.name, st.message());
      }
    }
  }
  if (ready > 0) ov::log::info(kMain, "semantic ANN warm-on-start complete: {} graph(s) ready", ready);
  return ready;
}

void start_semantic_index_warmup(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool,
                                 const StateHandle& state) {
  // The snapshot is taken on the runtime, the work runs on the blocking pool.
  boost::asio::post(ex, [state, &pool] {
    auto graphs = collect_graph_entries(state);
    auto dir = state->read([](const ServerState& s) { return s.persist_dir; });
    boost::asio::post(pool, [graphs = std::move(graphs), dir = std::move(dir)] {
      try {
        semantic_index_warmup_job(graphs, dir);
      } catch (const std::exception&) {
        // a failed warm-up leaves the stores serving exact searches
      }
    });
  });
}

}  // namespace ov::server
