#include "ov/stream/telemetry.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "text.hpp"

namespace ov::stream {
namespace {

constexpr Level kMaxVerbosity = Level::Info;  // events and spans below this are discarded

std::int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join_fields(const std::vector<LogField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out.push_back(' ');
    out += f.name;
    out.push_back('=');
    out += f.value;
  }
  return out;
}

struct Installation {
  bool colour = true;
  std::function<void(std::string_view)> out;
  std::shared_ptr<SpanExporter> exporter;
};
// Replaced only by install_telemetry; earlier installations are kept alive
// because other threads may still be reading them.
std::atomic<Installation*> g_installed{nullptr};
std::mutex g_install_mu;
std::vector<std::unique_ptr<Installation>>& retired() {
  static auto* v = new std::vector<std::unique_ptr<Installation>>();
  return *v;
}

std::mutex g_factory_mu;
SpanExporterFactory& factory_slot() {
  static auto* f = new SpanExporterFactory();
  return *f;
}

std::atomic<std::uint64_t> g_next_span_id{1};

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

void write_event(Level level, std::string_view target, std::string_view message);

// Routes records of spdlog's default logger into the same line output.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    write_event(from_spd(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

struct Span::Frame {
  std::string name;
  std::string fields_text;
  std::vector<LogField> fields;
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  std::int64_t start = 0;
  std::vector<SpanEventRecord> events;
};

namespace {
thread_local std::vector<Span::Frame*> t_spans;

void write_event(Level level, std::string_view target, std::string_view message) {
  if (level < kMaxVerbosity) return;
  Installation* inst = g_installed.load(std::memory_order_acquire);
  if (!inst) return;
  std::vector<SpanView> views;
  views.reserve(t_spans.size());
  for (const auto* f : t_spans) views.push_back(SpanView{f->name, f->fields_text});
  inst->out(format_log_line(std::chrono::system_clock::now(), level, views, message, inst->colour));
  if (inst->exporter && !t_spans.empty())
    t_spans.back()->events.push_back(SpanEventRecord{now_unix_nanos(), level, std::string(target), std::string(message)});
}
}  // namespace

LogField field(std::string_view name, std::string_view t) { return {std::string(name), std::string(t)}; }
LogField field_quoted(std::string_view name, std::string_view t) { return {std::string(name), text::debug_quote(t)}; }
LogField field_u64(std::string_view name, std::uint64_t v) { return {std::string(name), std::to_string(v)}; }
LogField field_i64(std::string_view name, std::int64_t v) { return {std::string(name), std::to_string(v)}; }
LogField field_f64(std::string_view name, double v) { return {std::string(name), text::format_log_float(v)}; }
LogField field_opt_u64(std::string_view name, std::optional<std::uint64_t> v) {
  return {std::string(name), v ? fmt::format("Some({})", *v) : std::string("None")};
}
LogField field_opt_f64(std::string_view name, std::optional<double> v) {
  return {std::string(name), v ? fmt::format("Some({})", text::format_log_float(*v)) : std::string("None")};
}

bool log_enabled(Level level, std::string_view /*target*/) {
  return level >= kMaxVerbosity && ov::log::enabled(level);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!log_enabled(level, target)) return;
  std::string line(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    line += f.value;
  }
  ov::log::emit(level, target, line);
}

Span::Span(Level level, std::string_view name, std::initializer_list<LogField> fields) {
  if (level < kMaxVerbosity) return;
  frame_ = new Frame();
  frame_->name = std::string(name);
  frame_->fields.assign(fields.begin(), fields.end());
  frame_->fields_text = join_fields(frame_->fields);
  frame_->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  frame_->parent_id = t_spans.empty() ? 0 : t_spans.back()->id;
  frame_->start = now_unix_nanos();
  t_spans.push_back(frame_);
}

Span::~Span() {
  if (!frame_) return;
  // Guards end in reverse order of creation on their thread.
  if (!t_spans.empty() && t_spans.back() == frame_) t_spans.pop_back();
  else std::erase(t_spans, frame_);
  Installation* inst = g_installed.load(std::memory_order_acquire);
  if (inst && inst->exporter) {
    SpanRecord rec;
    rec.id = frame_->id;
    rec.parent_id = frame_->parent_id;
    rec.name = std::move(frame_->name);
    rec.fields = std::move(frame_->fields);
    rec.start_unix_nanos = frame_->start;
    rec.end_unix_nanos = now_unix_nanos();
    rec.events = std::move(frame_->events);
    inst->exporter->export_span(std::move(rec));
  }
  delete frame_;
}

