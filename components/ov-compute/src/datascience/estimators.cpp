#include "ov/compute/datascience/estimators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ov/compute/datascience/svr.hpp"
#include "ov/compute/ordering.hpp"
#include "ov/compute/tokens.hpp"

namespace ov::compute {
namespace {

using ov::method::FittedModelAdaBoost;
using ov::method::FittedModelForest;
using ov::method::FittedModelGradientBoosting;
using ov::method::FittedModelLinear;
using ov::method::FittedModelSvr;

FittedModel empty_linear() { return FittedModel::make_Linear(FittedModelLinear{{}, 0.0}); }

double mean_of(const std::vector<double>& y) {
  double s = 0.0;
  for (double v : y) s += v;
  return s / static_cast<double>(y.size());
}

Status check_training_shape(const FeatureRows& x, const std::vector<double>& y) {
  if (y.size() != x.size())
    return make_error("fit_estimator: y has " + std::to_string(y.size()) + " values for " + std::to_string(x.size()) +
                      " rows of x");
  const std::size_t p = x.empty() ? 0 : x.front().size();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].size() < p)
      return make_error("fit_estimator: row " + std::to_string(i) + " of x has " + std::to_string(x[i].size()) +
                        " values, fewer than the first row's " + std::to_string(p));
  return {};
}

TreeSettings tree_settings(const EstimatorParams& params, std::optional<std::uint64_t> default_depth,
                           bool use_max_features) {
  TreeSettings s;
  s.max_depth = params.max_depth ? params.max_depth : default_depth;
  s.min_samples_split = std::max<std::uint64_t>(params.min_samples_split.value_or(2), 2);
  s.min_samples_leaf = std::max<std::uint64_t>(params.min_samples_leaf.value_or(1), 1);
  if (use_max_features) s.max_features = params.max_features;
  return s;
}

DecisionTree grow(const FeatureRows& x, std::span<const double> targets, std::vector<std::uint64_t> rows,
                  const TreeSettings& settings, std::size_t p, ChaCha8Rng* rng) {
  DecisionTree tree;
  build_regression_tree(x, targets, std::move(rows), 0, settings, p, rng, tree.nodes);
  return tree;
}

std::vector<std::uint64_t> all_rows(std::size_t n) {
  std::vector<std::uint64_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

Result<std::uint64_t> ensemble_size(const EstimatorParams& params, std::uint64_t fallback) {
  const std::uint64_t n = params.n_estimators.value_or(fallback);
  if (n > kMaxEstimators) return make_error("fit_estimator: n_estimators must be at most 10000");
  return n;
}

FittedModel fit_decision_tree(const FeatureRows& x, const std::vector<double>& y, const EstimatorParams& params) {
  const std::size_t p = x.empty() ? 0 : x.front().size();
  return FittedModel::make_Tree(grow(x, y, all_rows(x.size()), tree_settings(params, std::nullopt, false), p, nullptr));
}

FittedModel fit_gradient_boosting(const FeatureRows& x, const std::vector<double>& y, const EstimatorParams& params,
                                  std::uint64_t stages) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  const TreeSettings settings = tree_settings(params, 3, false);
  const double lr = params.learning_rate.value_or(0.1);
  FittedModelGradientBoosting out;
  out.init = mean_of(y);
  out.learning_rate = lr;
  std::vector<double> f(n, out.init), residual(n);
  for (std::uint64_t stage = 0; stage < stages; ++stage) {
    for (std::size_t i = 0; i < n; ++i) residual[i] = y[i] - f[i];
    DecisionTree tree = grow(x, residual, all_rows(n), settings, p, nullptr);
    for (std::size_t i = 0; i < n; ++i) f[i] = walk_tree(tree, x[i]) * lr + f[i];
    out.trees.push_back(std::move(tree));
  }
  return FittedModel::make_GradientBoosting(std::move(out));
}

