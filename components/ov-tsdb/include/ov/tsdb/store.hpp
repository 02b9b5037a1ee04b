// Time-series store: numeric series kept in bucket chunks in one store file.
//
// Tables: `series_meta` (series id -> SeriesMeta, positional MessagePack) and
// `series_chunks` ((series id, bucket start) -> chunk blob). Keys use the
// order-preserving form of ov::kvs::key: ids order byte-wise, bucket starts
// as unsigned numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/tsdb/tsdb_records.hpp"

#include "ov/kvs/kvs.hpp"
#include "ov/util/result.hpp"

namespace ov::tsdb {

struct SeriesPoint {
  std::int64_t ts = 0;
  std::vector<double> values;
  bool operator==(const SeriesPoint&) const = default;
};

struct TsdbError {
  enum class Kind { Kvs, Codec, FieldCountMismatch, Invalid };
  Kind kind = Kind::Kvs;
  std::string detail;          // Kvs, Codec, Invalid
  std::uint64_t expected = 0;  // FieldCountMismatch
  std::uint64_t got = 0;

  static TsdbError kvs(std::string d) { return {Kind::Kvs, std::move(d), 0, 0}; }
  static TsdbError codec(std::string d) { return {Kind::Codec, std::move(d), 0, 0}; }
  static TsdbError mismatch(std::uint64_t e, std::uint64_t g) { return {Kind::FieldCountMismatch, {}, e, g}; }
  static TsdbError invalid(std::string d) { return {Kind::Invalid, std::move(d), 0, 0}; }

  // "tsdb codec error: …", "tsdb kvs error: …",
  // "tsdb field-count mismatch: expected N, got M", "tsdb invalid append: …".
  std::string text() const;
  ov::Error to_error() const { return ov::Error(text()); }
};

// A value or a TsdbError.
template <class T>
class [[nodiscard]] TsResult {
 public:
  TsResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  TsResult(TsdbError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const TsdbError& error() const { return std::get<1>(v_); }
  ov::Result<T> to_result() && {
    if (ok()) return std::get<0>(std::move(v_));
    return error().to_error();
  }

 private:
  void check() const {
    if (!ok()) throw ov::BadResultAccess("TsResult holds an error: " + std::get<1>(v_).text());
  }
  std::variant<T, TsdbError> v_;
};

struct Unit {};
using TsStatus = TsResult<Unit>;

// Handle of one open time-series file (shares the file's environment).
struct TsdbStore {
  ov::kvs::Store kv;
};

inline constexpr const char* kSeriesMetaTable = "series_meta";
inline constexpr const char* kSeriesChunksTable = "series_chunks";

TsResult<TsdbStore> open_series_store(const std::string& path);
// Creates the directory (and parents) and opens `series.kvs` in it.
TsResult<TsdbStore> open_series_store_in_dir(const std::string& dir);

TsStatus append_batch(TsdbStore& store, std::string_view series_id, std::uint64_t n_fields,
                      std::uint64_t bucket_ns, const std::vector<std::string>& field_names,
                      const std::vector<SeriesPoint>& points);
// Inside a write transaction of any store file; commits nothing. After an
// error the caller must abort the transaction.
TsStatus append_batch_in_txn(ov::kvs::WriteTxn& txn, std::string_view series_id, std::uint64_t n_fields,
                             std::uint64_t bucket_ns, const std::vector<std::string>& field_names,
                             const std::vector<SeriesPoint>& points);

TsResult<std::uint64_t> delete_series(TsdbStore& store, std::string_view series_id);

TsResult<std::optional<SeriesMeta>> get_series_meta(const TsdbStore& store, std::string_view series_id);
TsResult<std::optional<SeriesMeta>> get_series_meta_in_txn(const ov::kvs::Txn& txn, std::string_view series_id);

// Points with from <= ts < to, in stored order (chunk after chunk).
TsResult<std::vector<SeriesPoint>> ts_query_range(const TsdbStore& store, std::string_view series_id,
                                                  std::int64_t from, std::int64_t to);
TsResult<std::vector<SeriesPoint>> query_range_in_txn(const ov::kvs::Txn& txn, std::string_view series_id,
                                                      std::int64_t from, std::int64_t to);

TsResult<std::vector<std::string>> list_series(const TsdbStore& store);
TsResult<std::vector<std::string>> list_series_in_txn(const ov::kvs::Txn& txn);

// Chunk blob: u32 n, u8 f, n timestamps (i64), n*f values (f64), all little-endian.
struct DecodedChunk {
  std::vector<std::int64_t> ts;
  std::vector<double> values;  // row-major, f per row
  std::uint8_t n_fields = 0;
};
TsResult<DecodedChunk> decode_series_chunk(std::string_view blob);
std::string encode_series_chunk(const std::vector<std::int64_t>& ts, const std::vector<double>& values,
                                std::uint8_t n_fields);

// SeriesMeta bytes: written positionally (array of six); read positionally or by name.
ov::Result<std::string> encode_series_meta(const SeriesMeta& m);
ov::Result<SeriesMeta> decode_series_meta(std::string_view bytes);

// Bucket start of a timestamp (its bit pattern as unsigned); bucket_ns >= 1.
inline std::uint64_t bucket_start(std::int64_t ts, std::uint64_t bucket_ns) {
  std::uint64_t u = static_cast<std::uint64_t>(ts);
  return u - u % bucket_ns;
}

}  // namespace ov::tsdb
