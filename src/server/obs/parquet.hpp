// Our own Parquet writer and reader for flat tables of Int64 and Utf8
// columns (Debian ships no Parquet library): one row group per batch, data
// pages v1, PLAIN encoding, no compression, REQUIRED columns, the footer in
// the Thrift compact protocol. Texts carry the STRING logical type (and the
// UTF8 converted type for older readers).
//
// The reader takes what the writer writes and refuses the rest with
// "unsupported ..."; every length and offset is checked against the file
// before it is used, and nothing is sized from a count the bytes cannot back.
// Pure functions; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/util/result.hpp"

namespace ov::server::obs {

// Values per data page, so that one page stays small.
inline constexpr std::size_t kParquetPageBytes = 1u << 20;

// One file of one row group. Columns must be non-nullable Int64 or Utf8.
ov::Result<std::string> write_parquet(const ov::query::RecordBatch& batch);

// The footer of a file, checked against the file's bytes.
struct ParquetFile {
  std::string_view bytes;  // the whole file; must outlive this value
  ov::query::SchemaRef schema;
  struct Chunk {
    std::uint64_t offset = 0;  // first page header
    std::uint64_t size = 0;    // bytes of all its pages
    std::int64_t num_values = 0;
  };
  struct RowGroup {
    std::int64_t num_rows = 0;
    std::vector<Chunk> columns;  // schema order
  };
  std::vector<RowGroup> row_groups;
};

// Errors: the fault ("bad magic", "unsupported codec 1", ...).
ov::Result<ParquetFile> open_parquet(std::string_view bytes);
// One row group as a batch of the file's schema.
ov::Result<ov::query::RecordBatch> read_parquet_row_group(const ParquetFile& file, std::size_t index);

}  // namespace ov::server::obs