FittedModel fit_adaboost(const FeatureRows& x, const std::vector<double>& y, const EstimatorParams& params,
                         std::uint64_t stages) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  const TreeSettings settings = tree_settings(params, 3, false);
  const double lr = params.learning_rate.value_or(1.0);
  ChaCha8Rng rng(params.random_state.value_or(0) + 1);
  FittedModelAdaBoost out;
  std::vector<double> w(n, 1.0 / static_cast<double>(n)), c(n), err(n);
  for (std::uint64_t stage = 0; stage < stages; ++stage) {
    if (n == 0) {
      out.trees.push_back(grow(x, y, {}, settings, p, nullptr));
      out.weights.push_back(1.0);
      break;
    }
    double running = 0.0;
    for (std::size_t j = 0; j < n; ++j) c[j] = running += w[j];
    std::vector<std::uint64_t> sample(n);
    for (std::size_t s = 0; s < n; ++s) {
      const double u = rng.unit() * c[n - 1];
      std::size_t base = 0, size = n;
      while (size > 1) {
        const std::size_t half = size / 2;
        if (!(c[base + half] > u)) base += half;
        size -= half;
      }
      std::size_t row = c[base] == u ? base : (c[base] < u ? base + 1 : base);
      sample[s] = std::min(row, n - 1);
    }
    DecisionTree tree = grow(x, y, std::move(sample), settings, p, nullptr);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      err[i] = std::fabs(y[i] - walk_tree(tree, x[i]));
      if (err[i] > largest) largest = err[i];  // NaN is passed over
    }
    if (largest <= 0.0) {
      out.trees.push_back(std::move(tree));
      out.weights.push_back(1.0);
      break;
    }
    double mean_loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean_loss += w[i] * (err[i] / largest);
    if (mean_loss >= 0.5) {
      if (out.trees.empty()) {
        out.trees.push_back(std::move(tree));
        out.weights.push_back(1.0);
      }
      break;
    }
    out.trees.push_back(std::move(tree));
    const double beta = mean_loss / (1.0 - mean_loss);
    out.weights.push_back(lr * std::log(1.0 / beta));
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = w[i] * std::pow(beta, (1.0 - err[i] / largest) * lr);
      total += w[i];
    }
    if (total <= 0.0) break;
    for (double& v : w) v /= total;
  }
  return FittedModel::make_AdaBoost(std::move(out));
}

double adaboost_median(const FittedModelAdaBoost& m, std::span<const double> row) {
  const std::size_t count = std::min(m.trees.size(), m.weights.size());
  if (count == 0) return 0.0;
  std::vector<std::pair<double, double>> kept;
  for (std::size_t t = 0; t < count; ++t)
    if (m.weights[t] > 0.0) kept.emplace_back(walk_tree(m.trees[t], row), m.weights[t]);
  if (kept.empty()) return walk_tree(m.trees.front(), row);
  sort_pairs_by_value(kept);
  double total = 0.0;
  for (const auto& k : kept) total += k.second;
  double running = 0.0;
  for (const auto& k : kept) {
    running += k.second;
    if (running >= 0.5 * total) return k.first;
  }
  return kept.back().first;
}

// The deepest feature a model's trees test, so short rows are refused
// before any walk reads past them.
std::int64_t deepest_feature(const FittedModel& model) {
  std::int64_t deepest = -1;
  const auto scan = [&](const DecisionTree& t) {
    for (const auto& nd : t.nodes) deepest = std::max(deepest, nd.feature);
  };
  if (const auto* t = model.if_Tree()) scan(*t);
  if (const auto* f = model.if_Forest())
    for (const auto& t : f->trees) scan(t);
  if (const auto* g = model.if_GradientBoosting())
    for (const auto& t : g->trees) scan(t);
  if (const auto* a = model.if_AdaBoost())
    for (const auto& t : a->trees) scan(t);
  return deepest;
}

Status validate_model(const FittedModel& model) {
  const auto all = [](const std::vector<DecisionTree>& trees) -> Status {
    for (const auto& t : trees) OV_TRY(validate_tree(t));
    return {};
  };
  if (const auto* t = model.if_Tree()) return validate_tree(*t);
  if (const auto* f = model.if_Forest()) return all(f->trees);
  if (const auto* g = model.if_GradientBoosting()) return all(g->trees);
  if (const auto* a = model.if_AdaBoost()) return all(a->trees);
  return {};
}

}  // namespace

std::string normalize_estimator_name(std::string_view name) {
  std::string out;
  for (const auto& token : tokenize_text(name)) out += token;
  return out;
}

std::vector<double> column_means(const FeatureRows& x, std::size_t n, std::size_t p) {
  std::vector<double> m(p, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < p; ++k) m[k] += x[i][k];
  for (double& v : m) v /= static_cast<double>(n);
  return m;
}

