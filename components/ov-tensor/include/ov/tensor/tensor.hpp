// Dense row-major tensors and the slice / reduce / scalar operations of the
// query language, plus a content-addressed store keyed by an FNV-1a-128 hash
// of the canonical bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::tensor {

enum class TensorDtype : std::uint8_t { F32 = 0, F64 = 1, I32 = 2, I64 = 3, U8 = 4 };

// Variant index equals the dtype number.
using TensorData = std::variant<std::vector<float>, std::vector<double>, std::vector<std::int32_t>,
                                std::vector<std::int64_t>, std::vector<std::uint8_t>>;

struct Tensor {
  TensorData data;
  std::vector<std::uint64_t> shape;
  TensorDtype dtype = TensorDtype::F32;
  bool operator==(const Tensor&) const = default;
};

enum class TensorReduceKind { Sum, Mean, Max, Min };
enum class TensorElementwiseOp { Add, Sub, Mul, Div };

struct TensorRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Key (32 lowercase hex digits) -> canonical bytes. The owner serialises access.
struct TensorStore {
  std::map<std::string, std::vector<std::uint8_t>> entries;
};

TensorDtype dtype_of(const TensorData& data);
std::size_t element_count(const TensorData& data);

Result<Tensor> make_tensor(std::vector<std::uint64_t> shape, TensorData data);
std::vector<std::uint64_t> row_major_strides(const std::vector<std::uint64_t>& shape);
std::vector<double> to_f64_values(const Tensor& t);
TensorData from_f64_values(TensorDtype dtype, const std::vector<double>& values);

Result<Tensor> slice_tensor(const Tensor& t, const std::vector<TensorRange>& ranges);
Result<Tensor> reduce_tensor(const Tensor& t, std::uint64_t axis, TensorReduceKind kind);
Tensor elementwise_scalar(const Tensor& t, TensorElementwiseOp op, double x);

std::vector<std::uint8_t> tensor_bytes(const Tensor& t);
std::string intern_tensor(TensorStore& store, const Tensor& t);

}  // namespace ov::tensor
