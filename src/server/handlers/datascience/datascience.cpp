#include "server/handlers/datascience/datascience.hpp"

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/compute/datascience/estimators.hpp"
#include "ov/compute/datascience/primitives.hpp"
#include "ov/compute/datascience/training.hpp"

namespace ov::server::datascience {

namespace {

namespace c = ov::compute;
using ov::codec::Json;
using ov::method::Method;
using transport::Response;

// Iterations and clusters beyond these would hold a worker for as long as
// the client likes.
constexpr std::uint64_t kMaxClusters = 10'000;
constexpr std::uint64_t kMaxIterations = 1'000'000;

Json numbers(const std::vector<double>& v) {
  Json::Array a;
  a.reserve(v.size());
  for (double x : v) a.push_back(Json::number(x));
  return Json::array(std::move(a));
}

Json matrix(const std::vector<std::vector<double>>& rows) {
  Json::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(numbers(r));
  return Json::array(std::move(a));
}

Json counts(const std::vector<std::uint64_t>& v) {
  Json::Array a;
  a.reserve(v.size());
  for (auto x : v) a.push_back(Json::uint(x));
  return Json::array(std::move(a));
}

template <class T>
Response answer(std::uint64_t id, const ov::Result<T>& r, Json (*shape)(const T&)) {
  if (!r.ok()) return Response::fail(id, r.message());
  return Response::ok(id, shape(r.value()));
}

Response too_large(std::uint64_t id, const char* op, const char* field, std::uint64_t v, std::uint64_t cap) {
  return Response::fail(id, std::string(op) + ": " + field + " " + std::to_string(v) + " exceeds the limit of " +
                                std::to_string(cap));
}

}  // namespace

namespace {
std::optional<Response> reply_of(std::uint64_t id, const Method& m) {
  switch (m.index()) {
    case Method::kDsLinearRegression: {
      const auto* p = m.if_DsLinearRegression();
      return answer<c::RegressionResult>(id, c::linear_regression(p->x, p->y), [](const c::RegressionResult& r) {
        Json::Object o;
        o["coefficients"] = numbers(r.coefficients);
        o["intercept"] = Json::number(r.intercept);
        o["r_squared"] = Json::number(r.r_squared);
        o["residuals"] = numbers(r.residuals);
        return Json::object(std::move(o));
      });
    }
    case Method::kDsKMeans: {
      const auto* p = m.if_DsKMeans();
      if (p->k > kMaxClusters) return too_large(id, "DsKMeans", "k", p->k, kMaxClusters);
      if (p->max_iter > kMaxIterations) return too_large(id, "DsKMeans", "max_iter", p->max_iter, kMaxIterations);
      return answer<c::KMeansResult>(id, c::kmeans(p->data, p->k, p->max_iter), [](const c::KMeansResult& r) {
        Json::Object o;
        o["centroids"] = matrix(r.centroids);
        o["inertia"] = Json::number(r.inertia);
        o["labels"] = counts(r.labels);
        o["n_iterations"] = Json::uint(r.n_iterations);
        return Json::object(std::move(o));
      });
    }
    case Method::kDsPca: {
      const auto* p = m.if_DsPca();
      return answer<c::PcaResult>(id, c::pca(p->data, p->n_components), [](const c::PcaResult& r) {
        Json::Object o;
        o["components"] = matrix(r.components);
        o["explained_variance"] = numbers(r.explained_variance);
        o["explained_variance_ratio"] = numbers(r.explained_variance_ratio);
        o["transformed"] = matrix(r.transformed);
        return Json::object(std::move(o));
      });
    }
    case Method::kDsComputeStats:
      return answer<c::StatsResult>(id, c::compute_stats(m.if_DsComputeStats()->data), [](const c::StatsResult& r) {
        Json::Object o;
        o["correlation_matrix"] = matrix(r.correlation_matrix);
        o["maxs"] = numbers(r.maxs);
        o["means"] = numbers(r.means);
        o["mins"] = numbers(r.mins);
        o["n_features"] = Json::uint(r.n_features);
        o["n_samples"] = Json::uint(r.n_samples);
        o["stds"] = numbers(r.stds);
        return Json::object(std::move(o));
      });
    case Method::kDsTrainTestSplit: {
      const auto* p = m.if_DsTrainTestSplit();
      return answer<c::SplitResult>(id, c::train_test_split(p->data, p->labels, p->test_ratio, p->shuffle, p->seed),
                                    [](const c::SplitResult& r) {
                                      Json::Object o;
                                      o["x_test"] = matrix(r.x_test);
                                      o["x_train"] = matrix(r.x_train);
                                      o["y_test"] = numbers(r.y_test);
                                      o["y_train"] = numbers(r.y_train);
                                      return Json::object(std::move(o));
                                    });
    }
    case Method::kDsFitEstimator: {
      const auto* p = m.if_DsFitEstimator();
      if (p->params.max_iter && *p->params.max_iter > kMaxIterations)
        return too_large(id, "DsFitEstimator", "params.max_iter", *p->params.max_iter, kMaxIterations);
      auto model = c::fit_estimator(p->estimator, p->x, p->y, p->params);
      if (!model.ok()) return Response::fail(id, model.message());
      return Response::ok(id, ov::codec::json_of(model.value()));
    }
    case Method::kDsPredictEstimator: {
      const auto* p = m.if_DsPredictEstimator();
      auto out = c::predict(p->model, p->x);
      if (!out.ok()) return Response::fail(id, out.message());
      return Response::ok(id, numbers(out.value()));
    }
    case Method::kDsSoftmax: {
      const auto* p = m.if_DsSoftmax();
      return Response::ok(id, numbers(c::softmax(p->logits, p->temperature)));
    }
    case Method::kDsLogSoftmax:
      return Response::ok(id, numbers(c::log_softmax(m.if_DsLogSoftmax()->logits)));
    case Method::kDsCrossEntropy: {
      const auto* p = m.if_DsCrossEntropy();
      auto r = c::cross_entropy(p->logits, p->labels);
      Json::Object o;
      o["grad"] = matrix(r.grad);
      o["loss"] = Json::number(r.loss);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kDsDpoLoss: {
      const auto* p = m.if_DsDpoLoss();
      auto r = c::dpo_loss(p->policy_chosen, p->policy_rejected, p->ref_chosen, p->ref_rejected, p->beta);
      Json::Object o;
      o["grad_chosen"] = numbers(r.grad_chosen);
      o["grad_rejected"] = numbers(r.grad_rejected);
      o["loss"] = Json::number(r.loss);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kDsGrpoSurrogate: {
      const auto* p = m.if_DsGrpoSurrogate();
      auto r = c::grpo_surrogate(p->logprob, p->old_logprob, p->advantage, p->clip_eps);
      Json::Object o;
      o["grad"] = numbers(r.grad);
      o["loss"] = Json::number(r.loss);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kDsKlDivergence: {
      const auto* p = m.if_DsKlDivergence();
      // A float of its own, not a JSON number: NaN and infinities pass.
      return Response::ok(id, c::kl_divergence(p->logprob, p->ref_logprob));
    }
    case Method::kDsAdamStep: {
      const auto* p = m.if_DsAdamStep();
      auto r = c::adam_step(p->params, p->grads, p->m, p->v, p->lr, p->beta1, p->beta2, p->eps, p->t);
      Json::Object o;
      o["m"] = numbers(r.m);
      o["params"] = numbers(r.params);
      o["v"] = numbers(r.v);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kDsSgdStep: {
      const auto* p = m.if_DsSgdStep();
      return Response::ok(id, numbers(c::sgd_step(p->params, p->grads, p->lr)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Response> handle_datascience(std::uint64_t id, const Method& m) {
  // A kernel that throws (memory for an input it was asked to size) fails
  // its request only.
  try {
    return reply_of(id, m);
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::datascience
