#pragma once
#include <string>
#include <string_view>

namespace ov::util {
// The graph key: a name made safe for file names. ASCII letters, digits,
// '-', '.' and '_' stay; every other character (a whole UTF-8 sequence
// counts as one) becomes one '_'. Not one-to-one: "a/b" and "a_b" collide.
std::string sanitize_file_component(std::string_view name);
}  // namespace ov::util
