#include "ov/compute/link_predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "ov/compute/datascience/training.hpp"
#include "ov/compute/louvain.hpp"

namespace ov::compute {

const std::vector<std::string> kLinkFeatureNames = {
    "common_neighbors", "jaccard", "adamic_adar", "preferential_attachment",
    "pagerank_product", "neighbor_cosine", "node_feature_dot"};

const char* kan_basis_name(KanBasis b) { return b == KanBasis::Jacobi ? "jacobi" : "chebyshev"; }

LinkFeatureGraph build_link_feature_graph(const WeightedDigraph& graph, double alpha) {
  LinkFeatureGraph g;
  const std::size_t n = graph.ids.size();
  g.node_count = n;
  g.neighbors.resize(n);
  g.degree.resize(n);
  double max_deg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& nb = g.neighbors[i];
    for (const auto& p : graph.out_rows[i]) nb.push_back(p.first);
    for (const auto& p : graph.in_rows[i]) nb.push_back(p.first);
    std::sort(nb.begin(), nb.end());
    nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
    nb.erase(std::remove(nb.begin(), nb.end(), i), nb.end());
    g.degree[i] = static_cast<double>(nb.size());
    max_deg = std::max(max_deg, g.degree[i]);
  }
  g.pagerank = pagerank_scores(graph, 0.85, 100, 1e-7);
  const double scale = std::max(1.0, max_deg);
  g.features.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double b0 = g.degree[i] / scale, b1 = g.pagerank[i];
    if (g.neighbors[i].empty()) {
      g.features[i] = {b0, b1};
      continue;
    }
    double s0 = 0, s1 = 0;
    for (auto j : g.neighbors[i]) {
      s0 += g.degree[j] / scale;
      s1 += g.pagerank[j];
    }
    const double cnt = static_cast<double>(g.neighbors[i].size());
    g.features[i] = {(1 - alpha) * (s0 / cnt) + alpha * b0, (1 - alpha) * (s1 / cnt) + alpha * b1};
  }
  return g;
}

std::vector<double> link_pair_features(const LinkFeatureGraph& g, std::uint64_t u, std::uint64_t v) {
  const auto& a = g.neighbors[u];
  const auto& b = g.neighbors[v];
  std::vector<std::uint64_t> common;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      common.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  const double c = static_cast<double>(common.size());
  const double uni = static_cast<double>(a.size()) + static_cast<double>(b.size()) - c;
  double aa = 0;
  for (auto w : common)
    if (g.degree[w] > 1) aa += 1.0 / std::log(g.degree[w]);
  const double pa = g.degree[u] * g.degree[v];
  const auto& fu = g.features[u];
  const auto& fv = g.features[v];
  double dot = 0;
  for (std::size_t k = 0; k < std::min(fu.size(), fv.size()); ++k) dot += fu[k] * fv[k];
  return {c,
          uni != 0 ? c / uni : 0.0,
          aa,
          pa,
          g.pagerank[u] * g.pagerank[v],
          pa > 0 ? c / std::sqrt(pa) : 0.0,
          dot};
}

std::vector<double> jacobi_values(double t, std::uint64_t d, double a, double b) {
  std::vector<double> p(d + 1, 0.0);
  p[0] = 1.0;
  if (d >= 1) p[1] = (a + b + 2) * 0.5 * t + (a - b) * 0.5;
  for (std::uint64_t m = 2; m <= d; ++m) {
    const double md = static_cast<double>(m);
    const double g = 2 * md + a + b;
    const double den = (b + (a + md)) * (2 * md) * (g - 2);
    if (std::fabs(den) < 1e-300) {
      p[m] = 0;
      continue;
    }
    p[m] = (p[m - 1] * ((g - 2) * g * t + a * a - b * b) * (g - 1) -
            p[m - 2] * (md + b - 1) * (2 * (a + md - 1)) * g) /
           den;
  }
  return p;
}

static std::vector<double> chebyshev_values(double t, std::uint64_t d) {
  std::vector<double> p(d + 1, 0.0);
  p[0] = 1.0;
  if (d >= 1) p[1] = t;
  for (std::uint64_t m = 2; m <= d; ++m) p[m] = 2 * t * p[m - 1] - p[m - 2];
  return p;
}

std::vector<double> edge_fn_basis_values(const KanEdgeFn& fn, double t) {
  return fn.basis == KanBasis::Jacobi ? jacobi_values(t, fn.degree, fn.alpha, fn.beta)
                                      : chebyshev_values(t, fn.degree);
}

