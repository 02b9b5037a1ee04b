#include "ov/compute/mining/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

using Matrix = std::vector<std::vector<double>>;

Matrix square(std::size_t d) { return Matrix(d, std::vector<double>(d, 0.0)); }

// Indices 0 .. d-1 by eigenvalue, largest first; equal values keep the lower
// index first.
std::vector<std::uint64_t> eigen_order(const std::vector<double>& values) {
  std::vector<std::uint64_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), 0);
  sort_indices_by_value_desc(idx, values);
  return idx;
}

Status check_linear_input(const char* name, const FeatureRows& rows, std::size_t d) {
  if (d > kMaxReduceColumns)
    return make_error(std::string("mining: ") + name + " accepts at most " + std::to_string(kMaxReduceColumns) +
                      " columns, got " + std::to_string(d));
  return check_finite_rows(rows);
}

ReductionResult truncated_svd(const FeatureRows& rows, std::size_t d, std::size_t k) {
  Matrix g = square(d);
  for (const auto& x : rows)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) g[a][b] += x[a] * x[b];
  const auto eig = jacobi_eigen(std::move(g));
  const auto order = eigen_order(eig.values);
  ReductionResult out;
  std::vector<std::vector<double>> components(k, std::vector<double>(d));
  for (std::size_t c = 0; c < k; ++c) {
    out.singular_values.push_back(std::sqrt(std::max(eig.values[order[c]], 0.0)));
    for (std::size_t a = 0; a < d; ++a) components[c][a] = eig.vectors[a][order[c]];
  }
  out.embedding.reserve(rows.size());
  for (const auto& x : rows) {
    std::vector<double> coords(k);
    const std::size_t m = std::min(x.size(), d);
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      for (std::size_t a = 0; a < m; ++a) s += x[a] * components[c][a];
      coords[c] = s;
    }
    out.embedding.push_back(std::move(coords));
  }
  return out;
}

ReductionResult discriminant_analysis(const FeatureRows& rows, const std::optional<std::vector<std::uint64_t>>& labels,
                                      std::size_t d, std::uint64_t n_components) {
  const std::size_t n = rows.size();
  ReductionResult out;
  if (!labels || labels->size() != n) return out;
  std::vector<std::uint64_t> classes = *labels;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  const std::size_t C = classes.size();

  std::vector<double> mu(d, 0.0);
  for (const auto& x : rows)
    for (std::size_t a = 0; a < d; ++a) mu[a] += x[a];
  for (double& v : mu) v /= static_cast<double>(n);

  Matrix sw = square(d), sb = square(d);
  std::vector<std::vector<std::size_t>> members(C);
  for (std::size_t i = 0; i < n; ++i)
    members[std::lower_bound(classes.begin(), classes.end(), (*labels)[i]) - classes.begin()].push_back(i);
  std::vector<double> mean_c(d), delta(d);
  for (std::size_t c = 0; c < C; ++c) {
    const double nc = static_cast<double>(members[c].size());
    std::fill(mean_c.begin(), mean_c.end(), 0.0);
    for (std::size_t i : members[c])
      for (std::size_t a = 0; a < d; ++a) mean_c[a] += rows[i][a];
    for (double& v : mean_c) v /= nc;
    for (std::size_t i : members[c]) {
      for (std::size_t a = 0; a < d; ++a) delta[a] = rows[i][a] - mean_c[a];
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) sw[a][b] += delta[a] * delta[b];
    }
    for (std::size_t a = 0; a < d; ++a) delta[a] = mean_c[a] - mu[a];
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) sb[a][b] += (delta[a] * nc) * delta[b];
  }
  for (std::size_t a = 0; a < d; ++a) sw[a][a] += 1e-6;

  const auto w_eig = jacobi_eigen(std::move(sw));
  Matrix p = square(d);
  for (std::size_t i = 0; i < d; ++i) {
    const double scale = 1.0 / std::sqrt(std::max(w_eig.values[i], 1e-12));
    for (std::size_t a = 0; a < d; ++a) p[a][i] = w_eig.vectors[a][i] * scale;
  }
  Matrix r = square(d), m = square(d);
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (std::size_t b = 0; b < d; ++b)
        if (sb[a][b] != 0.0) s += sb[a][b] * p[b][j];
      r[a][j] = s;
    }
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (std::size_t a = 0; a < d; ++a) s += p[a][i] * r[a][j];
      m[i][j] = s;
    }
  const auto m_eig = jacobi_eigen(std::move(m));
  const auto order = eigen_order(m_eig.values);
  const std::uint64_t limit = std::min<std::uint64_t>(d, std::max<std::uint64_t>(C > 0 ? C - 1 : 0, 1));
  const std::size_t k = static_cast<std::size_t>(std::clamp<std::uint64_t>(n_components, 1, limit));
  Matrix w(k, std::vector<double>(d, 0.0));
  for (std::size_t q = 0; q < k; ++q)
    for (std::size_t a = 0; a < d; ++a) {
      double s = 0.0;
      for (std::size_t i = 0; i < d; ++i) s += p[a][i] * m_eig.vectors[i][order[q]];
      w[q][a] = s;
    }
  out.embedding.reserve(n);
  for (const auto& x : rows) {
    std::vector<double> coords(k);
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      for (std::size_t a = 0; a < d; ++a) s += (x[a] - mu[a]) * w[c][a];
      coords[c] = s;
    }
    out.embedding.push_back(std::move(coords));
  }
  return out;
}

}  // namespace

