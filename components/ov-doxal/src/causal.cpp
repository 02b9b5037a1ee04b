#include "ov/doxal/causal.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ov/types/distribution.hpp"

namespace ov::doxal {
namespace {

constexpr std::string_view kSingular = "observe: evidence covariance is singular (degenerate/duplicated evidence?)";

VariableEstimate estimate(double mean, double variance_reported, double variance_for_sd) {
  VariableEstimate e;
  e.mean = mean;
  e.variance = variance_reported;
  const double sd = std::sqrt(std::max(variance_for_sd, 0.0));
  e.interval = ov::types::credible_interval(ov::types::BeliefDistribution{ov::types::NormalDist{mean, sd}}, 0.95);
  e.level = 0.95;
  return e;
}

std::unordered_map<std::string, VariableEstimate> prior_estimates(const CausalModel& m, const JointDistribution& j) {
  std::unordered_map<std::string, VariableEstimate> out;
  for (std::size_t i = 0; i < m.order.size(); ++i)
    out.emplace(m.order[i], estimate(j.means[i], j.cov[i][i], j.cov[i][i]));
  return out;
}

// Gauss-Jordan inverse of a k x k matrix with partial pivoting; ties in
// the pivot search go to the later row.
ov::Result<std::vector<std::vector<double>>> invert(const std::vector<std::vector<double>>& s) {
  const std::size_t k = s.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(2 * k, 0.0));
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) a[r][c] = s[r][c];
    a[r][k + r] = 1.0;
  }
  for (std::size_t m = 0; m < k; ++m) {
    std::size_t piv = m;
    for (std::size_t r = m + 1; r < k; ++r)
      if (!(std::fabs(a[piv][m]) > std::fabs(a[r][m]))) piv = r;
    const double pv = a[piv][m];
    if (std::fabs(pv) < 1e-12) return ov::Error{std::string(kSingular)};
    std::swap(a[m], a[piv]);
    for (double& x : a[m]) x /= pv;
    for (std::size_t r = 0; r < k; ++r) {
      if (r == m) continue;
      const double f = a[r][m];
      if (f == 0.0) continue;  // NaN is not 0 and is eliminated like any entry
      for (std::size_t c = 0; c < 2 * k; ++c) a[r][c] -= f * a[m][c];
    }
  }
  std::vector<std::vector<double>> inv(k, std::vector<double>(k));
  for (std::size_t r = 0; r < k; ++r)
    for (std::size_t c = 0; c < k; ++c) inv[r][c] = a[r][k + c];
  return inv;
}

}  // namespace

ov::Status add_variable(CausalModel& model, std::string id, std::vector<std::pair<std::string, double>> parents,
                        double bias, double noise_var) {
  if (model.equations.count(id)) return ov::Error{fmt::format("variable '{}' already defined", id)};
  if (!(noise_var >= 0)) return ov::Error{fmt::format("variable '{}': noise_var must be >= 0", id)};
  for (const auto& [p, _] : parents)
    if (!model.equations.count(p))
      return ov::Error{fmt::format(
          "variable '{}': parent '{}' is not yet defined — variables must be added in topological order (parents "
          "before children)",
          id, p)};
  if (model.order.size() >= kMaxCausalVariables)
    return ov::Error{fmt::format("variable '{}': a causal model may declare at most {} variables", id,
                                 kMaxCausalVariables)};
  model.order.push_back(id);
  model.equations.emplace(std::move(id), StructuralEquation{std::move(parents), bias, noise_var});
  return {};
}

ov::Status require_variable(const CausalModel& model, std::string_view id) {
  if (!model.equations.count(std::string(id))) return ov::Error{fmt::format("unknown variable '{}'", id)};
  return {};
}

JointDistribution joint_distribution(const CausalModel& model) {
  JointDistribution j;
  const std::size_t n = model.order.size();
  j.means.assign(n, 0.0);
  j.cov.assign(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const StructuralEquation& eq = model.equations.at(model.order[i]);
    std::vector<std::pair<std::size_t, double>> ps;
    ps.reserve(eq.parents.size());
    for (const auto& [pid, w] : eq.parents) ps.emplace_back(j.index.at(pid), w);
    double mean = -0.0;
    for (const auto& [p, w] : ps) mean += w * j.means[p];
    j.means[i] = eq.bias + mean;
    for (std::size_t jx = 0; jx < i; ++jx) {
      double c = -0.0;
      for (const auto& [p, w] : ps) c += w * j.cov[p][jx];
      j.cov[i][jx] = c;
      j.cov[jx][i] = c;
    }
    double v = -0.0;
    for (const auto& [p, w] : ps) v += w * j.cov[i][p];
    j.cov[i][i] = v + eq.noise_var;
    j.index.emplace(model.order[i], i);
  }
  return j;
}

