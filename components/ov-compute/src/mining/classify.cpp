#include "ov/compute/mining/classify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

using ov::method::FittedClassifierGaussianNb;
using ov::method::FittedClassifierKnn;
using ov::method::FittedClassifierLinearOvr;
using ov::method::FittedClassifierMultinomialNb;

constexpr double kLn2Pi = 1.8378770664093456;
constexpr double kInf = std::numeric_limits<double>::infinity();

double dot(std::span<const double> row, std::span<const double> w) {
  const std::size_t m = std::min(row.size(), w.size());
  double s = 0.0;
  for (std::size_t j = 0; j < m; ++j) s += row[j] * w[j];
  return s;
}

// Members of each class (rows whose label equals it), classes ascending.
std::vector<std::vector<std::size_t>> members_by_class(const std::vector<std::int64_t>& y,
                                                       const std::vector<std::int64_t>& classes) {
  std::vector<std::vector<std::size_t>> out(classes.size());
  for (std::size_t i = 0; i < y.size(); ++i)
    out[std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin()].push_back(i);
  return out;
}

FittedClassifierGaussianNb fit_gaussian_nb(const FeatureRows& x, const std::vector<std::int64_t>& y,
                                           const std::vector<std::int64_t>& classes, std::size_t d) {
  FittedClassifierGaussianNb m;
  m.classes = classes;
  const double n = static_cast<double>(x.size());
  for (const auto& members : members_by_class(y, classes)) {
    const double count = static_cast<double>(members.size());
    m.priors.push_back(count / n);
    std::vector<double> mean(d, 0.0), var(d, 0.0);
    for (std::size_t i : members)
      for (std::size_t j = 0; j < d; ++j) mean[j] += x[i][j];
    for (double& v : mean) v /= count;
    for (std::size_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (std::size_t i : members) s += (x[i][j] - mean[j]) * (x[i][j] - mean[j]);
      var[j] = std::max(s / count, 1e-9);
    }
    m.means.push_back(std::move(mean));
    m.vars.push_back(std::move(var));
  }
  return m;
}

FittedClassifierMultinomialNb fit_multinomial_nb(const FeatureRows& x, const std::vector<std::int64_t>& y,
                                                 const std::vector<std::int64_t>& classes, std::size_t d,
                                                 double alpha) {
  FittedClassifierMultinomialNb m;
  m.classes = classes;
  const double a = alpha > 0.0 ? alpha : 1.0;
  const double n = static_cast<double>(x.size());
  for (const auto& members : members_by_class(y, classes)) {
    m.class_log_prior.push_back(std::log(std::max(static_cast<double>(members.size()) / n, 1e-300)));
    std::vector<double> count(d, 0.0);
    for (std::size_t i : members)
      for (std::size_t j = 0; j < d; ++j) count[j] += std::fmax(x[i][j], 0.0);  // NaN counts 0
    double total = 0.0;
    for (double c : count) total += c;
    total += static_cast<double>(d) * a;
    std::vector<double> logp(d);
    for (std::size_t j = 0; j < d; ++j) logp[j] = std::log((count[j] + a) / total);
    m.feature_log_prob.push_back(std::move(logp));
  }
  return m;
}

FittedClassifierLinearOvr fit_linear_ovr(const FeatureRows& x, const std::vector<std::int64_t>& y,
                                         const std::vector<std::int64_t>& classes, std::size_t d, bool logistic,
                                         double lr, std::uint64_t epochs, double l2, double c) {
  FittedClassifierLinearOvr m;
  m.kind = logistic ? "logistic" : "svc";
  m.classes = classes;
  const double eta = lr > 0.0 ? lr : 0.1;
  const std::uint64_t passes = std::max<std::uint64_t>(epochs, 1);
  const double n = static_cast<double>(x.size());
  const double box = std::fmax(c, 1e-6);
  std::vector<double> g(d);
  for (std::int64_t cls : classes) {
    std::vector<double> w(d, 0.0);
    double b = 0.0;
    for (std::uint64_t e = 0; e < passes; ++e) {
      double gb = 0.0;
      if (logistic) {
        std::fill(g.begin(), g.end(), 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) {
          const double err = 1.0 / (1.0 + std::exp(-(dot(x[i], w) + b))) - (y[i] == cls ? 1.0 : 0.0);
          for (std::size_t j = 0; j < d; ++j) g[j] += x[i][j] * err;
          gb += err;
        }
        for (std::size_t j = 0; j < d; ++j) w[j] = w[j] - (l2 * w[j] + g[j] / n) * eta;
        b = b - (gb / n) * eta;
      } else {
        for (std::size_t j = 0; j < d; ++j) g[j] = w[j] * 1.0 / (box * n);
        for (std::size_t i = 0; i < x.size(); ++i) {
          const double s = y[i] == cls ? 1.0 : -1.0;
          if ((dot(x[i], w) + b) * s < 1.0) {
            for (std::size_t j = 0; j < d; ++j) g[j] -= x[i][j] * s / n;
            gb -= s / n;
          }
        }
        for (std::size_t j = 0; j < d; ++j) w[j] = w[j] - g[j] * eta;
        b = b - gb * eta;
      }
    }
    m.weights.push_back(std::move(w));
    m.biases.push_back(b);
  }
  return m;
}

