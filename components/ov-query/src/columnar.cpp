#include "ov/query/columnar.hpp"

#include <limits>

namespace ov::query {

DataType DataType::list(DataType item, bool item_nullable) {
  DataType t;
  t.id = TypeId::List;
  t.item = std::make_shared<const Field>(Field{"item", std::move(item), item_nullable});
  return t;
}

const DataType& DataType::item_type() const {
  static const DataType null_type;
  return item ? item->type : null_type;
}

std::size_t DataType::fixed_width() const {
  switch (id) {
    case TypeId::Int32: case TypeId::Float32: case TypeId::Date32: return 4;
    case TypeId::Int64: case TypeId::Float64: case TypeId::Timestamp: return 8;
    case TypeId::Interval: return 16;
    default: return 0;
  }
}

std::string DataType::to_string() const {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Utf8: return "Utf8";
    case TypeId::Binary: return "Binary";
    case TypeId::List: return "List(" + item_type().to_string() + ")";
    case TypeId::Timestamp: return "Timestamp(Microsecond, None)";
    case TypeId::Date32: return "Date32";
    case TypeId::Interval: return "Interval(MonthDayNano)";
  }
  return "Null";
}

bool operator==(const DataType& a, const DataType& b) {
  if (a.id != b.id) return false;
  if (a.id != TypeId::List) return true;
  if (!a.item || !b.item) return a.item == b.item;
  return *a.item == *b.item;
}

std::optional<std::size_t> Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

namespace {

Buffer share(std::vector<std::uint8_t>&& v) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(v)); }

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

void set_bit(std::vector<std::uint8_t>& bits, std::int64_t i, bool v) {
  const auto byte = std::size_t(i >> 3);
  if (bits.size() <= byte) bits.resize(byte + 1, 0);
  if (v) bits[byte] = std::uint8_t(bits[byte] | (1u << (i & 7)));
}

bool any_null(const Array& a) { return a.null_count > 0 || a.type.id == TypeId::Null; }

// Copies one row of `src` onto the builder (same type).
void append_row(ArrayBuilder& b, const Array& src, std::int64_t i) {
  if (src.is_null(i)) {
    b.append_null();
    return;
  }
  switch (src.type.id) {
    case TypeId::Null: b.append_null(); break;
    case TypeId::Boolean: b.append_bool(src.bool_at(i)); break;
    case TypeId::Int32: case TypeId::Date32: b.append_int(src.int32_at(i)); break;
    case TypeId::Int64: case TypeId::Timestamp: b.append_int(src.int64_at(i)); break;
    case TypeId::Float32: b.append_float(src.float32_at(i)); break;
    case TypeId::Float64: b.append_float(src.float64_at(i)); break;
    case TypeId::Utf8: case TypeId::Binary: b.append_bytes(src.bytes_at(i)); break;
    case TypeId::Interval: b.append_interval(src.interval_at(i)); break;
    case TypeId::List: {
      b.begin_list();
      auto [lo, hi] = src.list_range(i);
      for (auto k = lo; k < hi; ++k) append_row(b.item(), *src.child, k);
      b.end_list();
      break;
    }
  }
}

}  // namespace

ArrayBuilder::ArrayBuilder(DataType type) : type_(std::move(type)) {
  if (type_.id == TypeId::Utf8 || type_.id == TypeId::Binary || type_.id == TypeId::List) put<std::int32_t>(values_, 0);
  if (type_.id == TypeId::List) item_ = std::make_unique<ArrayBuilder>(type_.item_type());
}
ArrayBuilder::~ArrayBuilder() = default;
ArrayBuilder::ArrayBuilder(ArrayBuilder&&) noexcept = default;
ArrayBuilder& ArrayBuilder::operator=(ArrayBuilder&&) noexcept = default;

void ArrayBuilder::reserve(std::int64_t rows) {
  if (rows <= 0) return;
  validity_.reserve(std::size_t(rows / 8 + 1));
  if (auto w = type_.fixed_width()) values_.reserve(std::size_t(rows) * w);
  else if (type_.id != TypeId::Boolean && type_.id != TypeId::Null) values_.reserve(std::size_t(rows + 1) * 4);
}

void ArrayBuilder::push_valid(bool valid) {
  if (!valid) {
    // Materialise the bitmap on the first null: every earlier row was valid.
    if (null_count_ == 0) {
      validity_.assign(std::size_t(length_ / 8 + 1), 0);
      for (std::int64_t k = 0; k < length_; ++k) set_bit(validity_, k, true);
    }
    ++null_count_;
    set_bit(validity_, length_, false);
  } else if (null_count_ > 0) {
    set_bit(validity_, length_, true);
  }
  ++length_;
}

void ArrayBuilder::append_null() {
  switch (type_.id) {
    case TypeId::Null: ++length_; ++null_count_; return;
    case TypeId::Boolean: set_bit(values_, length_, false); break;
    case TypeId::Utf8: case TypeId::Binary: put<std::int32_t>(values_, std::int32_t(data_.size())); break;
    case TypeId::List: put<std::int32_t>(values_, std::int32_t(item_->length())); break;
    default: values_.resize(values_.size() + type_.fixed_width(), 0); break;
  }
  push_valid(false);
}

void ArrayBuilder::append_bool(bool v) {
  if (type_.id != TypeId::Boolean) return append_null();
  set_bit(values_, length_, v);
  push_valid(true);
}