double edge_fn_eval(const KanEdgeFn& fn, double x) {
  const auto b = edge_fn_basis_values(fn, std::tanh(x));
  const std::size_t terms = std::min<std::size_t>(fn.coeffs.size(), fn.degree + 1);
  double s = 0;
  for (std::size_t m = 0; m < terms; ++m) s += fn.coeffs[m] * b[m];
  return s;
}

double edge_fn_derivative(const KanEdgeFn& fn, double x) {
  const double t = std::tanh(x);
  const std::uint64_t d = fn.degree;
  std::vector<double> dv(d + 1, 0.0);
  if (fn.basis == KanBasis::Jacobi) {
    if (d >= 1) {
      const auto q = jacobi_values(t, d - 1, fn.alpha + 1, fn.beta + 1);
      for (std::uint64_t m = 1; m <= d; ++m)
        dv[m] = (static_cast<double>(m) + fn.alpha + fn.beta + 1) * 0.5 * q[m - 1];
    }
  } else {
    if (d >= 1) dv[1] = 1;
    if (d >= 2) dv[2] = 4 * t;
    if (d >= 3) {
      std::vector<double> u(d, 0.0);
      u[0] = 1;
      if (d >= 2) u[1] = 2 * t;
      for (std::uint64_t k = 2; k < d; ++k) u[k] = 2 * t * u[k - 1] - u[k - 2];
      for (std::uint64_t m = 3; m <= d; ++m) dv[m] = static_cast<double>(m) * u[m - 1];
    }
  }
  const std::size_t terms = std::min<std::size_t>(fn.coeffs.size(), d + 1);
  double s = 0;
  for (std::size_t m = 0; m < terms; ++m) s += fn.coeffs[m] * dv[m];
  return (1 - t * t) * s;
}

KanLayer kan_layer_new(std::uint64_t in_dim, std::uint64_t out_dim, KanBasis basis, std::uint64_t degree) {
  KanLayer l;
  l.in_dim = in_dim;
  l.out_dim = out_dim;
  KanEdgeFn proto{basis, degree, std::vector<double>(degree + 1, 0.0), 0, 0};
  l.fns.assign(out_dim, std::vector<KanEdgeFn>(in_dim, proto));
  l.bias.assign(out_dim, 0.0);
  return l;
}

std::vector<double> kan_layer_forward(const KanLayer& layer, const std::vector<double>& x) {
  std::vector<double> y(layer.out_dim, 0.0);
  for (std::uint64_t o = 0; o < layer.out_dim; ++o) {
    double s = 0;
    for (std::uint64_t k = 0; k < layer.in_dim; ++k) s += edge_fn_eval(layer.fns[o][k], x[k]);
    y[o] = layer.bias[o] + s;
  }
  return y;
}

double predict_link_probability(const KanLinkModel& model, const std::vector<double>& raw) {
  std::vector<double> a(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) a[k] = (raw[k] - model.feat_mean[k]) / model.feat_std[k];
  for (const auto& l : model.layers) a = kan_layer_forward(l, a);
  return 1.0 / (std::exp(-(a.empty() ? 0.0 : a[0])) + 1.0);
}

ov::Status validate_link_model(const KanLinkModel& model) {
  auto bad = [](const std::string& why) { return ov::Status(ov::Error("malformed link model: " + why)); };
  if (model.layers.empty()) return bad("no layers");
  if (model.feat_mean.size() < 7 || model.feat_std.size() < 7) return bad("feature statistics too short");
  std::uint64_t width = 7;
  for (const auto& l : model.layers) {
    if (l.in_dim > width) return bad("layer input wider than the previous output");
    if (l.fns.size() != l.out_dim || l.bias.size() != l.out_dim) return bad("layer shape");
    for (const auto& row : l.fns)
      if (row.size() != l.in_dim) return bad("layer shape");
    width = l.out_dim;
  }
  if (width < 1) return bad("no output");
  return {};
}

namespace {

std::uint64_t saturating_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// Parameters in training order: per layer, fns[o][k] coefficients, then biases.
std::vector<double> flatten(const std::vector<KanLayer>& layers) {
  std::vector<double> p;
  for (const auto& l : layers) {
    for (const auto& row : l.fns)
      for (const auto& f : row) p.insert(p.end(), f.coeffs.begin(), f.coeffs.end());
    p.insert(p.end(), l.bias.begin(), l.bias.end());
  }
  return p;
}

void unflatten(std::vector<KanLayer>& layers, const std::vector<double>& p) {
  std::size_t i = 0;
  for (auto& l : layers) {
    for (auto& row : l.fns)
      for (auto& f : row)
        for (auto& c : f.coeffs) c = p[i++];
    for (auto& b : l.bias) b = p[i++];
  }
}

}  // namespace

