// The file's table names, the row-key and counter byte forms, and the
// table openers shared by the store's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/util/result.hpp"

namespace ov::sqltables::detail {

inline constexpr std::string_view kCatalog = "__sql_catalog__";
inline constexpr std::string_view kRows = "__sql_rows__";
inline constexpr std::string_view kSeq = "__sql_seq__";
inline constexpr std::string_view kViews = "__sql_views__";
inline constexpr std::string_view kFunctions = "__sql_functions__";
inline constexpr std::string_view kExtensions = "__sql_extensions__";
inline constexpr std::string_view kAnnIndexes = "__sql_ann_indexes__";

inline std::string row_key(std::string_view table, std::uint64_t id) {
  return ov::kvs::key::Builder(table.size() + 12).str(table).u64(id).take();
}
// Every row key of one table starts with this and no other table's does.
inline std::string rows_prefix(std::string_view table) { return ov::kvs::key::encode_str(table); }
std::uint64_t row_id_of(std::string_view key);

// A table as a read transaction sees it; none when it cannot be opened.
std::optional<ov::kvs::Table> find_for_read(const ov::kvs::Txn& txn, std::string_view name);
inline Result<ov::kvs::Table> open_for_write(ov::kvs::WriteTxn& txn, std::string_view name) {
  return txn.open_table(name, /*create=*/true);
}

// The stored rows of one table in row-id order: (id, bytes) or decoded.
Result<std::vector<std::pair<std::uint64_t, std::string>>> scan_row_bytes(const ov::kvs::Txn& txn,
                                                                          const ov::kvs::Table& rows,
                                                                          std::string_view table);
// Decoded rows padded with Null up to `ncols` ("decode row: {}").
Result<std::vector<std::pair<std::uint64_t, Row>>> scan_rows(const ov::kvs::Txn& txn, const ov::kvs::Table& rows,
                                                             std::string_view table, std::size_t ncols);

// The counter's value (0 when absent); "corrupt row-id counter for table `{}`"
// when the stored value is not 8 bytes.
Result<std::uint64_t> read_counter(const ov::kvs::Txn& txn, const ov::kvs::Table& seq, std::string_view table);
Status write_counter(ov::kvs::WriteTxn& txn, const ov::kvs::Table& seq, std::string_view table, std::uint64_t v);

// OK when rows of a table of this name can be keyed in the file.
Status check_table_name(std::string_view name);

}  // namespace ov::sqltables::detail
