#include "sql/value_forms.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "ov/codec/msgpack.hpp"
#include "sql/text_forms.hpp"

namespace ov::query::sql {

namespace {

void put_le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t(std::uint8_t(s[at + i])) << (8 * i);
  return v;
}

void write_element(ov::codec::Writer& w, const Array& a, std::int64_t i) {
  if (a.is_null(i)) return w.write_nil();
  switch (a.type.id) {
    case TypeId::Boolean: return w.write_bool(a.bool_at(i));
    case TypeId::Int32: case TypeId::Date32: return w.write_int(a.int32_at(i));
    case TypeId::Int64: case TypeId::Timestamp: return w.write_int(a.int64_at(i));
    case TypeId::Float32: return w.write_f32(a.float32_at(i));
    case TypeId::Float64: return w.write_f64(a.float64_at(i));
    case TypeId::Utf8: return w.write_str(a.bytes_at(i));
    case TypeId::Binary: return w.write_bin(a.bytes_at(i));
    case TypeId::Interval: {
      IntervalValue v = a.interval_at(i);
      return w.write_bin(encode_interval({v.months, v.days, v.nanos / 1000}));
    }
    case TypeId::List: {
      auto [lo, hi] = a.list_range(i);
      w.write_array_header(std::size_t(hi - lo));
      for (auto k = lo; k < hi; ++k) write_element(w, *a.child, k);
      return;
    }
    case TypeId::Null: return w.write_nil();
  }
}

bool read_element(ov::codec::Reader& r, ArrayBuilder& b, const SqlType& t) {
  auto marker = r.peek_marker();
  if (!marker.ok()) return false;
  if (*marker == 0xc0) {
    if (!r.read_nil().ok()) return false;
    b.append_null();
    return true;
  }
  switch (t.kind) {
    case TypeKind::Bool: {
      auto v = r.read_bool();
      if (!v.ok()) return false;
      b.append_bool(*v);
      return true;
    }
    case TypeKind::Int: case TypeKind::Timestamp: case TypeKind::Date: {
      auto v = r.read_int();
      if (!v.ok()) return false;
      b.append_int(*v);
      return true;
    }
    case TypeKind::Float: case TypeKind::Real: {
      auto v = r.read_f64();
      if (!v.ok()) return false;
      b.append_float(*v);
      return true;
    }
    case TypeKind::Text: case TypeKind::Unknown: {
      auto v = r.read_str();
      if (!v.ok()) return false;
      b.append_bytes(*v);
      return true;
    }
    case TypeKind::Bytes: {
      auto v = r.read_bin();
      if (!v.ok()) return false;
      b.append_bytes(ov::codec::as_text(*v));
      return true;
    }
    case TypeKind::Interval: {
      auto v = r.read_bin();
      if (!v.ok()) return false;
      auto iv = decode_interval(ov::codec::as_text(*v));
      if (!iv) return false;
      b.append_interval({iv->months, iv->days, iv->micros * 1000});
      return true;
    }
    case TypeKind::List: {
      auto n = r.read_array_header();
      if (!n.ok() || !r.enter().ok()) return false;
      b.begin_list();
      for (std::uint32_t k = 0; k < *n; ++k)
        if (!read_element(r, b.item(), t.element())) return false;
      b.end_list();
      r.leave();
      return true;
    }
    case TypeKind::Null:
      if (!r.skip().ok()) return false;
      b.append_null();
      return true;
  }
  return false;
}

}  // namespace

std::string encode_interval(const dt::Interval& iv) {
  std::string out;
  out.reserve(24);
  // The order key: normalised microseconds, saturated, sign bit flipped,
  // big-endian, so that byte order is numeric order.
  long double key = dt::interval_sort_micros(iv);
  std::int64_t k = key >= (long double)std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
                   : key <= (long double)std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                                                  : std::int64_t(key);
  std::uint64_t u = std::uint64_t(k) ^ (1ull << 63);
  for (int i = 7; i >= 0; --i) out.push_back(char((u >> (8 * i)) & 0xff));
  put_le(out, std::uint32_t(iv.months), 4);
  put_le(out, std::uint32_t(iv.days), 4);
  put_le(out, std::uint64_t(iv.micros), 8);
  return out;
}

std::optional<dt::Interval> decode_interval(std::string_view blob) {
  if (blob.size() != 24) return std::nullopt;
  return dt::Interval{std::int32_t(std::uint32_t(get_le(blob, 8, 4))), std::int32_t(std::uint32_t(get_le(blob, 12, 4))),
                      std::int64_t(get_le(blob, 16, 8))};
}

std::string encode_list_row(const Array& list, std::int64_t row) {
  ov::codec::Writer w;
  auto [lo, hi] = list.list_range(row);
  w.write_array_header(std::size_t(hi - lo));
  for (auto k = lo; k < hi; ++k) write_element(w, *list.child, k);
  const auto& b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string encode_vector(const std::vector<float>& v) {
  ov::codec::Writer w;
  w.write_array_header(v.size());
  for (float f : v) w.write_f32(f);
  const auto& b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool append_list_blob(ArrayBuilder& builder, const SqlType& elem, std::string_view blob) {
  ov::codec::Reader r(ov::codec::as_bytes(blob));
  return read_element(r, builder, SqlType::list(elem));
}

std::optional<std::vector<double>> list_blob_numbers(std::string_view blob) {
  ov::codec::Reader r(ov::codec::as_bytes(blob));
  auto n = r.read_array_header();
  if (!n.ok()) return std::nullopt;
  std::vector<double> out;
  out.reserve(std::min<std::uint32_t>(*n, std::uint32_t(blob.size())));
  for (std::uint32_t k = 0; k < *n; ++k) {
    auto m = r.peek_marker();
    if (!m.ok()) return std::nullopt;
    if (*m == 0xc0) {
      if (!r.read_nil().ok()) return std::nullopt;
      out.push_back(0);
      continue;
    }
    auto v = r.read_f64();
    if (!v.ok()) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::string> list_blob_pg_text(const SqlType& elem, std::string_view blob) {
  ArrayBuilder b(columnar_type(SqlType::list(elem)));
  if (!append_list_blob(b, elem, blob)) return std::nullopt;
  auto arr = b.finish();
  if (!arr.ok()) return std::nullopt;
  return pg_array_text(**arr, 0);
}

}  // namespace ov::query::sql