KanLinkModel fit_link_model(const LinkFeatureGraph& graph,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                            const LinkTrainParams& params) {
  const std::uint64_t n = graph.node_count;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pos;
  for (const auto& [a, b] : pairs)
    if (a != b && a < n && b < n) pos.emplace_back(std::min(a, b), std::max(a, b));
  std::sort(pos.begin(), pos.end());
  pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
  const std::set<std::pair<std::uint64_t, std::uint64_t>> pos_set(pos.begin(), pos.end());

  const std::uint64_t k = saturating_count(std::round(static_cast<double>(pos.size()) * params.neg_ratio));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> neg;
  if (n > 1 && k > 0) {
    SplitMix64 rng(params.seed);
    std::set<std::pair<std::uint64_t, std::uint64_t>> neg_set;
    const std::uint64_t fifty_k = k > UINT64_MAX / 50 ? UINT64_MAX : 50 * k;
    const std::uint64_t attempts = std::max<std::uint64_t>(1000, fifty_k);
    for (std::uint64_t a = 0; a < attempts && neg.size() < k; ++a) {
      const std::uint64_t u = rng.next() % n;
      const std::uint64_t v = rng.next() % n;
      if (u == v) continue;
      const auto key = std::make_pair(std::min(u, v), std::max(u, v));
      if (pos_set.count(key) || neg_set.count(key)) continue;
      neg_set.insert(key);
      neg.push_back(key);
    }
  }

  std::vector<std::vector<double>> rows;
  std::vector<double> labels;
  for (const auto& [a, b] : pos) {
    rows.push_back(link_pair_features(graph, a, b));
    labels.push_back(1.0);
  }
  for (const auto& [a, b] : neg) {
    rows.push_back(link_pair_features(graph, a, b));
    labels.push_back(0.0);
  }
  const std::size_t N = rows.size();
  std::vector<double> mu(7, 0.0), sd(7, 1.0);
  if (N > 0) {
    for (std::size_t f = 0; f < 7; ++f) {
      double s = 0;
      for (const auto& r : rows) s += r[f];
      mu[f] = s / static_cast<double>(N);
      double q = 0;
      for (const auto& r : rows) q += (r[f] - mu[f]) * (r[f] - mu[f]);
      sd[f] = std::max(std::sqrt(q / static_cast<double>(N)), 1e-9);
    }
    for (auto& r : rows)
      for (std::size_t f = 0; f < 7; ++f) r[f] = (r[f] - mu[f]) / sd[f];
  }

  std::vector<KanLayer> layers;
  if (params.hidden > 0) {
    layers.push_back(kan_layer_new(7, params.hidden, params.basis, params.degree));
    layers.push_back(kan_layer_new(params.hidden, 1, params.basis, params.degree));
  } else {
    layers.push_back(kan_layer_new(7, 1, params.basis, params.degree));
  }
  SplitMix64 init(params.seed ^ 0x9E3779B97F4A7C15ULL);
  for (auto& l : layers)
    for (auto& row : l.fns)
      for (auto& f : row)
        for (auto& c : f.coeffs)
          c = (static_cast<double>(init.next() >> 11) * 0x1.0p-53 - 0.5) * 0.2;

  std::vector<double> theta = flatten(layers);
  std::vector<double> m1(theta.size(), 0.0), m2(theta.size(), 0.0);
  for (std::uint64_t epoch = 1; epoch <= params.epochs; ++epoch) {
    std::vector<KanLayer> grad = layers;  // same shape, zeroed below
    for (auto& l : grad) {
      for (auto& row : l.fns)
        for (auto& f : row) std::fill(f.coeffs.begin(), f.coeffs.end(), 0.0);
      std::fill(l.bias.begin(), l.bias.end(), 0.0);
    }
    for (std::size_t r = 0; r < N; ++r) {
      std::vector<std::vector<double>> acts{rows[r]};
      for (const auto& l : layers) acts.push_back(kan_layer_forward(l, acts.back()));
      const double out = acts.back().empty() ? 0.0 : acts.back()[0];
      const double p = 1.0 / (std::exp(-out) + 1.0);
      std::vector<double> delta{p - labels[r]};
      for (std::size_t li = layers.size(); li-- > 0;) {
        const auto& l = layers[li];
        auto& gl = grad[li];
        const auto& x = acts[li];
        std::vector<double> in_grad(l.in_dim, 0.0);
        for (std::uint64_t o = 0; o < l.out_dim; ++o) {
          const double d = o < delta.size() ? delta[o] : 0.0;
          gl.bias[o] += d;
          for (std::uint64_t kk = 0; kk < l.in_dim; ++kk) {
            const auto b = edge_fn_basis_values(l.fns[o][kk], std::tanh(x[kk]));
            auto& gc = gl.fns[o][kk].coeffs;
            for (std::size_t mm = 0; mm < gc.size() && mm < b.size(); ++mm) gc[mm] += b[mm] * d;
            in_grad[kk] += edge_fn_derivative(l.fns[o][kk], x[kk]) * d;
          }
        }
        delta = std::move(in_grad);
      }
    }
    std::vector<double> g = flatten(grad);
    const double scale = 1.0 / static_cast<double>(std::max<std::size_t>(N, 1));
    for (auto& x : g) x *= scale;
    auto step = adam_step(theta, g, m1, m2, params.lr, 0.9, 0.999, 1e-8, epoch);
    theta = std::move(step.params);
    m1 = std::move(step.m);
    m2 = std::move(step.v);
    unflatten(layers, theta);
  }

  KanLinkModel model;
  model.basis = params.basis;
  model.degree = params.degree;
  model.feature_names = kLinkFeatureNames;
  model.layers = std::move(layers);
  model.feat_mean = mu;
  model.feat_std = sd;
  model.alpha = params.alpha;
  std::vector<double> ps, qs;
  for (const auto& [a, b] : pos) ps.push_back(predict_link_probability(model, link_pair_features(graph, a, b)));
  for (const auto& [a, b] : neg) qs.push_back(predict_link_probability(model, link_pair_features(graph, a, b)));
  if (ps.empty() || qs.empty()) {
    model.train_auc = 0.5;
  } else {
    double total = 0;
    for (double p : ps)
      for (double q : qs) {
        if (p > q) total += 1;
        else if (std::fabs(p - q) < 1e-12) total += 0.5;
      }
    model.train_auc = total / (static_cast<double>(ps.size()) * static_cast<double>(qs.size()));
  }
  return model;
}

