// Query strings and form bodies of the HTTP surfaces, and the split of a
// request target. One decoder for all of them: "+" is a blank, "%" and two
// hexadecimal digits is that byte, any other "%" stays, and the decoded
// bytes are read as UTF-8 with each invalid sequence replaced by U+FFFD.
// (The S3 path decoder keeps "+"; it is not this one.)
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::server::http {

// One encoded name or value, decoded. Never fails.
std::string percent_decode_component(std::string_view encoded);

// Pieces split at "&" (empty ones skipped), each at its first "=" (none:
// an empty value), both sides decoded; in text order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text);

// The same as a map; a later duplicate name replaces the earlier value.
std::unordered_map<std::string, std::string> parse_query_string(std::string_view text);

// The value of the first pair named `name` (decoded), or nullptr.
const std::string* query_param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name);

// The raw value of the first "name=value" piece whose value is not empty:
// no decoding at all; pieces without "=" are passed over.
std::optional<std::string> raw_query_value(std::string_view query, std::string_view name);

// The target up to the first "?", and the text after it (empty when none).
std::string_view target_path(std::string_view target);
std::string_view target_query(std::string_view target);

}  // namespace ov::server::http
