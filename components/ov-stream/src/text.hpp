// Small text helpers shared by the settings readers, the exposition and the
// log line formatter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::stream::text {

bool valid_utf8(std::string_view s);

// Removes Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode_ws(std::string_view s);

// Prometheus sample value: shortest round-trip digits, "+Inf", "-Inf", "NaN".
std::string format_prom_float(double v);

// Float for log fields: shortest digits, integral values keep a ".0".
std::string format_log_float(double v);

// Quoted, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace ov::stream::text
