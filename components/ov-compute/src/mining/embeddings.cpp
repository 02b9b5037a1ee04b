// UMAP and t-SNE, the neighbour-graph branches of reduce_dimensions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "ov/compute/mining/reduce.hpp"
#include "ov/compute/mining/rng.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Distances from row i to every row, computed when the row is needed rather
// than held as a full matrix.
std::vector<double> distances_from(const FeatureRows& rows, std::size_t i, bool squared) {
  std::vector<double> out(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const double s = squared_row_distance(rows[i], rows[j]);
    out[j] = squared ? s : std::sqrt(s);
  }
  return out;
}

FeatureRows start_positions(const FeatureRows& rows, std::uint64_t k, MiningRng& rng, bool offset_by_rows,
                            double scale) {
  FeatureRows y(rows.size(), std::vector<double>(static_cast<std::size_t>(k)));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t c = 0; c < k; ++c) y[i][c] = (offset_by_rows ? rows[i][c] : 0.0) + scale * rng.normal();
  return y;
}

struct Neighbour {
  std::uint64_t index;
  double weight;
};

}  // namespace

std::pair<double, double> umap_curve(double min_dist) {
  double best_a = 1.0, best_b = 1.0, best = kInf;
  double x[300], y[300];
  for (int t = 0; t < 300; ++t) {
    x[t] = static_cast<double>(t) * 0.01;
    y[t] = x[t] < min_dist ? 1.0 : std::exp(-(x[t] - min_dist));
  }
  for (double a = 0.1; a <= 3.0; a += 0.05) {
    for (double b = 0.5;;) {
      double err = 0.0;
      for (int t = 0; t < 300; ++t) {
        const double r = 1.0 / (a * std::pow(x[t], 2.0 * b) + 1.0) - y[t];
        err += r * r;
      }
      if (err < best) {
        best = err;
        best_a = a;
        best_b = b;
      }
      const double next = b + 0.05;
      if (!(next <= 2.0)) break;
      b = next;
    }
  }
  return {best_a, best_b};
}

