// The operations over request-given series and small graphs: forecasts
// and root causes.
#include <cmath>

#include "ov/compute/mining/forecast.hpp"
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

// The request's edges by node position (first occurrence of an id); edges
// naming an id that is not in `nodes` are dropped.
std::vector<c::IndexedEdge> resolve_weighted_edges(
    const std::vector<std::string>& nodes, const std::vector<std::tuple<std::string, std::string, double>>& edges) {
  std::unordered_map<std::string_view, std::uint64_t> position;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) position.emplace(nodes[i], i);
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

}  // namespace ov::server::mining
