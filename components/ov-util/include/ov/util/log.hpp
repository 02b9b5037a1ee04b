// Thin logging layer: every event has a level and a target (the emitting
// module's path, e.g. "orvane_server", "orvane::persist"). Lines go to
// standard output through spdlog. The telemetry set-up replaces the sink
// (set_sink) to add its own line format, filters and span export.
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ov::log {
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the default stdout sink at the given minimum level.
void init_stdout(Level min_level = Level::Info);
void set_sink(Sink sink);
void set_min_level(Level level);
bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Error, t, f, std::forward<A>(a)...); }
}  // namespace ov::log
