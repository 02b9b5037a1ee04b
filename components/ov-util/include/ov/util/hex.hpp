#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ov::util {
// Lowercase hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);
// Accepts either case; nullopt on odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view text);
}  // namespace ov::util
