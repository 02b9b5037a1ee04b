// Small text helpers for reading settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::persist {

bool valid_utf8(std::string_view s);
// Unicode white space trimmed from both ends, ASCII letters lower-cased.
std::string trim_lower(std::string_view s);

}  // namespace ov::persist