EigenDecomposition jacobi_eigen(std::vector<std::vector<double>> a) {
  const std::size_t d = a.size();
  EigenDecomposition out;
  out.vectors = square(d);
  for (std::size_t i = 0; i < d; ++i) out.vectors[i][i] = 1.0;
  auto& v = out.vectors;
  if (d > 1) {
    for (int rotation = 0; rotation < 100; ++rotation) {
      std::size_t p = 0, q = 1;
      double largest = -1.0;
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j)
          if (std::fabs(a[i][j]) > largest) {
            largest = std::fabs(a[i][j]);
            p = i;
            q = j;
          }
      if (largest < 1e-12) break;
      const double theta = (a[q][q] - a[p][p]) * 0.5 / a[p][q];
      const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      const double c = 1.0 / std::sqrt(t * t + 1.0);
      const double s = t * c;
      for (std::size_t i = 0; i < d; ++i) {
        const double aip = a[i][p], aiq = a[i][q];
        a[i][p] = c * aip - s * aiq;
        a[i][q] = s * aip + c * aiq;
      }
      for (std::size_t j = 0; j < d; ++j) {
        const double apj = a[p][j], aqj = a[q][j];
        a[p][j] = c * apj - s * aqj;
        a[q][j] = s * apj + c * aqj;
      }
      for (std::size_t i = 0; i < d; ++i) {
        const double vip = v[i][p], viq = v[i][q];
        v[i][p] = c * vip - s * viq;
        v[i][q] = s * vip + c * viq;
      }
    }
  }
  out.values.resize(d);
  for (std::size_t i = 0; i < d; ++i) out.values[i] = a[i][i];
  return out;
}

void center_columns(FeatureRows& rows, std::uint64_t k) {
  if (rows.empty()) return;
  const double n = static_cast<double>(rows.size());
  for (std::uint64_t c = 0; c < k; ++c) {
    double s = 0.0;
    for (const auto& r : rows) s += r[c];
    const double mean = s / n;
    for (auto& r : rows) r[c] -= mean;
  }
}

FeatureRows resize_rows(const FeatureRows& rows, std::uint64_t k) {
  FeatureRows out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::vector<double> row(static_cast<std::size_t>(k), 0.0);
    std::copy_n(r.begin(), std::min<std::size_t>(r.size(), row.size()), row.begin());
    out.push_back(std::move(row));
  }
  return out;
}

Result<ReductionResult> reduce_dimensions(const FeatureRows& rows, const std::optional<std::vector<std::uint64_t>>& labels,
                                          const Reducer& reducer, std::uint64_t n_components) {
  if (rows.empty()) return ReductionResult{};
  const std::size_t d = rows.front().size();
  for (const auto& r : rows)
    if (r.size() < d) return make_error("mining: all feature rows must have the same dimensionality");
  const std::uint64_t k = std::clamp<std::uint64_t>(n_components, 1, std::max<std::size_t>(d, 1));
  if (std::holds_alternative<SvdReducer>(reducer)) {
    OV_TRY(check_linear_input("svd", rows, d));
    return truncated_svd(rows, d, static_cast<std::size_t>(k));
  }
  if (std::holds_alternative<LdaReducer>(reducer)) {
    OV_TRY(check_linear_input("lda", rows, d));
    return discriminant_analysis(rows, labels, d, n_components);
  }
  ReductionResult out;
  if (const auto* u = std::get_if<UmapReducer>(&reducer)) {
    OV_ASSIGN_OR_RETURN(out.embedding, umap_embedding(rows, k, *u));
  } else {
    OV_ASSIGN_OR_RETURN(out.embedding, tsne_embedding(rows, k, std::get<TsneReducer>(reducer)));
  }
  return out;
}

}  // namespace ov::compute
