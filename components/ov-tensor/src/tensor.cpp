#include "ov/tensor/tensor.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ov::tensor {

namespace {

const char* const kShapeMismatch = "tensor shape does not match its data";
const char* const kTooLarge = "tensor result too large";
// Bounds what a shape can make one operation allocate.
constexpr std::uint64_t kMaxResultElements = std::uint64_t{1} << 28;

// Product without wrapping; false on overflow.
bool exact_product(const std::vector<std::uint64_t>& shape, std::uint64_t& out) {
  out = 1;
  bool zero = false, overflow = false;
  for (auto s : shape) {
    if (s == 0) zero = true;
    else if (!overflow && __builtin_mul_overflow(out, s, &out)) overflow = true;
  }
  if (zero) {
    out = 0;
    return true;
  }
  return !overflow;
}

// The data must really hold every element the shape names.
bool consistent(const Tensor& t) {
  std::uint64_t p;
  return exact_product(t.shape, p) && p == element_count(t.data);
}

std::uint64_t wrapping_product(const std::vector<std::uint64_t>& shape) {
  std::uint64_t p = 1;
  for (auto s : shape) p *= s;
  return p;
}

template <class I>
I saturate_int(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // 2^31 and 2^63 are exact doubles; anything at or above them saturates.
  if (t >= -static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

std::uint8_t saturate_u8(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= 0.0) return 0;
  if (t >= 255.0) return 255;
  return static_cast<std::uint8_t>(t);
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the server only runs on little-endian hosts
  out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

TensorDtype dtype_of(const TensorData& data) { return static_cast<TensorDtype>(data.index()); }

std::size_t element_count(const TensorData& data) {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

Result<Tensor> make_tensor(std::vector<std::uint64_t> shape, TensorData data) {
  const std::uint64_t product = wrapping_product(shape);
  const std::size_t len = element_count(data);
  if (len != product)
    return Error(fmt::format("tensor buffer len {} != shape product {} (shape [{}])", len, product,
                             fmt::join(shape, ", ")));
  Tensor t;
  t.dtype = dtype_of(data);
  t.data = std::move(data);
  t.shape = std::move(shape);
  return t;
}

std::vector<std::uint64_t> row_major_strides(const std::vector<std::uint64_t>& shape) {
  std::vector<std::uint64_t> s(shape.size(), 1);
  for (std::size_t k = shape.size(); k-- > 1;) s[k - 1] = shape[k] * s[k];
  return s;
}

std::vector<double> to_f64_values(const Tensor& t) {
  return std::visit(
      [](const auto& v) {
        std::vector<double> out;
        out.reserve(v.size());
        for (auto x : v) out.push_back(static_cast<double>(x));
        return out;
      },
      t.data);
}

TensorData from_f64_values(TensorDtype dtype, const std::vector<double>& values) {
  switch (dtype) {
    case TensorDtype::F32: {
      std::vector<float> v;
      v.reserve(values.size());
      for (double x : values) v.push_back(static_cast<float>(x));
      return v;
    }
    case TensorDtype::F64: return values;
    case TensorDtype::I32: {
      std::vector<std::int32_t> v;
      v.reserve(values.size());
      for (double x : values) v.push_back(saturate_int<std::int32_t>(x));
      return v;
    }
    case TensorDtype::I64: {
      std::vector<std::int64_t> v;
      v.reserve(values.size());
      for (double x : values) v.push_back(saturate_int<std::int64_t>(x));
      return v;
    }
    case TensorDtype::U8:
    default: {
      std::vector<std::uint8_t> v;
      v.reserve(values.size());
      for (double x : values) v.push_back(saturate_u8(x));
      return v;
    }
  }
}

Tensor elementwise_scalar(const Tensor& t, TensorElementwiseOp op, double x) {
  std::vector<double> v = to_f64_values(t);
  for (double& e : v) {
    switch (op) {
      case TensorElementwiseOp::Add: e = e + x; break;
      case TensorElementwiseOp::Sub: e = e - x; break;
      case TensorElementwiseOp::Mul: e = e * x; break;
      case TensorElementwiseOp::Div: e = e / x; break;
    }
  }
  Tensor out;
  out.dtype = t.dtype;
  out.shape = t.shape;
  out.data = from_f64_values(t.dtype, v);
  return out;
}

Result<Tensor> slice_tensor(const Tensor& t, const std::vector<TensorRange>& ranges) {
  const std::size_t rank = t.shape.size();
  if (ranges.size() != rank)
    return Error(fmt::format("slice needs one range per axis: got {} ranges for {} dims", ranges.size(), rank));
  for (std::size_t i = 0; i < rank; ++i) {
    const auto& r = ranges[i];
    if (!(r.start <= r.end && r.end <= t.shape[i]))
      return Error(fmt::format("slice range ({}, {}) out of bounds on axis {} (dim {})", r.start, r.end, i,
                               t.shape[i]));
  }
  if (!consistent(t)) return Error(kShapeMismatch);
  std::vector<std::uint64_t> shape(rank);
  std::uint64_t count = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    shape[i] = ranges[i].end - ranges[i].start;
    count *= shape[i];
  }
  const auto strides = row_major_strides(t.shape);
  std::variant<std::monostate, TensorData> data = std::visit(
      [&](const auto& src) -> std::variant<std::monostate, TensorData> {
        using V = std::decay_t<decltype(src)>;
        V out;
        out.reserve(count);
        std::vector<std::uint64_t> idx(rank, 0);
        for (std::uint64_t n = 0; n < count; ++n) {
          std::uint64_t off = 0;
          for (std::size_t k = 0; k < rank; ++k) off += (idx[k] + ranges[k].start) * strides[k];
          // A shape whose product wrapped can point past the data; never read there.
          if (off >= src.size()) return std::monostate{};
          out.push_back(src[off]);
          for (std::size_t k = rank; k-- > 0;) {
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
          }
        }
        return TensorData(std::move(out));
      },
      t.data);
  if (data.index() == 0) return Error(kShapeMismatch);
  return make_tensor(std::move(shape), std::get<1>(std::move(data)));
}

Result<Tensor> reduce_tensor(const Tensor& t, std::uint64_t axis, TensorReduceKind kind) {
  const std::size_t rank = t.shape.size();
  if (axis >= rank) return Error(fmt::format("reduce axis {} out of range for {} dims", axis, rank));
  if (!consistent(t)) return Error(kShapeMismatch);
  const std::vector<double> v = to_f64_values(t);
  const auto strides = row_major_strides(t.shape);
  const std::uint64_t len = t.shape[axis];
  const std::uint64_t step = strides[axis];
  std::vector<std::uint64_t> shape, ostrides;
  for (std::size_t k = 0; k < rank; ++k) {
    if (k == axis) continue;
    shape.push_back(t.shape[k]);
    ostrides.push_back(strides[k]);
  }
  std::uint64_t count;
  // A zero-length axis leaves an empty input whose reduction can still name
  // a huge result shape.
  if (!exact_product(shape, count) || count > kMaxResultElements) return Error(kTooLarge);
  std::vector<double> out;
  out.reserve(count);
  std::vector<std::uint64_t> idx(shape.size(), 0);
  for (std::uint64_t n = 0; n < count; ++n) {
    std::uint64_t base = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) base += idx[k] * ostrides[k];
    double acc;
    switch (kind) {
      case TensorReduceKind::Max: acc = -std::numeric_limits<double>::infinity(); break;
      case TensorReduceKind::Min: acc = std::numeric_limits<double>::infinity(); break;
      default: acc = 0.0;
    }
    for (std::uint64_t j = 0; j < len; ++j) {
      const std::uint64_t off = base + j * step;
      if (off >= v.size()) return Error(kShapeMismatch);
      const double x = v[off];
      switch (kind) {
        case TensorReduceKind::Sum:
        case TensorReduceKind::Mean: acc = acc + x; break;
        case TensorReduceKind::Max: {
          const double c = acc > x ? acc : x;
          if (!std::isnan(c)) acc = c;
          break;
        }
        case TensorReduceKind::Min: {
          const double c = acc < x ? acc : x;
          if (!std::isnan(c)) acc = c;
          break;
        }
      }
    }
    if (kind == TensorReduceKind::Mean && len > 0) acc = acc / static_cast<double>(len);
    out.push_back(acc);
    for (std::size_t k = shape.size(); k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  return make_tensor(std::move(shape), from_f64_values(t.dtype, out));
}

std::vector<std::uint8_t> tensor_bytes(const Tensor& t) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(t.dtype));
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(t.shape.size()));
  for (auto s : t.shape) put_le<std::uint64_t>(out, s);
  std::visit(
      [&](const auto& v) {
        for (auto x : v) put_le(out, x);
      },
      t.data);
  return out;
}

std::string intern_tensor(TensorStore& store, const Tensor& t) {
  std::vector<std::uint8_t> b = tensor_bytes(t);
  using u128 = unsigned __int128;
  u128 h = (static_cast<u128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  const u128 prime = (static_cast<u128>(1) << 88) + 315;
  for (std::uint8_t byte : b) {
    h ^= byte;
    h *= prime;
  }
  const std::string key =
      fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(h >> 64), static_cast<std::uint64_t>(h));
  store.entries.try_emplace(key, std::move(b));
  return key;
}

}  // namespace ov::tensor
