// The numeric SQL functions: the matrix aggregates svd, pca and kmeans,
// covariance, and zscore, which the binder turns into a window over the
// whole input so that a value gets one result however the rows arrive.
//
// A group's values are held in memory until the group ends; one group may
// hold at most kMaxGroupValues numbers, past which the statement fails
// with the function's name ("svd: a group holds more than 16777216
// values"). pca takes vectors of at most 4096 elements (its covariance
// matrix is length²) and kmeans at most 1e8 for rows × k × length.
#include "sql/numeric/aggregates.hpp"

#include <cmath>
#include <limits>

#include "ov/numeric/cluster.hpp"
#include "ov/numeric/linalg.hpp"
#include "sql/eval_support.hpp"
#include "sql/udfs/readers.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql::numeric {

namespace {

using K = TypeKind;
using Args = std::span<const ArgValue>;
using udfs::vector_at;

constexpr std::size_t kMaxGroupValues = std::size_t(1) << 24;
constexpr std::size_t kMaxPcaLength = 4096;
constexpr double kMaxKmeansWork = 1e8;

Error too_many_values(std::string_view name) {
  return Error(std::string(name) + ": a group holds more than " + std::to_string(kMaxGroupValues) + " values");
}

// ---- covariance

class CovAcc : public Accumulator {
 public:
  Status update(Args a) override {
    if (a[0].is_null() || a[1].is_null()) return {};
    if (x_.size() >= kMaxGroupValues / 2) return too_many_values("covariance");
    x_.push_back(a[0].as_float());
    y_.push_back(a[1].as_float());
    return {};
  }
  void finish(ResultSink& out) override {
    const std::size_t n = x_.size();
    if (n < 2) return out.set_float(std::numeric_limits<double>::quiet_NaN());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) mx += x_[i], my += y_[i];
    mx /= double(n);
    my /= double(n);
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += (x_[i] - mx) * (y_[i] - my);
    out.set_float(s / double(n - 1));
  }

 private:
  std::vector<double> x_, y_;
};

AggregateFunction covariance_fn() {
  AggregateFunction f;
  f.name = "covariance";
  f.naming = ColumnNaming::System;
  f.resolve = [](std::vector<SqlType>& args) {
    return udfs::resolve_float_args(args, 2, "covariance", "covariance: arguments must be Float64");
  };
  f.make = [](const std::vector<SqlType>&) { return std::make_unique<CovAcc>(); };
  return f;
}

// ---- svd, pca, kmeans

enum class MatrixOp : std::uint8_t { Svd, Pca, Kmeans };

// k as the engine's lenient cast reads it: none when it does not convert.
std::optional<std::int64_t> k_of(const ArgValue& a) {
  if (a.is_null()) return std::nullopt;
  switch (a.type().kind) {
    case K::Int: return a.as_int();
    case K::Bool: return a.as_bool() ? 1 : 0;
    case K::Float: case K::Real: {
      const double v = a.as_float();
      if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
      return std::int64_t(v);
    }
    case K::Text: case K::Unknown: return udfs::parse_decimal_i64(a.as_text());
    default: return std::nullopt;
  }
}

class MatrixAcc : public Accumulator {
 public:
  MatrixAcc(MatrixOp op, std::string name) : op_(op), name_(std::move(name)) {}

  Status update(Args a) override {
    if (auto v = vector_at(a[0])) {
      if (!dim_) dim_ = v->size();
      if (v->size() == *dim_) {
        if (flat_.size() + v->size() > kMaxGroupValues) return too_many_values(name_);
        for (float f : *v) flat_.push_back(double(f));
      }
    }
    if (op_ != MatrixOp::Svd && a.size() > 1 && !k_)
      if (auto k = k_of(a[1])) k_ = std::uint64_t(std::max<std::int64_t>(*k, 0));
    return {};
  }

  void finish(ResultSink& out) override {
    if (!dim_ || *dim_ == 0 || flat_.empty() || flat_.size() % *dim_ != 0) return out.set_null();
    const std::size_t cols = *dim_, rows = flat_.size() / cols;
    const ov::numeric::MatrixView m{flat_.data(), rows, cols, std::ptrdiff_t(cols), 1};
    const std::uint64_t k = k_.value_or(0);
    switch (op_) {
      case MatrixOp::Svd: {
        auto sv = ov::numeric::singular_values(m);
        return out.set_bytes(udfs::float_list_blob(sv));
      }
      case MatrixOp::Pca: {
        if (k == 0 || rows < 2) return out.set_null();
        // The covariance matrix holds length² numbers.
        if (cols > kMaxPcaLength)
          return out.error("pca: vectors longer than " + std::to_string(kMaxPcaLength) + " elements");
        std::vector<double> centred = flat_;
        for (std::size_t c = 0; c < cols; ++c) {
          double mean = 0;
          for (std::size_t r = 0; r < rows; ++r) mean += centred[r * cols + c];
          mean /= double(rows);
          for (std::size_t r = 0; r < rows; ++r) centred[r * cols + c] -= mean;
        }
        std::vector<double> cov(cols * cols, 0.0);
        for (std::size_t i = 0; i < cols; ++i)
          for (std::size_t j = i; j < cols; ++j) {
            double s = 0;
            for (std::size_t r = 0; r < rows; ++r) s += centred[r * cols + i] * centred[r * cols + j];
            cov[i * cols + j] = cov[j * cols + i] = s / double(rows - 1);
          }
        auto eig = ov::numeric::eigh({cov.data(), cols, cols, std::ptrdiff_t(cols), 1});
        if (!eig.ok()) return out.set_null();
        const std::size_t comps = std::min<std::uint64_t>(cols, k);
        std::vector<std::vector<double>> result(comps, std::vector<double>(cols));
        const auto& vecs = eig->eigenvectors;
        for (std::size_t c = 0; c < comps; ++c)
          for (std::size_t i = 0; i < cols; ++i) result[c][i] = vecs.data[i * vecs.cols + (cols - 1 - c)];
        return out.set_bytes(udfs::float_matrix_blob(result));
      }
      case MatrixOp::Kmeans: {
        if (k == 0) return out.set_null();
        // Each of up to 100 passes compares every row with every centroid.
        const double work = double(rows) * double(std::min<std::uint64_t>(k, rows)) * double(cols);
        if (work > kMaxKmeansWork)
          return out.error("kmeans: rows × k × vector length exceeds " + std::to_string(std::uint64_t(kMaxKmeansWork)));
        auto fit = ov::numeric::kmeans(m, k, 100, 42);
        if (!fit.ok()) return out.set_null();
        std::vector<std::int64_t> labels(fit->labels.begin(), fit->labels.end());
        return out.set_bytes(udfs::int_list_blob(labels));
      }
    }
  }

