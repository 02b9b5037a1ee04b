#include "ov/stream/recording.hpp"

#include <limits>

#include "ov/stream/metrics.hpp"
#include "text.hpp"

namespace ov::stream {
namespace {
std::int64_t clamp_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}
}  // namespace

double elapsed_seconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::int64_t unix_timestamp_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

void record_request(std::string_view op, double seconds) {
  requests_total_metric().inc(op);
  request_duration_seconds_metric().observe(op, seconds);
}

void set_graph_size_gauges(std::string_view graph, std::uint64_t nodes, std::uint64_t edges) {
  std::string label = graph_metric_label(graph);
  graph_nodes_metric().set(label, clamp_i64(nodes));
  graph_edges_metric().set(label, clamp_i64(edges));
}

void set_graph_memory_gauge(std::string_view graph, std::uint64_t bytes) {
  graph_memory_bytes_metric().set(graph_metric_label(graph), clamp_i64(bytes));
}

void set_graph_hibernated_gauge(std::string_view graph, bool hibernated) {
  graph_hibernated_metric().set(graph_metric_label(graph), hibernated ? 1 : 0);
}

void record_write_batch(std::string_view graph, std::uint64_t ops) {
  std::string label = graph_metric_label(graph);
  write_batches_total_metric().inc(label);
  write_batched_ops_total_metric().inc(label, ops);
}

void observe_write_lock_wait(std::string_view graph, double seconds) {
  write_lock_wait_seconds_metric().observe(graph_metric_label(graph), seconds);
}

void observe_write_lock_hold(std::string_view graph, double seconds) {
  write_lock_hold_seconds_metric().observe(graph_metric_label(graph), seconds);
}

void count_graph_op(std::string_view graph) { graph_ops_total_metric().inc(graph_metric_label(graph)); }

void record_background_loop_tick(std::string_view loop, double seconds) {
  background_loop_ticks_total_metric().inc(loop);
  background_loop_tick_duration_seconds_metric().observe(loop, seconds);
  background_loop_last_run_timestamp_seconds_metric().set(loop, unix_timestamp_seconds());
}

std::string render_metrics() {
  try {
    std::string out = metrics_registry().render();
    if (!text::valid_utf8(out)) return {};
    return out;
  } catch (...) {
    return {};
  }
}


std::filesystem::path semantic_index_path(const std::filesystem::path& dir, std::string_view graph) {
  return dir / (sanitize_file_component(graph) + ".annidx");
}

}  // namespace ov::stream
