// Telemetry set-up: the process-wide log line output (on top of ov::log),
// spans around long-running work, and the seam through which an OTLP span
// exporter is plugged in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/log.hpp"
#include "ov/util/result.hpp"

namespace ov::stream {

using Level = ov::log::Level;

// One name=value pair of an event or a span, value already rendered.
struct LogField {
  std::string name;
  std::string value;
};
LogField field(std::string_view name, std::string_view text);         // as written
LogField field_quoted(std::string_view name, std::string_view text);  // quoted, escaped
LogField field_u64(std::string_view name, std::uint64_t v);
LogField field_i64(std::string_view name, std::int64_t v);
LogField field_f64(std::string_view name, double v);
LogField field_opt_u64(std::string_view name, std::optional<std::uint64_t> v);  // Some(n) / None
LogField field_opt_f64(std::string_view name, std::optional<double> v);

// Whether an event of this level and target would be written.
bool log_enabled(Level level, std::string_view target);
// One event: the message followed by its fields as name=value pairs.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// A span open on the current thread for the guard's lifetime; events emitted
// meanwhile on this thread are printed inside it. Spans below INFO are
// discarded, like events.
class Span {
 public:
  Span(Level level, std::string_view name, std::initializer_list<LogField> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool active() const { return frame_ != nullptr; }
  struct Frame;  // defined by the telemetry set-up

 private:
  Frame* frame_ = nullptr;
};

// ---- Span export seam ----
struct SpanEventRecord {
  std::int64_t unix_nanos = 0;
  Level level = Level::Info;
  std::string target;
  std::string message;
};
struct SpanRecord {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;  // 0 for a root span
  std::string name;
  std::vector<LogField> fields;
  std::int64_t start_unix_nanos = 0;
  std::int64_t end_unix_nanos = 0;
  std::vector<SpanEventRecord> events;
};
// Receives every finished span; must not block (hand off to a queue).
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void export_span(SpanRecord span) = 0;
};
// Builds the exporter for an endpoint (taken exactly as set); an error text
// makes the set-up fall back to plain output.
using SpanExporterFactory = std::function<ov::Result<std::shared_ptr<SpanExporter>>(const std::string& endpoint)>;
// Registered by the OTLP exporter before init_telemetry runs.
void set_otlp_exporter_factory(SpanExporterFactory factory);

// ---- Set-up ----
enum class TelemetryMode { Plain, Export };
struct TelemetryEnv {
  std::optional<std::string> otlp_endpoint;  // ORVANE_OTLP_ENDPOINT
  std::optional<std::string> no_color;       // NO_COLOR
};
struct TelemetryOutputs {
  std::function<void(std::string_view line)> out;  // one whole line, newline included
  std::function<void(std::string_view line)> err;
};
// The body of init_telemetry with explicit settings and outputs. Replaces an
// earlier installation (start-up calls it once, through init_telemetry).
TelemetryMode install_telemetry(const TelemetryEnv& env, TelemetryOutputs outputs);
// Once per process, first thing at start-up, with the settings' texts:
// writes lines to standard output and warnings to standard error. Never
// fails; later calls do nothing.
void init_telemetry(const TelemetryEnv& env);

// ---- Line layout ----
struct SpanView {
  std::string_view name;
  std::string_view fields;  // rendered "a=1 b=2", empty when none
};
// "2026-03-01T09:30:05.123456Z"
std::string format_rfc3339_micros(std::chrono::system_clock::time_point t);
// One log line, newline-terminated: time, level (5 wide), spans, message.
std::string format_log_line(std::chrono::system_clock::time_point t, Level level, const std::vector<SpanView>& spans,
                            std::string_view message, bool colour);

}  // namespace ov::stream
