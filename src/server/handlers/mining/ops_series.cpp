// The operations over request-given series, small graphs and judged
// retrievals: forecasts, causal effects, root causes, risk scores and
// retrieval quality.
#include <cmath>

#include "ov/compute/mining/causal_impact.hpp"
#include "ov/compute/mining/forecast.hpp"
#include "ov/compute/mining/retrieval_quality.hpp"
#include "ov/compute/mining/risk_propagation.hpp"
#include "ov/compute/mining/root_cause.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/mining/ops.hpp"

namespace ov::server::mining {

namespace c = ov::compute;

// ---- forecasts

namespace {

const char* forecast_name(m::ForecastAlgorithm a) {
  switch (a) {
    case m::ForecastAlgorithm::Holtwinters: return "holtwinters";
    case m::ForecastAlgorithm::Stl: return "stl";
    default: return "arima";
  }
}

c::ForecastSpec forecast_spec(const m::MineForecastParams& p) {
  switch (p.algorithm) {
    case m::ForecastAlgorithm::Holtwinters: return c::HoltWintersSpec{p.period, p.alpha, p.beta, p.gamma};
    case m::ForecastAlgorithm::Stl: return c::StlSpec{p.period};
    default: return c::ArimaSpec{p.p, p.d, p.q};
  }
}

// With a series id the node stands for the series and method; without one
// it follows the observed values.
std::string forecast_node_id(std::string_view algo, const m::MineForecastParams& p) {
  DigestInput d;
  d.text(algo).sep();
  if (!p.series_id.empty()) d.text(p.series_id);
  else
    for (double v : p.values) d.f64(v);
  return mining_node_id("forecast", d);
}

}  // namespace

Outcome handle_mine_forecast(const MiningScope& s, const m::MineForecastParams& p) {
  if (p.values.empty()) return ov::Error("mining: forecast requires a non-empty `values` series");
  OV_TRY(check_cap("horizon", p.horizon, kMaxForecastHorizon));
  const char* algo = forecast_name(p.algorithm);
  auto f = c::forecast_series(p.values, forecast_spec(p), p.horizon, p.confidence);

  std::uint64_t written = 0;
  if (p.writeback) {
    const auto id = forecast_node_id(algo, p);
    Json::Object props;
    props["algo"] = Json::string(algo);
    props["horizon"] = Json::uint(p.horizon);
    props["lower"] = f64_array(f.lower);
    props["series_id"] = Json::string(p.series_id);
    props["type"] = Json::string("Forecast");
    props["upper"] = f64_array(f.upper);
    props["values"] = f64_array(f.forecast);
    if (write_result_node(s.graph, id, Json::object(std::move(props)))) {
      if (!p.series_id.empty()) link_result(s.graph, id, p.series_id, "FORECAST_OF");
      written = 1;
    }
    if (p.as_claim)
      record_mining_claim(s, id, "forecast", clamp01(p.confidence),
                          p.series_id.empty() ? std::string("series:values") : "series:" + p.series_id);
  }

  Json::Object out;
  out["algorithm"] = Json::string(algo);
  out["forecast"] = f64_array(f.forecast);
  out["horizon"] = Json::uint(p.horizon);
  out["lower"] = f64_array(f.lower);
  out["n_obs"] = Json::uint(p.values.size());
  out["upper"] = f64_array(f.upper);
  if (p.algorithm == m::ForecastAlgorithm::Stl) {
    out["residual"] = f64_array(f.residual);
    out["seasonal"] = f64_array(f.seasonal);
    out["trend"] = f64_array(f.trend);
  }
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- root causes

namespace {

// The request's edges by node position (an id listed twice takes its later
// position); edges naming an id that is not in `nodes` are dropped.
std::vector<c::IndexedEdge> resolve_weighted_edges(
    const std::vector<std::string>& nodes, const std::vector<std::tuple<std::string, std::string, double>>& edges) {
  std::unordered_map<std::string_view, std::uint64_t> position;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) position[nodes[i]] = i;
  std::vector<c::IndexedEdge> out;
  for (const auto& [src, dst, w] : edges) {
    auto a = position.find(src);
    auto b = position.find(dst);
    if (a == position.end() || b == position.end()) continue;
    out.push_back({a->second, b->second, w});
  }
  return out;
}

std::string root_cause_node_id(const std::string& symptom, const std::string& cause) {
  return mining_node_id("root_cause", DigestInput().text(symptom).sep().text(cause));
}

}  // namespace

Outcome handle_mine_root_cause(const MiningScope& s, const m::MineRootCauseParams& p) {
  auto at = std::find(p.nodes.begin(), p.nodes.end(), p.symptom);
  if (at == p.nodes.end()) return ov::Error("mining: root_cause requires `symptom` to be present in `nodes`");
  const std::uint64_t symptom = static_cast<std::uint64_t>(at - p.nodes.begin());
  auto ranked = c::rank_root_causes(p.nodes.size(), resolve_weighted_edges(p.nodes, p.edges), p.scores, symptom,
                                    p.max_hops, p.decay);
  const auto& causes = ranked.causes;

  std::uint64_t written = 0;
  if (p.writeback && !causes.empty()) {
    const auto& best = causes.front();
    const auto& cause = p.nodes[best.node];
    const auto id = root_cause_node_id(p.symptom, cause);
    Json::Object props;
    props["cause"] = Json::string(cause);
    props["hops"] = Json::uint(best.hops);
    props["score"] = Json::number(best.score);
    props["symptom"] = Json::string(p.symptom);
    props["type"] = Json::string("RootCause");
    if (write_result_node(s.graph, id, Json::object(std::move(props)))) {
      link_result(s.graph, id, p.symptom, "ROOT_CAUSE_OF");
      link_result(s.graph, id, cause, "ROOT_CAUSE_CANDIDATE");
      written = 1;
    }
    if (p.as_claim) record_mining_claim(s, id, "root_cause", clamp01(best.score / (best.score + 1.0)),
                                        "symptom:" + p.symptom);
  }

  Json::Array candidates;
  for (const auto& rc : causes) {
    Json::Object o;
    o["hops"] = Json::uint(rc.hops);
    o["node"] = Json::string(p.nodes[rc.node]);
    o["score"] = Json::number(rc.score);
    candidates.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["best"] = causes.empty() ? Json::null() : Json::string(p.nodes[causes.front().node]);
  out["candidates"] = Json::array(std::move(candidates));
  out["symptom"] = Json::string(p.symptom);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- causal effects

Outcome handle_mine_causal_impact(const MiningScope& s, const m::MineCausalImpactParams& p) {
  if (p.series.empty()) return ov::Error("mining: causal_impact requires a non-empty `series`");
  const bool did = !p.control.empty();
  const char* method = did ? "did" : "its";
  const auto est = did ? c::estimate_causal_impact_did(p.series, p.control, p.intervention_index)
                       : c::estimate_causal_impact_its(p.series, p.intervention_index);
  Json::Object figures;
  figures["confidence"] = Json::number(est.confidence);
  figures["effect_size"] = Json::number(est.effect_size);
  figures["post_mean"] = Json::number(est.post_mean);
  figures["pre_mean"] = Json::number(est.pre_mean);
  figures["relative_effect"] = Json::number(est.relative_effect);
  figures["std_error"] = Json::number(est.std_error);

  std::uint64_t written = 0;
  if (p.writeback) {
    DigestInput d;
    d.text(method).sep().text(p.series_id).sep();
    for (double v : p.series) d.f64(v);
    d.sep();
    for (double v : p.control) d.f64(v);
    const auto id = mining_node_id("causal_effect", d);
    Json::Object props = figures;
    props["method"] = Json::string(method);
    props["series_id"] = Json::string(p.series_id);
    props["type"] = Json::string("CausalEffect");
    if (write_result_node(s.graph, id, Json::object(std::move(props)))) {
      if (!p.series_id.empty()) link_result(s.graph, id, p.series_id, "CAUSAL_EFFECT_OF");
      written = 1;
    }
    if (p.as_claim)
      record_mining_claim(s, id, "causal_impact", clamp01(est.confidence),
                          p.series_id.empty() ? std::string("series:values") : "series:" + p.series_id);
  }
  Json::Object out = std::move(figures);
  out["method"] = Json::string(method);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- risk scores

Outcome handle_mine_risk_propagation(const MiningScope& s, const m::MineRiskPropagationParams& p) {
  if (p.nodes.empty()) return ov::Error("mining: risk_propagation requires non-empty `nodes`");
  OV_TRY(check_cap("max_iterations", p.max_iterations, kMaxMiningIterations));
  c::RiskPropagationSettings settings;
  settings.damping = p.damping > 0 ? p.damping : 0.85;
  settings.tolerance = p.tolerance > 0 ? p.tolerance : 1e-7;
  settings.max_iterations = std::max<std::uint64_t>(p.max_iterations, 1);
  auto result = c::propagate_risk(p.nodes.size(), resolve_weighted_edges(p.nodes, p.edges), p.seed, settings);
  auto node_id = [](const std::string& n) {
    return mining_node_id("risk_score", DigestInput().text("risk_score").sep().text(n));
  };
  const std::size_t n = std::min(p.nodes.size(), result.scores.size());

  std::uint64_t written = 0;
  if (p.writeback) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(result.scores[i] > 0)) continue;
      const auto id = node_id(p.nodes[i]);
      Json::Object props;
      props["of"] = Json::string(p.nodes[i]);
      props["score"] = Json::number(result.scores[i]);
      props["type"] = Json::string("RiskScore");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, p.nodes[i], "RISK_SCORE_OF");
      ++written;
    }
    if (p.as_claim)
      for (std::size_t i = 0; i < n; ++i)
        if (result.scores[i] > 0)
          record_mining_claim(s, node_id(p.nodes[i]), "risk_propagation", std::min(result.scores[i], 1.0),
                              "risk:propagated");
  }
  Json::Array scores;
  for (std::size_t i = 0; i < n; ++i) {
    Json::Object o;
    o["node"] = Json::string(p.nodes[i]);
    o["score"] = Json::number(result.scores[i]);
    scores.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["converged"] = Json::boolean(result.converged);
  out["iterations"] = Json::uint(result.iterations);
  out["scores"] = Json::array(std::move(scores));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- retrieval quality

Outcome handle_mine_retrieval_quality(const MiningScope& s, const m::MineRetrievalQualityParams& p) {
  if (p.traces.empty()) return ov::Error("mining: retrieval_quality requires non-empty `traces`");
  std::vector<c::RetrievalTrace> traces;
  traces.reserve(p.traces.size());
  for (const auto& t : p.traces) traces.push_back({t.retrieved, t.relevant});
  const auto q = c::evaluate_retrieval_quality(traces, p.k);
  Json::Object figures;
  figures["f1"] = Json::number(q.f1);
  figures["k"] = Json::uint(q.k);
  figures["mrr"] = Json::number(q.mrr);
  figures["n_queries"] = Json::uint(q.n_queries);
  figures["precision_at_k"] = Json::number(q.precision_at_k);
  figures["recall_at_k"] = Json::number(q.recall_at_k);

  std::uint64_t written = 0;
  if (p.writeback) {
    const auto id = mining_node_id(
        "retrieval_quality",
        DigestInput().text(p.query_id).sep().u64(q.n_queries).u64(q.k).f64(q.precision_at_k).f64(q.recall_at_k));
    Json::Object props = figures;
    props["query_id"] = Json::string(p.query_id);
    props["type"] = Json::string("RetrievalQuality");
    if (write_result_node(s.graph, id, Json::object(std::move(props)))) {
      if (!p.query_id.empty()) link_result(s.graph, id, p.query_id, "RETRIEVAL_QUALITY_OF");
      written = 1;
    }
    if (p.as_claim)
      record_mining_claim(s, id, "retrieval_quality", clamp01(q.f1),
                          p.query_id.empty() ? std::string("retrieval:traces") : "retrieval:" + p.query_id);
  }
  Json::Object out = std::move(figures);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

}  // namespace ov::server::mining
