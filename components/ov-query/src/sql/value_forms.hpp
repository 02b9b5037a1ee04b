// The SQLite-side forms of the values that SQLite has no type for (see
// ov/query/sql/types.hpp): intervals as 24-byte blobs whose first 8 bytes
// order them, lists as one MessagePack array.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/query/sql/types.hpp"
#include "sql/datetime.hpp"

namespace ov::query::sql {

std::string encode_interval(const dt::Interval& iv);
std::optional<dt::Interval> decode_interval(std::string_view blob);

// A list row of a columnar array as its blob.
std::string encode_list_row(const Array& list, std::int64_t row);
// A float vector as a List of Real blob.
std::string encode_vector(const std::vector<float>& v);
// Appends the list blob as one row of a List builder whose element type is
// `elem`; false when the blob does not read as such a list.
bool append_list_blob(ArrayBuilder& builder, const SqlType& elem, std::string_view blob);
// The numbers of a list blob (Int, Float and Real elements; null elements
// read as 0); none when it does not read.
std::optional<std::vector<double>> list_blob_numbers(std::string_view blob);
// The display text of a list blob in PostgreSQL's array form: {1,2,NULL}.
std::optional<std::string> list_blob_pg_text(const SqlType& elem, std::string_view blob);

}  // namespace ov::query::sql