// ---- model checks for client-supplied models ------------------------------

Status per_class(const char* field, std::size_t have, std::size_t classes) {
  if (have >= classes) return {};
  return make_error(std::string("classify: model has ") + std::to_string(classes) + " classes but " +
                    std::to_string(have) + " entries in " + field);
}

Status vectors_cover(const char* field, const std::vector<std::vector<double>>& vectors, std::size_t classes,
                     std::size_t width) {
  for (std::size_t c = 0; c < classes; ++c)
    if (vectors[c].size() < width)
      return make_error(std::string("classify: ") + field + " of class " + std::to_string(c) + " has " +
                        std::to_string(vectors[c].size()) + " values for rows of " + std::to_string(width));
  return {};
}

Status validate_classifier(const FittedClassifier& model, std::size_t width) {
  if (const auto* g = model.if_GaussianNb()) {
    const std::size_t k = g->classes.size();
    if (k == 0) return make_error("classify: model has no classes");
    OV_TRY(per_class("priors", g->priors.size(), k));
    OV_TRY(per_class("means", g->means.size(), k));
    OV_TRY(per_class("vars", g->vars.size(), k));
    OV_TRY(vectors_cover("means", g->means, k, width));
    return vectors_cover("vars", g->vars, k, width);
  }
  if (const auto* m = model.if_MultinomialNb()) {
    const std::size_t k = m->classes.size();
    if (k == 0) return make_error("classify: model has no classes");
    OV_TRY(per_class("class_log_prior", m->class_log_prior.size(), k));
    OV_TRY(per_class("feature_log_prob", m->feature_log_prob.size(), k));
    return vectors_cover("feature_log_prob", m->feature_log_prob, k, width);
  }
  if (const auto* n = model.if_Knn()) {
    if (n->classes.empty()) return make_error("classify: model has no classes");
    if (n->y.size() < n->x.size())
      return make_error("classify: model has " + std::to_string(n->x.size()) + " training rows but " +
                        std::to_string(n->y.size()) + " labels");
    return {};
  }
  const auto& l = *model.if_LinearOvr();
  const std::size_t k = l.classes.size();
  if (k == 0) return make_error("classify: model has no classes");
  OV_TRY(per_class("weights", l.weights.size(), k));
  return per_class("biases", l.biases.size(), k);
}

ClassifyResult knn_predict(const FittedClassifierKnn& m, const FeatureRows& rows) {
  ClassifyResult out;
  out.classes = m.classes;
  const std::size_t train = m.x.size();
  const std::size_t k_eff =
      m.k == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(m.k, std::max<std::size_t>(train, 1)));
  std::unordered_map<std::int64_t, std::size_t> position;  // a repeated class maps to its last position
  for (std::size_t p = 0; p < m.classes.size(); ++p) position[m.classes[p]] = p;
  std::vector<std::uint64_t> order(train);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < train; ++i) order[i] = i;
    sort_neighbours_by_distance(order, row, m.x);
    std::vector<double> votes(m.classes.size(), 0.0);
    double total = 0.0;
    for (std::size_t r = 0; r < std::min(k_eff, train); ++r) {
      auto it = position.find(m.y[order[r]]);
      if (it == position.end()) continue;  // no vote, but the place is used
      votes[it->second] += 1.0;
      total += 1.0;
    }
    std::size_t best = 0;
    for (std::size_t p = 1; p < votes.size(); ++p)
      if (votes[p] > votes[best]) best = p;
    for (double& v : votes) v /= std::max(total, 1.0);
    out.predictions.push_back(m.classes[best]);
    out.probabilities.push_back(std::move(votes));
  }
  return out;
}

}  // namespace

std::vector<double> softmax_probabilities(const std::vector<double>& scores) {
  if (scores.empty()) return {};
  double m = -kInf;
  for (double s : scores)
    if (s > m) m = s;
  std::vector<double> e(scores.size());
  double sum = 0.0;
  for (std::size_t j = 0; j < scores.size(); ++j) sum += e[j] = std::exp(scores[j] - m);
  for (double& v : e) v /= std::max(sum, 1e-300);
  return e;
}

