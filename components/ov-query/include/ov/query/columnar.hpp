// Column batches laid out as Arrow arrays: the form in which tables enter
// the SQL engine, results leave it and spill files hold them.
//
// An Array is immutable once built and shares its buffers by reference, so
// copies of a batch (and batches of selected columns) cost no data copy.
// Layout per type, as Arrow lays it out (offsets are 32-bit):
//   Null                       no buffers; every row null
//   Boolean                    values = bits, LSB first
//   Int32/Int64/Float32/Float64, Timestamp (microseconds, no zone, int64),
//   Date32 (days since 1970-01-01, int32), Interval (month-day-nano:
//   int32 months, int32 days, int64 nanoseconds per row)
//                              values = little-endian fixed-width slots
//   Utf8, Binary               values = n + 1 offsets, data = bytes
//   List                       values = n + 1 offsets into `child`
// `validity` holds one bit per row (1 = valid); it is empty when the array
// has no null. A null row still owns its slot (zeroed by the builders).
//
// All types here are plain values; any thread may read a built array.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::query {

enum class TypeId : std::uint8_t {
  Null,
  Boolean,
  Int32,
  Int64,
  Float32,
  Float64,
  Utf8,
  Binary,
  List,
  Timestamp,
  Date32,
  Interval,
};

struct Field;

struct DataType {
  TypeId id = TypeId::Null;
  std::shared_ptr<const Field> item;  // List only

  static DataType of(TypeId id) { return DataType{id, nullptr}; }
  static DataType list(DataType item, bool item_nullable = true);

  bool is_list() const { return id == TypeId::List; }
  const DataType& item_type() const;
  // Fixed slot width in bytes; 0 for the variable-width and bit types.
  std::size_t fixed_width() const;
  // The type as the columnar library writes it: "Int64", "Utf8",
  // "List(Float32)", "Timestamp(Microsecond, None)", "Interval(MonthDayNano)".
  std::string to_string() const;

  friend bool operator==(const DataType& a, const DataType& b);
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  friend bool operator==(const Field& a, const Field& b) = default;
};

struct Schema {
  std::vector<Field> fields;
  std::optional<std::size_t> index_of(std::string_view name) const;
  friend bool operator==(const Schema& a, const Schema& b) = default;
};
using SchemaRef = std::shared_ptr<const Schema>;

using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// Month-day-nanosecond interval value.
struct IntervalValue {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t nanos = 0;
  friend bool operator==(const IntervalValue&, const IntervalValue&) = default;
};

struct Array {
  DataType type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  Buffer validity;
  Buffer values;
  Buffer data;
  std::shared_ptr<const Array> child;

  bool is_null(std::int64_t i) const {
    if (type.id == TypeId::Null) return true;
    if (!validity || validity->empty()) return false;
    return ((*validity)[std::size_t(i >> 3)] >> (i & 7) & 1) == 0;
  }
  bool bool_at(std::int64_t i) const { return ((*values)[std::size_t(i >> 3)] >> (i & 7) & 1) != 0; }
  template <class T>
  T fixed_at(std::int64_t i) const {
    T v;
    std::memcpy(&v, values->data() + std::size_t(i) * sizeof(T), sizeof(T));
    return v;
  }
  std::int64_t int64_at(std::int64_t i) const { return fixed_at<std::int64_t>(i); }
  std::int32_t int32_at(std::int64_t i) const { return fixed_at<std::int32_t>(i); }
  double float64_at(std::int64_t i) const { return fixed_at<double>(i); }
  float float32_at(std::int64_t i) const { return fixed_at<float>(i); }
  IntervalValue interval_at(std::int64_t i) const { return fixed_at<IntervalValue>(i); }
  std::int32_t offset_at(std::int64_t i) const { return fixed_at<std::int32_t>(i); }
  // Utf8 and Binary rows.
  std::string_view bytes_at(std::int64_t i) const {
    const std::int32_t a = offset_at(i), b = offset_at(i + 1);
    return {reinterpret_cast<const char*>(data->data()) + a, std::size_t(b - a)};
  }
  // List rows: [begin, end) in `child`.
  std::pair<std::int64_t, std::int64_t> list_range(std::int64_t i) const { return {offset_at(i), offset_at(i + 1)}; }
};
using ArrayRef = std::shared_ptr<const Array>;

struct RecordBatch {
  SchemaRef schema;
  std::vector<ArrayRef> columns;
  std::int64_t num_rows = 0;
};

// Checks that each column has the field's type and the batch's length and
// that non-nullable fields hold no null. The error text names the problem
// ("column `x` has type Int64, expected Utf8", ...); callers add their prefix.
Result<RecordBatch> make_record_batch(SchemaRef schema, std::vector<ArrayRef> columns, std::int64_t num_rows);
// A batch with the schema and no rows (columns of length 0).
RecordBatch empty_batch(SchemaRef schema);
// The given rows, in the given order (each below num_rows).
Result<RecordBatch> take_rows(const RecordBatch& batch, const std::vector<std::uint32_t>& rows);
// The rows of several batches of one schema as one batch (copied).
Result<RecordBatch> concat_batches(SchemaRef schema, const std::vector<RecordBatch>& batches);
// One row range [offset, offset + length) as a new batch (copies the rows).
Result<RecordBatch> slice_rows(const RecordBatch& batch, std::int64_t offset, std::int64_t length);

// Appends values of one type; finish() hands out the array and resets the
// builder. Appending a value of a kind the type does not take is a logic
// error of the caller (ignored as null in release builds). A variable-width
// array whose data passes 2^31 - 1 bytes fails at finish().
class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataType type);
  ~ArrayBuilder();
  ArrayBuilder(ArrayBuilder&&) noexcept;
  ArrayBuilder& operator=(ArrayBuilder&&) noexcept;

  const DataType& type() const { return type_; }
  std::int64_t length() const { return length_; }

  void append_null();
  void append_bool(bool v);
  void append_int(std::int64_t v);  // Int32, Int64, Timestamp, Date32
  void append_float(double v);      // Float32, Float64
  void append_bytes(std::string_view v);  // Utf8, Binary
  void append_interval(const IntervalValue& v);
  // Lists: start a row, append its elements to item(), then end it.
  ArrayBuilder& item();
  void begin_list();
  void end_list();
  void reserve(std::int64_t rows);

  Result<ArrayRef> finish();

 private:
  void push_valid(bool valid);
  DataType type_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  std::vector<std::uint8_t> validity_;
  std::vector<std::uint8_t> values_;
  std::vector<std::uint8_t> data_;
  std::unique_ptr<ArrayBuilder> item_;
  bool overflow_ = false;
};

}  // namespace ov::query