ov::Result<std::unordered_map<std::string, VariableEstimate>> observe(const CausalModel& model,
                                                                      const ValueMap& evidence) {
  for (const auto& [k, _] : evidence) OV_TRY(require_variable(model, k));
  const JointDistribution j = joint_distribution(model);
  if (evidence.empty()) return prior_estimates(model, j);

  std::vector<std::size_t> q;
  std::vector<double> x;
  for (const auto& [k, v] : evidence) {
    q.push_back(j.index.at(k));
    x.push_back(v);
  }
  const std::size_t k = q.size();
  std::vector<std::vector<double>> s(k, std::vector<double>(k));
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) s[a][b] = j.cov[q[a]][q[b]];
  auto inv = invert(s);
  if (!inv) return std::move(inv).error();
  const auto& K = *inv;

  std::vector<double> alpha(k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    double sum = 0;
    for (std::size_t b = 0; b < k; ++b) sum += K[a][b] * (x[b] - j.means[q[b]]);
    alpha[a] = sum;
  }
  std::unordered_map<std::string, VariableEstimate> out;
  std::vector<double> c(k), kc(k);
  for (std::size_t i = 0; i < model.order.size(); ++i) {
    for (std::size_t a = 0; a < k; ++a) c[a] = j.cov[i][q[a]];
    double mean = 0;
    for (std::size_t a = 0; a < k; ++a) mean += c[a] * alpha[a];
    mean += j.means[i];
    for (std::size_t a = 0; a < k; ++a) {
      double sum = 0;
      for (std::size_t b = 0; b < k; ++b) sum += K[a][b] * c[b];
      kc[a] = sum;
    }
    double quad = 0;
    for (std::size_t a = 0; a < k; ++a) quad += c[a] * kc[a];
    double var = j.cov[i][i] - quad;
    if (!(var > 0)) var = 0;  // also NaN
    out.emplace(model.order[i], estimate(mean, var, var));
  }
  return out;
}

ov::Result<std::unordered_map<std::string, VariableEstimate>> intervene(const CausalModel& model,
                                                                        const ValueMap& do_values) {
  for (const auto& [k, _] : do_values) OV_TRY(require_variable(model, k));
  CausalModel cut;
  cut.order = model.order;
  for (const auto& id : model.order) {
    auto it = do_values.find(id);
    if (it != do_values.end()) cut.equations.emplace(id, StructuralEquation{{}, it->second, 0.0});
    else cut.equations.emplace(id, model.equations.at(id));
  }
  return prior_estimates(cut, joint_distribution(cut));
}

ov::Result<ValueMap> counterfactual(const CausalModel& model, const ValueMap& actual, const ValueMap& do_values) {
  for (const auto& [k, _] : do_values) OV_TRY(require_variable(model, k));
  for (const auto& id : model.order)
    if (!actual.count(id))
      return ov::Error{fmt::format("counterfactual requires a fully-observed unit: missing actual value for '{}'", id)};
  ValueMap noise;
  for (const auto& id : model.order) {
    const StructuralEquation& eq = model.equations.at(id);
    double pred = -0.0;
    for (const auto& [p, w] : eq.parents) pred += w * actual.at(p);
    noise[id] = actual.at(id) - (eq.bias + pred);
  }
  ValueMap out;
  for (const auto& id : model.order) {
    auto it = do_values.find(id);
    if (it != do_values.end()) {
      out[id] = it->second;
      continue;
    }
    const StructuralEquation& eq = model.equations.at(id);
    double pred = -0.0;
    for (const auto& [p, w] : eq.parents) pred += w * out.at(p);
    out[id] = (eq.bias + pred) + noise.at(id);
  }
  return out;
}

}  // namespace ov::doxal