ClassifyResult finish_predictions(const std::vector<std::int64_t>& classes, const std::vector<std::vector<double>>& scores,
                                  bool log_scores) {
  ClassifyResult out;
  out.classes = classes;
  for (const auto& row : scores) {
    std::size_t best = 0;
    double top = -kInf;
    for (std::size_t j = 0; j < row.size(); ++j)
      if (row[j] > top) {
        top = row[j];
        best = j;
      }
    out.predictions.push_back(classes[best]);
    if (log_scores) {
      out.probabilities.push_back(softmax_probabilities(row));
      continue;
    }
    double sum = 0.0;
    for (double s : row) sum += s;
    if (sum > 0.0) {
      std::vector<double> p(row.size());
      for (std::size_t j = 0; j < row.size(); ++j) p[j] = row[j] / sum;
      out.probabilities.push_back(std::move(p));
    } else {
      out.probabilities.push_back(softmax_probabilities(row));
    }
  }
  return out;
}

Result<FittedClassifier> fit_classifier(const FeatureRows& x, const std::vector<std::int64_t>& y,
                                        const ClassifierSpec& spec) {
  if (x.empty() || y.empty()) return make_error("classify: empty training set");
  if (x.size() != y.size())
    return make_error("classify: x has " + std::to_string(x.size()) + " rows but y has " + std::to_string(y.size()) +
                      " labels");
  if (x.front().empty()) return make_error("classify: feature rows must be non-empty");
  const std::size_t d = x.front().size();
  for (const auto& r : x)
    if (r.size() != d) return make_error("classify: all feature rows must have the same dimensionality");
  std::vector<std::int64_t> classes = y;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  if (std::holds_alternative<GaussianNbSpec>(spec))
    return FittedClassifier::make_GaussianNb(fit_gaussian_nb(x, y, classes, d));
  if (const auto* s = std::get_if<MultinomialNbSpec>(&spec))
    return FittedClassifier::make_MultinomialNb(fit_multinomial_nb(x, y, classes, d, s->alpha));
  if (const auto* s = std::get_if<KnnSpec>(&spec))
    return FittedClassifier::make_Knn(FittedClassifierKnn{std::max<std::uint64_t>(s->k, 1), classes, x, y});
  if (const auto* s = std::get_if<LogisticSpec>(&spec))
    return FittedClassifier::make_LinearOvr(fit_linear_ovr(x, y, classes, d, true, s->lr, s->epochs, s->l2, 0.0));
  const auto& s = std::get<LinearSvcSpec>(spec);
  return FittedClassifier::make_LinearOvr(fit_linear_ovr(x, y, classes, d, false, s.lr, s.epochs, 0.0, s.c));
}

Result<ClassifyResult> classify_vectors(const FittedClassifier& model, const FeatureRows& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  OV_TRY(validate_classifier(model, width));
  if (const auto* k = model.if_Knn()) {
    if (rows.empty()) return ClassifyResult{{}, {}, k->classes};
    return knn_predict(*k, rows);
  }
  std::vector<std::vector<double>> scores;
  scores.reserve(rows.size());
  bool log_scores = true;
  std::vector<std::int64_t> classes;
  if (const auto* g = model.if_GaussianNb()) {
    classes = g->classes;
    for (const auto& row : rows) {
      std::vector<double> s(classes.size());
      for (std::size_t c = 0; c < classes.size(); ++c) {
        double v = std::log(std::max(g->priors[c], 1e-300));
        for (std::size_t j = 0; j < row.size(); ++j) {
          const double var = std::max(g->vars[c][j], 1e-12);
          const double diff = row[j] - g->means[c][j];
          v += -0.5 * (diff * diff / var + std::log(var) + kLn2Pi);
        }
        s[c] = v;
      }
      scores.push_back(std::move(s));
    }
  } else if (const auto* m = model.if_MultinomialNb()) {
    classes = m->classes;
    for (const auto& row : rows) {
      std::vector<double> s(classes.size());
      for (std::size_t c = 0; c < classes.size(); ++c) {
        double v = m->class_log_prior[c];
        for (std::size_t j = 0; j < row.size(); ++j) v += row[j] * m->feature_log_prob[c][j];
        s[c] = v;
      }
      scores.push_back(std::move(s));
    }
  } else {
    const auto& l = *model.if_LinearOvr();
    classes = l.classes;
    const bool logistic = l.kind == "logistic";
    log_scores = l.kind == "svc";
    for (const auto& row : rows) {
      std::vector<double> s(classes.size());
      for (std::size_t c = 0; c < classes.size(); ++c) {
        const double margin = dot(row, l.weights[c]) + l.biases[c];
        s[c] = logistic ? 1.0 / (1.0 + std::exp(-margin)) : margin;
      }
      scores.push_back(std::move(s));
    }
  }
  return finish_predictions(classes, scores, log_scores);
}

}  // namespace ov::compute