std::vector<double> solve_linear_system(const std::vector<std::vector<double>>& rows, const std::vector<double>& rhs) {
  const std::size_t m = std::min(rows.size(), rhs.size());
  if (m == 0) return {};
  std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
  for (std::size_t i = 0; i < m; ++i) {
    std::copy_n(rows[i].begin(), std::min(rows[i].size(), m), a[i].begin());
    a[i][m] = rhs[i];
  }
  for (std::size_t j = 0; j < m; ++j) {
    std::size_t pivot = j;
    double best = std::fabs(a[j][j]);
    for (std::size_t r = j + 1; r < m; ++r)
      if (std::fabs(a[r][j]) > best) {  // a NaN never displaces the choice
        best = std::fabs(a[r][j]);
        pivot = r;
      }
    std::swap(a[j], a[pivot]);
    if (j + 1 < m && !(std::fabs(a[j][j]) < 1e-15)) {
      for (std::size_t k = j + 1; k < m; ++k) {
        const double f = a[k][j] / a[j][j];
        for (std::size_t l = j; l <= m; ++l) a[k][l] -= f * a[j][l];
      }
    }
  }
  std::vector<double> z(m, 0.0);
  for (std::size_t l = m; l-- > 0;) {
    double s = a[l][m];
    for (std::size_t q = l + 1; q < m; ++q) s -= a[l][q] * z[q];
    if (std::fabs(a[l][l]) > 1e-15) z[l] = s / a[l][l];
  }
  return z;
}

FittedModel fit_ridge(const FeatureRows& x, const std::vector<double>& y, double alpha) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  if (n == 0 || p == 0) return empty_linear();
  const auto m = column_means(x, n, p);
  double ysum = 0.0;
  for (std::size_t i = 0; i < n; ++i) ysum += y[i];
  const double ybar = ysum / static_cast<double>(n);
  std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
  std::vector<double> b(p, 0.0), d(p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < p; ++k) d[k] = x[i][k] - m[k];
    for (std::size_t k = 0; k < p; ++k) {
      b[k] += (y[i] - ybar) * d[k];
      for (std::size_t l = k; l < p; ++l) a[k][l] += d[l] * d[k];
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t l = k + 1; l < p; ++l) a[l][k] = a[k][l];
    a[k][k] += alpha;
  }
  FittedModelLinear out;
  out.coefficients = solve_linear_system(a, b);
  double shift = 0.0;
  for (std::size_t k = 0; k < p; ++k) shift += m[k] * out.coefficients[k];
  out.intercept = ybar - shift;
  return FittedModel::make_Linear(std::move(out));
}

FittedModel fit_elastic_net(const FeatureRows& x, const std::vector<double>& y, double alpha, double l1_ratio,
                            const EstimatorParams& params) {
  const std::size_t n = x.size(), p = n ? x.front().size() : 0;
  if (n == 0 || p == 0) return empty_linear();
  const double nd = static_cast<double>(n);
  const auto m = column_means(x, n, p);
  double ysum = 0.0;
  for (std::size_t i = 0; i < n; ++i) ysum += y[i];
  const double ybar = ysum / nd;
  std::vector<std::vector<double>> c(p, std::vector<double>(n));
  std::vector<double> r(n), s(p, 0.0), w(p, 0.0);
  for (std::size_t k = 0; k < p; ++k)
    for (std::size_t i = 0; i < n; ++i) c[k][i] = x[i][k] - m[k];
  for (std::size_t i = 0; i < n; ++i) r[i] = y[i] - ybar;
  for (std::size_t k = 0; k < p; ++k) {
    double sq = 0.0;
    for (double v : c[k]) sq += v * v;
    s[k] = sq / nd;
  }
  const std::uint64_t max_iter = params.max_iter.value_or(1000);
  const double tol = params.tol.value_or(1e-4);
  const double t = alpha * l1_ratio;
  for (std::uint64_t sweep = 0; sweep < max_iter; ++sweep) {
    double largest = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      if (s[k] <= 0.0) continue;
      double rho = 0.0;
      for (std::size_t i = 0; i < n; ++i) rho += (w[k] * c[k][i] + r[i]) * c[k][i];
      rho /= nd;
      const double soft = rho > t ? rho - t : (rho < -t ? rho + t : 0.0);
      const double next = soft / (s[k] + (1.0 - l1_ratio) * alpha);
      const double delta = next - w[k];
      if (delta != 0.0) {
        for (std::size_t i = 0; i < n; ++i) r[i] -= c[k][i] * delta;
        w[k] = next;
        largest = std::max(largest, std::fabs(delta));
      }
    }
    if (largest < tol) break;
  }
  FittedModelLinear out;
  double shift = 0.0;
  for (std::size_t k = 0; k < p; ++k) shift += m[k] * w[k];
  out.coefficients = std::move(w);
  out.intercept = ybar - shift;
  return FittedModel::make_Linear(std::move(out));
}

Status validate_tree(const DecisionTree& tree) {
  const auto size = static_cast<std::int64_t>(tree.nodes.size());
  for (std::int64_t i = 0; i < size; ++i) {
    const auto& nd = tree.nodes[static_cast<std::size_t>(i)];
    if (nd.feature < 0) continue;
    for (std::int64_t child : {nd.left, nd.right})
      if (child <= i || child >= size)
        return make_error("predict: tree node " + std::to_string(i) + " has child " + std::to_string(child) +
                          ", which is not a later node of its " + std::to_string(size) + "-node tree");
  }
  return {};
}

