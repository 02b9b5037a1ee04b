#include "ov/util/text.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace ov::stream::text {

bool valid_utf8(std::string_view s) { return ov::util::valid_utf8(s); }

std::string_view trim_unicode_ws(std::string_view s) { return ov::util::trim_unicode_ws(s); }


std::string format_prom_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string format_log_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string debug_quote(std::string_view s) { return ov::util::debug_quote(s); }

}  // namespace ov::stream::text
