#include "server/handlers/graphlearn/graphlearn.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ov/codec/engine.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/compute/link_predict.hpp"
#include "ov/core/graph.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"

namespace ov::server::graphlearn {

namespace m = ov::method;
namespace c = ov::compute;
using ov::codec::Json;
using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

namespace {

std::vector<std::string> neighbor_ids(const ov::core::DoxalGraph& g, const std::string& id, const std::string& dir) {
  auto take = [](ov::Result<std::vector<std::string>> r) { return r.ok() ? std::move(r).value() : std::vector<std::string>{}; };
  if (dir == "in") return take(g.incoming_neighbors(id));
  if (dir == "out") return take(g.outgoing_neighbors(id));
  auto all = take(g.outgoing_neighbors(id));
  auto in = take(g.incoming_neighbors(id));
  all.insert(all.end(), in.begin(), in.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// An edge a→b whose properties are a map naming `relation` under
// "relation", "type" or "rel".
bool edge_has_relation(const ov::core::DoxalGraph& g, const std::string& a, const std::string& b,
                       const std::string& relation) {
  for (const auto& props : g.get_edge_properties(a, b)) {
    ov::codec::Reader r(props);
    auto j = ov::codec::read_json(r);
    if (!j.ok() || j.value().type() != Json::Type::Object) continue;
    const auto& o = j.value().as_object();
    for (const char* key : {"relation", "type", "rel"}) {
      auto it = o.find(key);
      if (it != o.end() && it->second.type() == Json::Type::String && it->second.as_string() == relation) return true;
    }
  }
  return false;
}

}  // namespace

ProjectedSubgraph project_subgraph(const MiningScope& scope, const m::GraphSource& source) {
  const auto& g = scope.graph;
  std::vector<std::string> selected;
  for (auto& [id, props] : mining::labelled_nodes(scope, source.node_label, source.limit)) selected.push_back(id);
  const std::unordered_set<std::string> chosen(selected.begin(), selected.end());

  std::vector<std::vector<std::string>> accepted(selected.size());
  std::set<std::pair<std::string, std::string>> observed_ids;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const auto& u = selected[k];
    for (auto& v : neighbor_ids(g, u, source.direction)) {
      if (v == u || !chosen.count(v)) continue;
      if (source.relation) {
        const auto& r = *source.relation;
        bool ok = false;
        if (source.direction == "out") ok = edge_has_relation(g, u, v, r);
        else if (source.direction == "in") ok = edge_has_relation(g, v, u, r);
        else ok = edge_has_relation(g, u, v, r) || edge_has_relation(g, v, u, r);
        if (!ok) continue;
      }
      observed_ids.emplace(std::min(u, v), std::max(u, v));
      accepted[k].push_back(std::move(v));
    }
  }

  ProjectedSubgraph out;
  auto& w = out.graph;
  w.ids = selected;
  std::sort(w.ids.begin(), w.ids.end());
  w.ids.erase(std::unique(w.ids.begin(), w.ids.end()), w.ids.end());
  for (std::uint64_t i = 0; i < w.ids.size(); ++i) w.position_of.emplace(w.ids[i], i);
  std::vector<c::RowAccumulator> outs(w.ids.size()), ins(w.ids.size());
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const auto ui = w.position_of.at(selected[k]);
    for (const auto& v : accepted[k]) {
      const auto vi = w.position_of.at(v);
      outs[ui][vi] += 1.0;
      ins[vi][ui] += 1.0;
    }
  }
  for (auto& a : outs) w.out_rows.push_back(c::into_sorted_row(std::move(a)));
  for (auto& a : ins) w.in_rows.push_back(c::into_sorted_row(std::move(a)));
  for (const auto& [a, b] : observed_ids) out.observed.emplace(w.position_of.at(a), w.position_of.at(b));
  return out;
}

namespace {

c::KanBasis flip(m::KanBasis b) { return b == m::KanBasis::Jacobi ? c::KanBasis::Jacobi : c::KanBasis::Chebyshev; }
m::KanBasis flip(c::KanBasis b) { return b == c::KanBasis::Jacobi ? m::KanBasis::Jacobi : m::KanBasis::Chebyshev; }

// The wire records and the compute ones have the same fields; only the
// basis enumerations differ.
template <class Out, class In>
Out convert_model(const In& k) {
  Out w;
  w.basis = flip(k.basis);
  w.degree = k.degree;
  w.feature_names = k.feature_names;
  for (const auto& l : k.layers) {
    auto& wl = w.layers.emplace_back();
    wl.in_dim = l.in_dim;
    wl.out_dim = l.out_dim;
    wl.bias = l.bias;
    for (const auto& row : l.fns) {
      auto& wr = wl.fns.emplace_back();
      for (const auto& f : row) {
        auto& wf = wr.emplace_back();
        wf.basis = flip(f.basis);
        wf.degree = f.degree;
        wf.coeffs = f.coeffs;
        wf.alpha = f.alpha;
        wf.beta = f.beta;
      }
    }
  }
  w.feat_mean = k.feat_mean;
  w.feat_std = k.feat_std;
  w.alpha = k.alpha;
  w.train_auc = k.train_auc;
  return w;
}

const char* basis_name(m::KanBasis b) { return b == m::KanBasis::Jacobi ? "jacobi" : "chebyshev"; }

std::string feature_name(const std::vector<std::string>& names, std::size_t i) {
  return i < names.size() ? names[i] : fmt::format("f{}", i);
}

Json number_or_null(double v) { return Json::number(v); }

// Canonical text of a model: compact JSON, members in declaration order.
class DigestText {
 public:
  void f64(double v) {
    out_ += std::isfinite(v) ? ov::codec::json_float_text(v, false) : "null";
  }
  void f64s(const std::vector<double>& vs) {
    out_ += '[';
    for (std::size_t i = 0; i < vs.size(); ++i) {
      if (i) out_ += ',';
      f64(vs[i]);
    }
    out_ += ']';
  }
  void key(const char* k, bool first = false) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void basis(m::KanBasis b) { ov::codec::append_json_string(out_, basis_name(b)); }
  void fn(const m::KanEdgeFn& f) {
    out_ += '{';
    key("basis", true), basis(f.basis);
    key("degree"), out_ += std::to_string(f.degree);
    key("coeffs"), f64s(f.coeffs);
    key("alpha"), f64(f.alpha);
    key("beta"), f64(f.beta);
    out_ += '}';
  }
  void layer(const m::KanLayer& l) {
    out_ += '{';
    key("in_dim", true), out_ += std::to_string(l.in_dim);
    key("out_dim"), out_ += std::to_string(l.out_dim);
    key("fns"), out_ += '[';
    for (std::size_t r = 0; r < l.fns.size(); ++r) {
      if (r) out_ += ',';
      out_ += '[';
      for (std::size_t i = 0; i < l.fns[r].size(); ++i) {
        if (i) out_ += ',';
        fn(l.fns[r][i]);
      }
      out_ += ']';
    }
    out_ += ']';
    key("bias"), f64s(l.bias);
    out_ += '}';
  }
  void model(const m::KanLinkModel& w) {
    out_ += '{';
    key("basis", true), basis(w.basis);
    key("degree"), out_ += std::to_string(w.degree);
    key("feature_names"), out_ += '[';
    for (std::size_t i = 0; i < w.feature_names.size(); ++i) {
      if (i) out_ += ',';
      ov::codec::append_json_string(out_, w.feature_names[i]);
    }
    out_ += ']';
    key("layers"), out_ += '[';
    for (std::size_t i = 0; i < w.layers.size(); ++i) {
      if (i) out_ += ',';
      layer(w.layers[i]);
    }
    out_ += ']';
    key("feat_mean"), f64s(w.feat_mean);
    key("feat_std"), f64s(w.feat_std);
    key("alpha"), f64(w.alpha);
    key("train_auc"), f64(w.train_auc);
    out_ += '}';
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

ov::Status over_limit(const char* field, std::uint64_t value, std::uint64_t cap) {
  if (value <= cap) return {};
  return ov::Error(fmt::format("graphlearn: {} {} exceeds the limit of {}", field, value, cap));
}

}  // namespace

std::string kan_model_id(const m::KanLinkModel& model) {
  DigestText t;
  t.model(model);
  const auto d = ov::util::sha256(t.text());
  return "kanlink:" + ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

Outcome handle_graph_learn_fit(const MiningScope& s, const m::GraphLearnFitParams& p) {
  const auto& gp = p.params;
  for (auto st : {over_limit("epochs", gp.epochs, kMaxFitEpochs), over_limit("hidden", gp.hidden, kMaxFitHidden),
                  over_limit("degree", gp.degree, kMaxFitDegree)})
    if (!st.ok()) return st.error();

  auto proj = project_subgraph(s, p.source);
  if (proj.graph.ids.size() < 2) return ov::Error("graphlearn: subgraph has < 2 nodes (nothing to learn)");
  if (proj.observed.empty()) return ov::Error("graphlearn: subgraph has no observed edges (no positives to fit)");

  c::LinkTrainParams cfg;
  std::string basis_text = gp.basis;
  std::transform(basis_text.begin(), basis_text.end(), basis_text.begin(),
                 [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch); });
  cfg.basis = basis_text == "jacobi" ? c::KanBasis::Jacobi : c::KanBasis::Chebyshev;
  cfg.degree = std::max<std::uint64_t>(gp.degree, 1);
  cfg.hidden = gp.hidden;
  cfg.epochs = std::max<std::uint64_t>(gp.epochs, 1);
  cfg.lr = gp.lr > 0 ? gp.lr : 0.05;
  cfg.neg_ratio = gp.neg_ratio > 0 ? gp.neg_ratio : 1.0;
  cfg.seed = gp.seed;
  cfg.alpha = std::isnan(gp.alpha) ? 0.5 : std::clamp(gp.alpha, 0.0, 1.0);

  const auto features = c::build_link_feature_graph(proj.graph, cfg.alpha);
  const std::vector<IndexPair> positives(proj.observed.begin(), proj.observed.end());
  const auto wire = convert_model<m::KanLinkModel>(c::fit_link_model(features, positives, cfg));

  std::uint64_t written = 0;
  Json::Array fns;
  if (!wire.layers.empty()) {
    const auto& first = wire.layers.front();
    for (std::uint64_t o = 0; o < first.fns.size(); ++o) {
      for (std::uint64_t i = 0; i < first.fns[o].size(); ++i) {
        const auto& f = first.fns[o][i];
        const auto fname = feature_name(wire.feature_names, i);
        const Json coeffs = mining::f64_array(f.coeffs);
        if (p.writeback) {
          Json::Object props;
          props["basis"] = Json::string(basis_name(wire.basis));
          props["coefficients"] = coeffs;
          props["degree"] = Json::uint(f.degree);
          props["feature"] = Json::string(fname);
          props["hidden_output"] = Json::uint(o);
          props["node_label"] = Json::string(p.source.node_label);
          props["train_auc"] = number_or_null(wire.train_auc);
          props["type"] = Json::string("EdgeFunction");
          const auto id = mining::mining_node_id(
              "edgefn", mining::DigestInput().text(p.source.node_label).sep().text(fname).sep().u64(o));
          if (mining::write_result_node(s.graph, id, Json::object(std::move(props)))) ++written;
        }
        Json::Object e;
        e["basis"] = Json::string(basis_name(wire.basis));
        e["coefficients"] = coeffs;
        e["feature"] = Json::string(fname);
        e["hidden_output"] = Json::uint(o);
        fns.push_back(Json::object(std::move(e)));
      }
    }
  }

  Json::Object reply;
  reply["basis"] = Json::string(basis_name(wire.basis));
  reply["degree"] = Json::uint(wire.degree);
  reply["edge_functions"] = Json::array(std::move(fns));
  reply["edge_functions_written"] = Json::uint(written);
  reply["model"] = ov::codec::json_of(wire);
  reply["n_edges"] = Json::uint(proj.observed.size());
  reply["n_nodes"] = Json::uint(proj.graph.ids.size());
  reply["train_auc"] = number_or_null(wire.train_auc);
  return Json::object(std::move(reply));
}

Outcome handle_graph_learn_predict(const MiningScope& s, const m::GraphLearnPredictParams& p) {
  ov::codec::Writer w;
  ov::codec::write_json(w, p.model);
  if (!w.ok()) return ov::Error("graphlearn: invalid model blob: model does not encode");
  auto decoded = ov::codec::from_msgpack<m::KanLinkModel>(w.take());
  if (!decoded.ok()) return ov::Error("graphlearn: invalid model blob: " + decoded.message());
  const m::KanLinkModel& wire = decoded.value();
  const auto model = convert_model<c::KanLinkModel>(wire);
  // A model that cannot be scored is refused before any work is done.
  if (auto st = c::validate_link_model(model); !st.ok()) return ov::Error("graphlearn: " + st.message());

  auto proj = project_subgraph(s, p.source);
  const std::uint64_t n = proj.graph.ids.size();
  if (n < 2) return ov::Error("graphlearn: subgraph has < 2 nodes");

  std::vector<c::ScoredPair> scored;
  if (!p.candidate_pairs.empty()) {
    const auto& pos = proj.graph.position_of;
    std::vector<IndexPair> pairs;
    for (const auto& [a, b] : p.candidate_pairs) {
      auto ia = pos.find(a), ib = pos.find(b);
      if (ia != pos.end() && ib != pos.end()) pairs.emplace_back(ia->second, ib->second);
    }
    scored = c::score_link_pairs(model, c::build_link_feature_graph(proj.graph, model.alpha), pairs);
  } else {
    // Every unlinked pair is a candidate; keeping all of them has a ceiling.
    const std::uint64_t unlinked = n * (n - 1) / 2 - proj.observed.size();
    if (p.top_k == 0 && unlinked > c::kMaxScoredPairs)
      return ov::Error(fmt::format(
          "graphlearn: {} unlinked pairs exceed the limit of {} with top_k 0; lower the source limit or set top_k",
          unlinked, c::kMaxScoredPairs));
    scored = c::score_all_non_edges(model, c::build_link_feature_graph(proj.graph, model.alpha), proj.observed,
                                    p.top_k);
  }
  if (p.top_k != 0 && p.top_k < scored.size()) scored.resize(p.top_k);

  const auto model_id = kan_model_id(wire);
  std::uint64_t written = 0;
  Json::Array predicted;
  for (const auto& [u, v, score] : scored) {
    const auto& src = proj.graph.ids[u];
    const auto& dst = proj.graph.ids[v];
    if (p.writeback) {
      Json::Object props;
      props["dst"] = Json::string(dst);
      props["model"] = Json::string(model_id);
      props["score"] = number_or_null(score);
      props["src"] = Json::string(src);
      props["type"] = Json::string("PredictedEdge");
      const auto id =
          mining::mining_node_id("prededge", mining::DigestInput().text(model_id).sep().text(src).sep().text(dst));
      if (mining::write_result_node(s.graph, id, Json::object(std::move(props)))) {
        mining::link_result(s.graph, id, src, "PREDICTED_LINK");
        mining::link_result(s.graph, id, dst, "PREDICTED_LINK");
        ++written;
      }
    }
    Json::Object e;
    e["dst"] = Json::string(dst);
    e["score"] = number_or_null(score);
    e["src"] = Json::string(src);
    predicted.push_back(Json::object(std::move(e)));
  }

  Json::Object reply;
  reply["model"] = Json::string(model_id);
  reply["n_predicted"] = Json::uint(predicted.size());
  reply["predicted"] = Json::array(std::move(predicted));
  reply["written_back"] = Json::uint(written);
  return Json::object(std::move(reply));
}

}  // namespace ov::server::graphlearn