namespace {

// Best first: score descending (a NaN after every number), then u, then v.
bool better(const ScoredPair& a, const ScoredPair& b) {
  const double sa = std::get<2>(a), sb = std::get<2>(b);
  const bool na = std::isnan(sa), nb = std::isnan(sb);
  if (na != nb) return nb;
  if (!na && sa != sb) return sa > sb;
  if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
  return std::get<1>(a) < std::get<1>(b);
}

}  // namespace

std::vector<ScoredPair> score_link_pairs(const KanLinkModel& model, const LinkFeatureGraph& graph,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  std::vector<ScoredPair> out;
  out.reserve(pairs.size());
  for (const auto& [u, v] : pairs)
    out.emplace_back(u, v, predict_link_probability(model, link_pair_features(graph, u, v)));
  std::sort(out.begin(), out.end(), better);
  return out;
}

std::vector<ScoredPair> score_all_non_edges(const KanLinkModel& model, const LinkFeatureGraph& graph,
                                            const std::set<std::pair<std::uint64_t, std::uint64_t>>& existing,
                                            std::uint64_t top_k, bool* truncated) {
  const std::size_t cap = top_k > 0 ? std::min<std::uint64_t>(top_k, kMaxScoredPairs) : kMaxScoredPairs;
  const bool bounded_by_us = top_k == 0 || top_k > kMaxScoredPairs;
  std::vector<ScoredPair> held;
  std::uint64_t candidates = 0;
  // Keeping only the best `cap` entries while scanning gives the same list
  // as sorting everything and cutting afterwards.
  auto shrink = [&] {
    if (held.size() <= cap) return;
    std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cap), held.end(), better);
    held.resize(cap);
  };
  const std::uint64_t n = graph.node_count;
  for (std::uint64_t u = 0; u < n; ++u) {
    for (std::uint64_t v = u + 1; v < n; ++v) {
      if (existing.count({u, v})) continue;
      ++candidates;
      held.emplace_back(u, v, predict_link_probability(model, link_pair_features(graph, u, v)));
      if (held.size() >= 2 * cap + 1024) shrink();
    }
  }
  shrink();
  std::sort(held.begin(), held.end(), better);
  if (truncated) *truncated = bounded_by_us && candidates > cap;
  return held;
}

}  // namespace ov::compute