Result<FeatureRows> umap_embedding(const FeatureRows& rows, std::uint64_t k, const UmapReducer& settings) {
  const std::uint64_t n = rows.size();
  if (k + 1 >= n) return resize_rows(rows, k);
  OV_TRY(check_pairwise_rows("umap", n));
  const std::uint64_t K = std::clamp<std::uint64_t>(settings.n_neighbors, 2, n - 1);
  const std::uint64_t E = std::max<std::uint64_t>(settings.epochs, 50);
  const double m = std::clamp(settings.min_dist, 0.001, 0.99);

  // Fuzzy neighbour weights W[i][j], held per row for the K neighbours.
  std::vector<std::vector<Neighbour>> weights(n);
  std::vector<std::uint64_t> order;
  const double target = std::max(std::log2(static_cast<double>(K)), 1.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto dist = distances_from(rows, i, false);
    order.clear();
    for (std::uint64_t j = 0; j < n; ++j)
      if (j != i) order.push_back(j);
    sort_first_indices_by_row_value(order, dist, K);
    order.resize(K);
    const double rho = dist[order.front()];
    double sigma = 1.0, lo = 0.0, hi = kInf;
    for (int step = 0; step < 40; ++step) {
      double s = 0.0;
      for (std::uint64_t j : order) s += std::exp(-std::max(dist[j] - rho, 0.0) / sigma);
      if (std::fabs(s - target) < 1e-4) break;
      if (s > target) {
        hi = sigma;
        sigma = (sigma + lo) * 0.5;
      } else {
        lo = sigma;
        sigma = std::isinf(hi) ? sigma * 2.0 : (sigma + hi) * 0.5;
      }
    }
    for (std::uint64_t j : order)
      weights[i].push_back({j, std::exp(-std::max(dist[j] - rho, 0.0) / std::max(sigma, 1e-6))});
    std::sort(weights[i].begin(), weights[i].end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  }
  const auto weight_of = [&](std::uint64_t i, std::uint64_t j) {
    const auto& row = weights[i];
    auto it = std::lower_bound(row.begin(), row.end(), j, [](const Neighbour& nb, std::uint64_t v) { return nb.index < v; });
    return it != row.end() && it->index == j ? it->weight : 0.0;
  };
  // Edges (i < j) in ascending order; a pair with no weight either way
  // has w = 0 and never enters.
  struct Edge {
    std::uint64_t i, j;
    double w;
  };
  std::vector<Edge> edges;
  std::vector<std::vector<std::uint64_t>> incoming(n);
  for (std::uint64_t j = 0; j < n; ++j)
    for (const auto& nb : weights[j]) incoming[nb.index].push_back(j);
  std::vector<std::uint64_t> partners;
  for (std::uint64_t i = 0; i < n; ++i) {
    partners.clear();
    for (const auto& nb : weights[i])
      if (nb.index > i) partners.push_back(nb.index);
    for (std::uint64_t j : incoming[i])
      if (j > i) partners.push_back(j);
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (std::uint64_t j : partners) {
      const double wij = weight_of(i, j), wji = weight_of(j, i);
      const double w = wij + wji - wij * wji;
      if (w > 0.001) edges.push_back({i, j, w});
    }
  }

  const auto [a, b] = umap_curve(m);
  MiningRng rng(settings.seed);
  FeatureRows y = start_positions(rows, k, rng, true, 0.001);
  center_columns(y, k);
  std::vector<double> g(static_cast<std::size_t>(k));
  for (std::uint64_t e = 0; e < E; ++e) {
    const double alpha = 1.0 - static_cast<double>(e) / static_cast<double>(E);
    for (const auto& edge : edges) {
      if (rng.uniform() > edge.w) continue;
      auto& yi = y[edge.i];
      auto& yj = y[edge.j];
      const double d2 = std::max(squared_row_distance(yi, yj), 1e-6);
      const double f = (std::pow(d2, b - 1.0) * ((-2.0 * a) * b)) / (std::pow(d2, b) * a + 1.0);
      for (std::size_t c = 0; c < k; ++c) g[c] = std::clamp((yi[c] - yj[c]) * f, -4.0, 4.0) * alpha;
      for (std::size_t c = 0; c < k; ++c) {
        yi[c] += g[c];
        yj[c] -= g[c];
      }
      for (int s = 0; s < 3; ++s) {
        const std::uint64_t r = rng.below(n);
        if (r == edge.i) continue;
        const auto& yr = y[r];
        const double d2n = std::max(squared_row_distance(yi, yr), 1e-6);
        const double fn = (2.0 * b) / ((std::pow(d2n, b) * a + 1.0) * (d2n + 0.001));
        for (std::size_t c = 0; c < k; ++c) yi[c] += std::clamp((yi[c] - yr[c]) * fn, -4.0, 4.0) * alpha;
      }
    }
  }
  center_columns(y, k);
  return y;
}

Result<FeatureRows> tsne_embedding(const FeatureRows& rows, std::uint64_t k, const TsneReducer& settings) {
  const std::uint64_t n = rows.size();
  if (k >= n) return resize_rows(rows, k);
  OV_TRY(check_pairwise_rows("tsne", n));
  const double nd = static_cast<double>(n);
  // fmax/fmin pass over a NaN setting, which then takes the bound.
  const double perp = std::fmin(std::fmax(settings.perplexity, 1.0), std::fmax((nd - 1.0) / 3.0, 1.0));
  const double target = std::log(perp);
  const std::uint64_t E = std::max<std::uint64_t>(settings.epochs, 50);
  const double eta = settings.lr > 0.0 ? settings.lr : 100.0;

  // Joint probabilities, symmetric, packed as the upper triangle with the
  // diagonal: P[i][j] for i <= j at tri(i, j).
  const auto tri = [n](std::uint64_t i, std::uint64_t j) { return i * n - i * (i - 1) / 2 + (j - i); };
  std::vector<double> joint(n * (n + 1) / 2, 0.0);
  std::vector<double> p(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto d2 = distances_from(rows, i, true);
    double beta = 1.0, lo = -kInf, hi = kInf;
    for (int step = 0; step < 50; ++step) {
      double sum = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) {
        p[j] = j == i ? 0.0 : std::exp(-d2[j] * beta);
        if (j != i) sum += p[j];
      }
      const double S = std::max(sum, 1e-12);
      double h = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) {
        p[j] = p[j] / S;
        if (j != i && p[j] > 1e-12) h -= p[j] * std::log(p[j]);
      }
      if (std::fabs(h - target) < 1e-5) break;
      if (h > target) {
        lo = beta;
        beta = std::isinf(hi) ? beta * 2.0 : (beta + hi) * 0.5;
      } else {
        hi = beta;
        beta = std::isinf(lo) ? beta * 0.5 : (beta + lo) * 0.5;
      }
    }
    // The sum p[i][j] + p[j][i] is built as 0 + first + second; IEEE
    // addition commutes, so the order of rows does not matter.
    for (std::uint64_t j = 0; j < n; ++j) joint[tri(std::min(i, j), std::max(i, j))] += p[j];
  }
  for (double& v : joint) v = std::max(v / (2.0 * nd), 1e-12);

  MiningRng rng(settings.seed);
  FeatureRows start = start_positions(rows, k, rng, false, 1e-4);
  // Positions, steps and gains as flat n x k arrays; the similarities of
  // one iteration are computed once a pair into the packed triangle `num`
  // (the diagonal unused), and the gradient reads them from there.
  const std::size_t K = static_cast<std::size_t>(k);
  std::vector<double> y(n * K), u(n * K, 0.0), gains(n * K, 1.0), num(joint.size());
  for (std::size_t i = 0; i < n; ++i) std::copy(start[i].begin(), start[i].end(), y.begin() + static_cast<std::ptrdiff_t>(i * K));
  std::vector<double> grads(n * K);
  const auto sq = [&](std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t c = 0; c < K; ++c) {
      const double d = y[i * K + c] - y[j * K + c];
      s += d * d;
    }
    return s;
  };
  for (std::uint64_t t = 0; t < E; ++t) {
    const double exaggeration = t < 100 ? 4.0 : 1.0, momentum = t < 100 ? 0.5 : 0.8;
    double z = 0.0;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) {
        const double v = 1.0 / (1.0 + sq(i, j));
        num[tri(i, j)] = v;
        z += 2.0 * v;
      }
    const double zc = std::max(z, 1e-12);
    // Gradients pair by pair: row r receives its terms j < r while the outer
    // index climbs to r, then its terms j > r, so every row's sum still runs
    // over j ascending, and the triangles are read in order.
    std::fill(grads.begin(), grads.end(), 0.0);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) {
        const std::size_t at = tri(i, j);
        const double factor = num[at] * ((joint[at] * exaggeration - std::max(num[at] / zc, 1e-12)) * 4.0);
        for (std::size_t c = 0; c < K; ++c) {
          const double term = (y[i * K + c] - y[j * K + c]) * factor;
          grads[i * K + c] += term;
          grads[j * K + c] += -term;
        }
      }
    for (std::size_t x = 0; x < n * K; ++x) {
      const double g = grads[x];
      double& gain = gains[x];
      double& step = u[x];
      const bool differ = std::isnan(g) || std::isnan(step) || std::signbit(g) != std::signbit(step);
      if (differ) gain += 0.2;
      else gain *= 0.8;
      gain = std::max(gain, 0.01);
      step = step * momentum - g * (gain * eta);
    }
    for (std::size_t x = 0; x < n * K; ++x) y[x] += u[x];
    // Column means in row order, as center_columns takes them.
    for (std::size_t c = 0; c < K; ++c) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += y[i * K + c];
      const double mean = s / nd;
      for (std::size_t i = 0; i < n; ++i) y[i * K + c] -= mean;
    }
  }
  FeatureRows out(n, std::vector<double>(K));
  for (std::size_t i = 0; i < n; ++i) std::copy_n(y.begin() + static_cast<std::ptrdiff_t>(i * K), K, out[i].begin());
  return out;
}

}  // namespace ov::compute
