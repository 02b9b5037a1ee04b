// Measuring points of the server and the text exposition of the registry.
#pragma once
#include "ov/util/file_key.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov::stream {

// Seconds between two monotonic instants; 0 when the later one is not after
// the earlier one.
double elapsed_seconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);
// Whole seconds since the Unix epoch from the system clock; 0 before 1970.
std::int64_t unix_timestamp_seconds();

// orvane_requests_total{op} +1, then one observation in
// orvane_request_duration_seconds{op}.
void record_request(std::string_view op, double seconds);
void set_graph_size_gauges(std::string_view graph, std::uint64_t nodes, std::uint64_t edges);
void set_graph_memory_gauge(std::string_view graph, std::uint64_t bytes);
void set_graph_hibernated_gauge(std::string_view graph, bool hibernated);
void record_write_batch(std::string_view graph, std::uint64_t ops);
void observe_write_lock_wait(std::string_view graph, double seconds);
void observe_write_lock_hold(std::string_view graph, double seconds);
void count_graph_op(std::string_view graph);
void record_background_loop_tick(std::string_view loop, double seconds);

// The process-wide registry as Prometheus text 0.0.4; the empty text when the
// rendering is not valid UTF-8. Never fails.
std::string render_metrics();

// Graph name as a file-name component: ASCII letters, digits, '-', '.', '_'
// kept; every other character (each non-ASCII character, whole) becomes '_'.
using ov::util::sanitize_file_component;
// dir / (sanitized graph name + ".annidx")
std::filesystem::path semantic_index_path(const std::filesystem::path& dir, std::string_view graph);

}  // namespace ov::stream