void set_otlp_exporter_factory(SpanExporterFactory factory) {
  std::lock_guard g(g_factory_mu);
  factory_slot() = std::move(factory);
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_log_line(std::chrono::system_clock::time_point t, Level level, const std::vector<SpanView>& spans,
                            std::string_view message, bool colour) {
  static constexpr std::string_view kReset = "\x1b[0m";
  std::string out;
  out.reserve(64 + message.size());
  if (colour) out += "\x1b[2m";
  out += format_rfc3339_micros(t);
  if (colour) out += kReset;
  out.push_back(' ');
  std::string_view lv;
  std::string_view code;
  switch (level) {
    case Level::Trace: lv = "TRACE"; code = "\x1b[35m"; break;
    case Level::Debug: lv = "DEBUG"; code = "\x1b[34m"; break;
    case Level::Info: lv = " INFO"; code = "\x1b[32m"; break;
    case Level::Warn: lv = " WARN"; code = "\x1b[33m"; break;
    case Level::Error: lv = "ERROR"; code = "\x1b[31m"; break;
  }
  if (colour) out += code;
  out += lv;
  if (colour) out += kReset;
  out.push_back(' ');
  for (const auto& s : spans) {
    if (colour) out += "\x1b[1m";
    out += s.name;
    if (!s.fields.empty()) {
      out.push_back('{');
      out += s.fields;
      out.push_back('}');
    }
    if (colour) out += kReset;
    if (colour) out += "\x1b[2m";
    out.push_back(':');
    if (colour) out += kReset;
  }
  if (!spans.empty()) out.push_back(' ');
  out += message;
  out.push_back('\n');
  return out;
}

TelemetryMode install_telemetry(const TelemetryEnv& env, TelemetryOutputs outputs) {
  auto inst = std::make_unique<Installation>();
  inst->colour = !(env.no_color && !env.no_color->empty());
  inst->out = std::move(outputs.out);

  std::optional<std::string> endpoint;
  if (env.otlp_endpoint && text::valid_utf8(*env.otlp_endpoint) &&
      !text::trim_unicode_ws(*env.otlp_endpoint).empty())
    endpoint = env.otlp_endpoint;  // used exactly as set, blanks included

  if (endpoint) {
    SpanExporterFactory factory;
    {
      std::lock_guard g(g_factory_mu);
      factory = factory_slot();
    }
    ov::Result<std::shared_ptr<SpanExporter>> built =
        factory ? factory(*endpoint) : ov::Result<std::shared_ptr<SpanExporter>>(
                                           ov::Error("no OTLP span exporter is available in this build"));
    if (built.ok() && *built) {
      inst->exporter = std::move(built).value();
    } else {
      std::string why = built.ok() ? std::string("exporter missing") : built.message();
      if (outputs.err)
        outputs.err(fmt::format("warning: OTLP exporter init failed ({}); falling back to stdout-only tracing\n", why));
      endpoint.reset();
    }
  }

  Installation* raw = inst.get();
  {
    std::lock_guard g(g_install_mu);
    retired().push_back(std::move(inst));
    g_installed.store(raw, std::memory_order_release);
  }
  ov::log::set_min_level(kMaxVerbosity);
  ov::log::set_sink([](Level l, std::string_view target, std::string_view message) { write_event(l, target, message); });

  // The classic facade (spdlog's default logger) goes to the same output.
  auto facade = std::make_shared<spdlog::logger>("orvane", std::make_shared<ForwardSink>());
  facade->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(facade));

  if (endpoint) {
    log_event(Level::Info, "orvane::otel",
              fmt::format("OTel (CONCEPT:OV-OS.observability.otlp-span-export): exporting tracing spans to OTLP "
                          "endpoint {}",
                          *endpoint));
    return TelemetryMode::Export;
  }
  return TelemetryMode::Plain;
}

void init_telemetry(const TelemetryEnv& env) {
  static std::once_flag once;
  std::call_once(once, [&env] {
    // Whole lines to standard output through one spdlog stdout sink (its
    // mutex keeps lines from different threads apart).
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%v");
    auto writer = std::make_shared<spdlog::logger>("orvane_lines", sink);
    writer->set_level(spdlog::level::trace);
    writer->flush_on(spdlog::level::trace);
    TelemetryOutputs outputs;
    outputs.out = [writer](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      writer->info("{}", line);
    };
    outputs.err = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
    install_telemetry(env, std::move(outputs));
  });
}

}  // namespace ov::stream
