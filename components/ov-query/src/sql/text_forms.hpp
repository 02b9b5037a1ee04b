// PostgreSQL's text output of values (what ::text and || give) and its
// input forms of booleans, numbers and arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/query/columnar.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

// float8 output: shortest round-trip digits; plain notation for decimal
// exponents -4 .. 14, else d.ddde+XX; NaN, Infinity, -Infinity.
std::string pg_float_text(double v);
// bytea output in hex form: \x0aff.
std::string pg_bytea_text(std::string_view bytes);
// One array element in PostgreSQL's form (booleans t/f, floats as float8).
std::string pg_element_text(const Array& elements, std::int64_t row);
// An array row in PostgreSQL's form: {1,2,NULL}, {"a b",c}.
std::string pg_array_text(const Array& list, std::int64_t row);

// Input forms; errors are PostgreSQL's texts
// (invalid input syntax for type bigint: "x").
Result<std::int64_t> parse_pg_int(std::string_view text);
Result<double> parse_pg_float(std::string_view text);
Result<bool> parse_pg_bool(std::string_view text);
Result<std::string> parse_pg_bytea(std::string_view text);

}  // namespace ov::query::sql
