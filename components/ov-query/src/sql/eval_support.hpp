// Shared pieces of the function evaluations: PostgreSQL's text form of an
// argument, conversions between the static types, UTF-8 character
// handling, and the element access of list blobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql {

// The argument as PostgreSQL's ::text would show it (none for null).
std::optional<std::string> pg_text_of(const ArgValue& a);

// Converts the argument to `to` into the sink (null stays null); errors
// are PostgreSQL's texts ("invalid input syntax for type bigint: ...").
void cast_into(const ArgValue& a, const SqlType& to, ResultSink& out);

// Characters of a UTF-8 text: the byte offset of each character start.
std::vector<std::size_t> char_starts(std::string_view s);

// One element of a list blob read as a plain value.
using PlainValue = std::variant<std::monostate, std::int64_t, double, std::string>;
std::optional<std::vector<PlainValue>> list_elements(std::string_view blob);
// The argument itself as a plain value (texts and blobs as bytes).
PlainValue plain_of(const ArgValue& a);
// Three-way comparison of two non-null plain values of comparable kinds.
int compare_plain(const PlainValue& a, const PlainValue& b);

// Welford's running mean and sum of squared deviations.
struct RunningMoments {
  std::uint64_t n = 0;
  double mean = 0, m2 = 0;
  void add(double x) {
    ++n;
    const double d = x - mean;
    mean += d / double(n);
    m2 += d * (x - mean);
  }
};

// Sets the sink to a plain value of the element type `t`.
void set_plain(ResultSink& out, const SqlType& t, const PlainValue& v);

}  // namespace ov::query::sql
