// What the graph store takes from the server's settings. The server parses
// the settings at start-up with the rules below and sets the options once,
// before the first graph is made; the defaults are the behaviour with no
// setting. The store never reads the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

struct CoreOptions {
  bool incremental_index = true;                // ORVANE_INCREMENTAL_INDEX
  std::uint64_t max_indexed_properties = 32;    // ORVANE_MAX_INDEXED_PROPERTIES
  std::vector<std::string> indexed_properties;  // ORVANE_INDEXED_PROPERTIES
  std::uint64_t result_cache_capacity = 256;    // ORVANE_RESULT_CACHE_CAP
};

// Replaces the options; call before graphs are made (not synchronised with
// readers).
void set_core_options(CoreOptions options);
const CoreOptions& core_options();

// The settings' rules, from their text (nullopt: unset).
// Off only for "0", "no", "off" or "false" (trimmed, any case).
bool incremental_index_from(std::optional<std::string_view> text);
// Trimmed optional "+" and decimal digits, not 0; else 32.
std::uint64_t max_indexed_properties_from(std::optional<std::string_view> text);
// Comma-separated, each name trimmed, empty names dropped.
std::vector<std::string> indexed_properties_from(std::optional<std::string_view> text);
// Optional "+" and decimal digits (untrimmed); else 256.
std::uint64_t result_cache_capacity_from(std::optional<std::string_view> text);

}  // namespace ov::core