void ArrayBuilder::append_int(std::int64_t v) {
  switch (type_.id) {
    case TypeId::Int32: case TypeId::Date32: put<std::int32_t>(values_, std::int32_t(v)); break;
    case TypeId::Int64: case TypeId::Timestamp: put<std::int64_t>(values_, v); break;
    case TypeId::Float32: case TypeId::Float64: return append_float(double(v));
    default: return append_null();
  }
  push_valid(true);
}

void ArrayBuilder::append_float(double v) {
  switch (type_.id) {
    case TypeId::Float32: put<float>(values_, float(v)); break;
    case TypeId::Float64: put<double>(values_, v); break;
    default: return append_null();
  }
  push_valid(true);
}

void ArrayBuilder::append_bytes(std::string_view v) {
  if (type_.id != TypeId::Utf8 && type_.id != TypeId::Binary) return append_null();
  if (data_.size() + v.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) overflow_ = true;
  data_.insert(data_.end(), v.begin(), v.end());
  put<std::int32_t>(values_, std::int32_t(data_.size()));
  push_valid(true);
}

void ArrayBuilder::append_interval(const IntervalValue& v) {
  if (type_.id != TypeId::Interval) return append_null();
  put<IntervalValue>(values_, v);
  push_valid(true);
}

ArrayBuilder& ArrayBuilder::item() { return *item_; }

void ArrayBuilder::begin_list() {}

void ArrayBuilder::end_list() {
  if (type_.id != TypeId::List) return;
  if (item_->length() > std::numeric_limits<std::int32_t>::max()) overflow_ = true;
  put<std::int32_t>(values_, std::int32_t(item_->length()));
  push_valid(true);
}

Result<ArrayRef> ArrayBuilder::finish() {
  if (overflow_) return Error("array of type " + type_.to_string() + " exceeds 2147483647 bytes of data");
  auto a = std::make_shared<Array>();
  a->type = type_;
  a->length = length_;
  a->null_count = null_count_;
  if (null_count_ > 0 && type_.id != TypeId::Null) {
    validity_.resize(std::size_t((length_ + 7) / 8), 0);
    a->validity = share(std::move(validity_));
  }
  if (type_.id == TypeId::Boolean) values_.resize(std::size_t((length_ + 7) / 8), 0);
  if (type_.id != TypeId::Null) a->values = share(std::move(values_));
  if (type_.id == TypeId::Utf8 || type_.id == TypeId::Binary) a->data = share(std::move(data_));
  if (type_.id == TypeId::List) {
    OV_ASSIGN_OR_RETURN(a->child, item_->finish());
  }
  ArrayBuilder fresh(type_);
  *this = std::move(fresh);
  return ArrayRef(std::move(a));
}

Result<RecordBatch> make_record_batch(SchemaRef schema, std::vector<ArrayRef> columns, std::int64_t num_rows) {
  if (columns.size() != schema->fields.size())
    return Error("number of columns(" + std::to_string(columns.size()) + ") must match number of fields(" +
                 std::to_string(schema->fields.size()) + ") in schema");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields[i];
    const Array& a = *columns[i];
    if (!(a.type == f.type))
      return Error("column `" + f.name + "` has type " + a.type.to_string() + ", expected " + f.type.to_string());
    if (a.length != num_rows)
      return Error("column `" + f.name + "` has " + std::to_string(a.length) + " rows, expected " +
                   std::to_string(num_rows));
    if (!f.nullable && any_null(a) && a.length > 0)
      return Error("column `" + f.name + "` is declared non-nullable but contains null values");
  }
  return RecordBatch{std::move(schema), std::move(columns), num_rows};
}

RecordBatch empty_batch(SchemaRef schema) {
  RecordBatch b;
  for (const auto& f : schema->fields) {
    ArrayBuilder builder(f.type);
    b.columns.push_back(builder.finish().value());
  }
  b.schema = std::move(schema);
  return b;
}

Result<RecordBatch> take_rows(const RecordBatch& batch, const std::vector<std::uint32_t>& rows) {
  std::vector<ArrayRef> cols;
  cols.reserve(batch.columns.size());
  for (const auto& c : batch.columns) {
    ArrayBuilder b(c->type);
    b.reserve(std::int64_t(rows.size()));
    for (auto r : rows) {
      if (std::int64_t(r) >= c->length) return Error("take index " + std::to_string(r) + " out of bounds");
      append_row(b, *c, r);
    }
    OV_ASSIGN_OR_RETURN(auto arr, b.finish());
    cols.push_back(std::move(arr));
  }
  return RecordBatch{batch.schema, std::move(cols), std::int64_t(rows.size())};
}

Result<RecordBatch> concat_batches(SchemaRef schema, const std::vector<RecordBatch>& batches) {
  if (batches.size() == 1) return RecordBatch{std::move(schema), batches[0].columns, batches[0].num_rows};
  std::vector<ArrayRef> cols;
  std::int64_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows;
  for (std::size_t c = 0; c < schema->fields.size(); ++c) {
    ArrayBuilder builder(schema->fields[c].type);
    builder.reserve(rows);
    for (const auto& b : batches)
      for (std::int64_t r = 0; r < b.num_rows; ++r) append_row(builder, *b.columns[c], r);
    OV_ASSIGN_OR_RETURN(auto arr, builder.finish());
    cols.push_back(std::move(arr));
  }
  return make_record_batch(std::move(schema), std::move(cols), rows);
}

Result<RecordBatch> slice_rows(const RecordBatch& batch, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint32_t> rows;
  rows.reserve(std::size_t(std::max<std::int64_t>(length, 0)));
  for (std::int64_t i = offset; i < offset + length && i < batch.num_rows; ++i) rows.push_back(std::uint32_t(i));
  return take_rows(batch, rows);
}

}  // namespace ov::query