 private:
  MatrixOp op_;
  std::string name_;
  std::vector<double> flat_;
  std::optional<std::size_t> dim_;
  std::optional<std::uint64_t> k_;
};

AggregateFunction matrix_fn(std::string name, MatrixOp op) {
  AggregateFunction f;
  f.name = name;
  f.naming = ColumnNaming::System;
  const std::size_t arity = op == MatrixOp::Svd ? 1 : 2;
  SqlType result = op == MatrixOp::Svd   ? SqlType::list(SqlType::of(K::Float))
                   : op == MatrixOp::Pca ? SqlType::list(SqlType::list(SqlType::of(K::Float)))
                                         : SqlType::list(SqlType::of(K::Int));
  f.resolve = [name, arity, result](std::vector<SqlType>& args) -> Result<SqlType> {
    if (args.size() != arity) return no_such_function(name, args);
    return result;
  };
  f.make = [op, name](const std::vector<SqlType>&) { return std::make_unique<MatrixAcc>(op, name); };
  return f;
}

// ---- zscore

// The input of zscore as a 64-bit float: numbers and booleans convert,
// anything unreadable is null.
void zscore_input(Args a, ResultSink& out) {
  const ArgValue& x = a[0];
  if (x.is_null()) return out.set_null();
  switch (x.type().kind) {
    case K::Int: return out.set_float(double(x.as_int()));
    case K::Float: case K::Real: return out.set_float(x.as_float());
    case K::Bool: return out.set_float(x.as_bool() ? 1.0 : 0.0);
    case K::Text: case K::Unknown: {
      char* end = nullptr;
      const std::string s(x.as_text());
      const double v = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) return out.set_null();
      return out.set_float(v);
    }
    default: return out.set_null();
  }
}

// Mean and population variance of the non-null inputs (Welford), as the
// list [mean, variance]; both null without inputs.
class ZStats : public Accumulator {
 public:
  Status update(Args a) override {
    if (!a[0].is_null()) m_.add(a[0].as_float());
    return {};
  }
  void current(ResultSink& out) override {
    if (m_.n == 0) return out.set_null();
    const double stats[2] = {m_.mean, m_.m2 / double(m_.n)};
    out.set_bytes(udfs::float_list_blob(stats));
  }
  void finish(ResultSink& out) override { current(out); }

 private:
  RunningMoments m_;
};

// (value, [mean, variance]) of one row.
void zscore_value(Args a, ResultSink& out) {
  if (a[0].is_null() || a[1].is_null()) return out.set_null();
  auto stats = list_blob_numbers(a[1].as_bytes());
  if (!stats || stats->size() != 2) return out.set_null();
  const double x = a[0].as_float(), mean = (*stats)[0], var = (*stats)[1];
  if (var == 0) return out.set_float(0.0);
  out.set_float((x - mean) / std::sqrt(var));
}

}  // namespace

void add_numeric_functions(FunctionCatalog& c) {
  ScalarFunction z;
  z.name = "zscore";
  z.naming = ColumnNaming::System;
  z.resolve = [](std::vector<SqlType>& args) -> Result<SqlType> {
    if (args.size() != 1) return no_such_function("zscore", args);
    if (args[0].kind == K::Bytes || args[0].kind == K::List || args[0].kind == K::Interval)
      return Error("zscore: cannot convert " + pg_type_name(args[0]) + " to double precision");
    return SqlType::of(K::Float);
  };
  c.add(std::move(z));
  c.add(covariance_fn());
  c.add(matrix_fn("svd", MatrixOp::Svd));
  c.add(matrix_fn("pca", MatrixOp::Pca));
  c.add(matrix_fn("kmeans", MatrixOp::Kmeans));
}

void add_zscore_helpers(FunctionCatalog& c) {
  ScalarFunction in;
  in.name = "zscore_input";
  in.eval = zscore_input;
  c.add(std::move(in));
  ScalarFunction val;
  val.name = "zscore_value";
  val.eval = zscore_value;
  c.add(std::move(val));
  AggregateFunction stats;
  stats.name = "zscore_stats";
  stats.window = true;
  stats.make = [](const std::vector<SqlType>&) { return std::make_unique<ZStats>(); };
  c.add(std::move(stats));
}

}  // namespace ov::query::sql::numeric
