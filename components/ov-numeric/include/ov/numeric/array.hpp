// Dense f64 matrices for the numeric kernels: an owned row-major matrix and a
// read-only strided view over any storage.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <string>
#include <vector>

namespace ov::numeric {

struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // in elements
  std::ptrdiff_t col_stride = 1;
  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
};

struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;  // row-major, rows * cols values

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0) {}
  // values must hold r * c entries in row-major order.
  static Matrix from_row_major(std::size_t r, std::size_t c, std::vector<double> values) {
    Matrix m;
    m.rows = r;
    m.cols = c;
    m.data = std::move(values);
    m.data.resize(r * c, 0.0);
    return m;
  }
  double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
  MatrixView view() const {
    return MatrixView{data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  bool operator==(const Matrix&) const = default;
};

enum class NumericErrorKind { Shape, InvalidInput };

// The message begins with the operation's name and a colon.
struct NumericError {
  NumericErrorKind kind;
  std::string message;
};

template <class T>
class NumericResult {
 public:
  NumericResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  NumericResult(NumericError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const NumericError& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, NumericError> v_;
};

}  // namespace ov::numeric
