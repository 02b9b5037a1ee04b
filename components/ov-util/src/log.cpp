#include "ov/util/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace ov::log {
namespace {
std::atomic<int> g_min_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<Sink> stdout_sink() {
  auto logger = spdlog::stdout_logger_mt("orvane_stdout");
  // Timestamp in UTC, level, then "target: message".
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return std::make_shared<Sink>([logger](Level l, std::string_view target, std::string_view msg) {
    logger->log(to_spd(l), "{}: {}", target, msg);
  });
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void init_stdout(Level min_level) {
  std::lock_guard lk(g_sink_mu);
  if (!spdlog::get("orvane_stdout")) g_sink = stdout_sink();
  g_min_level.store(static_cast<int>(min_level));
}

void set_sink(Sink sink) {
  std::lock_guard lk(g_sink_mu);
  // An empty function means "no sink": events are then dropped.
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lk(g_sink_mu);
    sink = g_sink;
  }
  if (sink) (*sink)(level, target, message);
}
}  // namespace ov::log
