// Cell readers, the range-literal parser, the vector reader and the vector
// measures shared by the system's SQL functions. None of them fails: each
// answers none (or invalid) and the calling function decides, normally a
// null row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql::udfs {

// A text cell (text or an untyped literal); numbers are not read as text.
std::optional<std::string_view> text_at(const ArgValue& a);
// An integer cell; a float truncated toward zero (saturating, NaN 0); a
// timestamp as whole seconds since the epoch, truncated toward zero.
std::optional<std::int64_t> int_at(const ArgValue& a);
// int_at, else a text trimmed of Unicode white space read as a decimal.
std::optional<std::int64_t> int_or_text_at(const ArgValue& a);

// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);
// An optionally signed decimal 64-bit integer, nothing else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s);
std::int64_t saturating_trunc(double v);
// A float text: optional sign, digits with an optional point (digits on
// one side at least) and exponent, or inf, infinity, nan in any case; no
// white space.
std::optional<double> parse_float_text(std::string_view s);

// The resolution of a function of `n` Float64 arguments: numbers (and
// untyped literals) convert; another type fails with `type_error`.
Result<SqlType> resolve_float_args(std::vector<SqlType>& args, std::size_t n, std::string_view name,
                                   const std::string& type_error);

// A half-open range [lower, upper) of signed 64-bit integers.
struct IntRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool empty = false;
};
// None when the text is not a range literal.
std::optional<IntRange> parse_range_literal(std::string_view text);

// A vector cell: a List of numbers, or a text in the vector literal form.
std::optional<std::vector<float>> vector_at(const ArgValue& a);

// None exactly when the lengths differ.
std::optional<double> l2_distance(std::span<const float> a, std::span<const float> b);
std::optional<double> cosine_distance(std::span<const float> a, std::span<const float> b);
std::optional<double> negative_inner_product(std::span<const float> a, std::span<const float> b);

// The blob of a list of 64-bit floats, of 64-bit integers, and of lists of
// 64-bit floats (the SQLite form of List values).
std::string float_list_blob(std::span<const double> v);
std::string int_list_blob(std::span<const std::int64_t> v);
std::string float_matrix_blob(const std::vector<std::vector<double>>& rows);

}  // namespace ov::query::sql::udfs
