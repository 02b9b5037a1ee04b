// The SQL engine's options, read once at start-up and handed to every
// statement the server runs: ORVANE_SQL_SPILL_ROWS, the index settings the
// graph store parsed (ORVANE_MAX_INDEXED_PROPERTIES,
// ORVANE_INDEXED_PROPERTIES), and TMPDIR for the spill directory.
#pragma once

#include <optional>
#include <string>

#include "ov/query/sql/exec.hpp"

namespace ov::server {

// The spill threshold's rule: trimmed, an optional "+", decimal digits, not
// 0; anything else gives 200000.
std::uint64_t sql_spill_rows_from(const std::optional<std::string>& text);

const ov::query::sql::SqlEngineOptions& sql_engine_options();

}  // namespace ov::server