double walk_tree(const DecisionTree& tree, std::span<const double> row) {
  if (tree.nodes.empty()) return 0.0;
  std::size_t at = 0;
  while (tree.nodes[at].feature >= 0) {
    const auto& nd = tree.nodes[at];
    // NaN fails the test and goes right.
    at = static_cast<std::size_t>(row[static_cast<std::size_t>(nd.feature)] <= nd.threshold ? nd.left : nd.right);
  }
  return tree.nodes[at].value;
}

Result<std::vector<double>> predict(const FittedModel& model, const FeatureRows& x) {
  OV_TRY(validate_model(model));
  const std::int64_t deepest = deepest_feature(model);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (deepest >= 0 && static_cast<std::int64_t>(x[i].size()) <= deepest)
      return make_error("predict: row " + std::to_string(i) + " of x has " + std::to_string(x[i].size()) +
                        " values but the model tests feature " + std::to_string(deepest));
  std::vector<double> out;
  out.reserve(x.size());
  for (const auto& row : x) {
    double v = 0.0;
    if (const auto* lin = model.if_Linear()) {
      const std::size_t m = std::min(lin->coefficients.size(), row.size());
      for (std::size_t k = 0; k < m; ++k) v += lin->coefficients[k] * row[k];
      v += lin->intercept;
    } else if (const auto* tree = model.if_Tree()) {
      v = walk_tree(*tree, row);
    } else if (const auto* forest = model.if_Forest()) {
      for (const auto& t : forest->trees) v += walk_tree(t, row);
      v = forest->trees.empty() ? 0.0 : v / static_cast<double>(forest->trees.size());
    } else if (const auto* gb = model.if_GradientBoosting()) {
      for (const auto& t : gb->trees) v += walk_tree(t, row);
      v = v * gb->learning_rate + gb->init;
    } else if (const auto* ada = model.if_AdaBoost()) {
      v = adaboost_median(*ada, row);
    } else if (const auto* svr = model.if_Svr()) {
      v = svr_decision(*svr, row);
    }
    out.push_back(v);
  }
  return out;
}

Result<FittedModel> fit_estimator(std::string_view name, const FeatureRows& x, const std::vector<double>& y,
                                  const EstimatorParams& params) {
  const std::string key = normalize_estimator_name(name);
  enum class Kind { Ridge, Lasso, ElasticNet, Tree, Forest, Boosting, AdaBoost, Svr };
  Kind kind;
  if (key == "ridge") kind = Kind::Ridge;
  else if (key == "lasso") kind = Kind::Lasso;
  else if (key == "elasticnet") kind = Kind::ElasticNet;
  else if (key == "decisiontree" || key == "decisiontreeregressor") kind = Kind::Tree;
  else if (key == "randomforest" || key == "randomforestregressor") kind = Kind::Forest;
  else if (key == "gradientboosting" || key == "gradientboostingregressor") kind = Kind::Boosting;
  else if (key == "adaboost" || key == "adaboostregressor") kind = Kind::AdaBoost;
  else if (key == "svr") kind = Kind::Svr;
  else return make_error("Unknown estimator '" + key + "'");
  OV_TRY(check_training_shape(x, y));
  const double alpha = params.alpha.value_or(1.0);
  switch (kind) {
    case Kind::Ridge: return fit_ridge(x, y, alpha);
    case Kind::Lasso: return fit_elastic_net(x, y, alpha, 1.0, params);
    case Kind::ElasticNet: return fit_elastic_net(x, y, alpha, params.l1_ratio.value_or(0.5), params);
    case Kind::Tree: return fit_decision_tree(x, y, params);
    case Kind::Forest: {
      OV_ASSIGN_OR_RETURN(const std::uint64_t trees, ensemble_size(params, 100));
      return fit_random_forest(x, y, params, trees);
    }
    case Kind::Boosting: {
      OV_ASSIGN_OR_RETURN(const std::uint64_t stages, ensemble_size(params, 100));
      return fit_gradient_boosting(x, y, params, stages);
    }
    case Kind::AdaBoost: {
      OV_ASSIGN_OR_RETURN(const std::uint64_t stages, ensemble_size(params, 50));
      return fit_adaboost(x, y, params, stages);
    }
    case Kind::Svr: return fit_svr(x, y, params);
  }
  return empty_linear();
}

}  // namespace ov::compute
