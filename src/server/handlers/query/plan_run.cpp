#include "server/handlers/query/plan_run.hpp"

#include <memory>
#include <set>
#include <shared_mutex>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/text/index.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/plan/doxal_beliefs.hpp"
#include "ov/rdf/owl/reasoning.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "server/config/settings.hpp"
#include "server/handlers/wasm_udf/wasm_udf.hpp"

namespace ov::server::query {

namespace {

// The plan's SparqlBgp operator: queries over the plan's view (already
// filtered for the agent), names as they are, solutions as texts.
class ViewSparqlEngine : public ov::plan::SparqlEngine {
 public:
  ov::Result<std::vector<ov::plan::SparqlSolution>> run(const ov::core::GraphView& g,
                                                        std::string_view query) const override {
    namespace sp = ov::rdf::sparql;
    OV_ASSIGN_OR_RETURN(auto outcome, sp::run_sparql_query(g, query, sp::SparqlNamingOptions{}));
    auto answer = sp::sparql_outcome_to_solutions(std::move(outcome));
    std::vector<ov::plan::SparqlSolution> out;
    out.reserve(answer.solutions.size());
    for (auto& s : answer.solutions) {
      ov::plan::SparqlSolution row;
      for (auto& [k, v] : s) row.emplace(k, std::move(v.text));
      out.push_back(std::move(row));
    }
    return out;
  }
};

// The plan's Reason stage: EL classification of the view's triples (or of
// the stage's ontology text) and the view's individuals of the target class.
class ViewReasoner : public ov::plan::Reasoner {
 public:
  ov::Result<std::vector<std::pair<std::string, double>>> instances(
      const ov::core::GraphView& g, const ov::plan::ReasonRequest& req) const override {
    std::uint64_t now = req.decay ? req.decay->ts : 0;
    double half_life = req.decay ? req.decay->half_life : 0.0;
    return ov::rdf::owl::reason_plan_instances(g, req.ontology, req.target_class, req.ns, now, half_life);
  }
};

// The server's time-series store as the plan's series source.
class TsdbSeries final : public ov::plan::SeriesStore {
 public:
  explicit TsdbSeries(std::shared_ptr<ov::tsdb::TsdbStore> store) : store_(std::move(store)) {}
  ov::Result<std::vector<ov::plan::TsSample>> ts_query_range(std::string_view series, std::int64_t start,
                                                             std::int64_t end) const override {
    auto points = ov::tsdb::ts_query_range(*store_, series, start, end);
    if (!points.ok()) return points.error().to_error();
    std::vector<ov::plan::TsSample> out;
    out.reserve(points.value().size());
    for (auto& p : points.value()) out.push_back({p.ts, std::move(p.values)});
    return out;
  }

 private:
  std::shared_ptr<ov::tsdb::TsdbStore> store_;
};

// A full-text index of one view, built for one run.
class ViewTextIndex : public ov::plan::TextIndex {
 public:
  explicit ViewTextIndex(ov::text::TextIndex index) : index_(std::move(index)) {}
  std::vector<std::pair<std::string, float>> search(std::string_view query, std::size_t limit) const override {
    std::lock_guard g(mu_);
    return ov::text::search_text_index(index_, query, limit);
  }

 private:
  mutable std::mutex mu_;
  mutable ov::text::TextIndex index_;
};

// None when the index cannot be built: RankText then finds nothing.
std::unique_ptr<ViewTextIndex> build_view_text_index(const ov::core::GraphView& view) {
  auto raw = ov::text::create_in_memory_text_index(ov::text::build_text_index_schema());
  if (!raw.ok()) return nullptr;
  auto index = ov::text::open_text_index(std::move(raw).value());
  if (!index.ok()) return nullptr;
  for (const auto& [id, props] : view.node_properties) {
    if (!props) continue;
    auto value = ov::core::decode_value(ov::core::view_of(*props));
    if (!value) continue;
    std::string text;
    collect_json_text(*value, text);
    if (!text.empty()) ov::text::add_text_document(index.value(), id, text);
  }
  if (!ov::text::commit_text_index(index.value()).ok()) return nullptr;
  return std::make_unique<ViewTextIndex>(std::move(index).value());
}

}  // namespace

bool plan_uses_text_rank(const ov::plan::Op& op) {
  if (op.if_RankText()) return true;
  if (const auto* f = op.if_FuseRrf())
    for (const auto& branch : f->branches)
      for (const auto& inner : branch)
        if (plan_uses_text_rank(inner)) return true;
  return false;
}

void collect_json_text(const ov::types::Value& v, std::string& out) {
  if (v.is_string()) {
    if (!out.empty()) out += ' ';
    out += v.as_string();
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_json_text(e, out);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) collect_json_text(e, out);
  }
}

std::string discover_node_labels(const ov::core::GraphView& view) {
  std::set<std::string> labels;
  std::size_t examined = 0;
  for (const auto& [id, props] : view.node_properties) {
    if (examined++ >= 512 || labels.size() >= 64) break;
    if (!props) continue;
    auto map = ov::core::decode_map(*props);
    if (!map) continue;
    for (const char* key : {"type", "node_type", "label"}) {
      auto it = map->find(key);
      if (it != map->end() && it->second.is_string()) {
        labels.insert(it->second.as_string());
        break;
      }
    }
  }
  if (labels.empty()) return "Available node labels: (none discovered)";
  std::string out = "Available node labels: ";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ", ";
    out += l;
    first = false;
  }
  return out;
}

Result<ov::plan::Plan> plan_of(const ov::method::Plan& p) {
  ov::codec::Bytes bytes = ov::codec::to_msgpack(p, true);
  return ov::plan::decode_plan(ov::codec::ByteView(bytes.data(), bytes.size()));
}

Result<ov::plan::Rows> run_plan_with_indexes(const ov::plan::Plan& plan, const ov::core::GraphView& view,
                                             const ov::core::DoxalGraph& g, const StateHandle& state,
                                             const ov::core::SemanticStore* embeddings,
                                             const ov::plan::SeriesSamples* pending) {
  static const ov::plan::HashTextEmbedder hash_embedder;
  static const ViewSparqlEngine sparql;
  ov::plan::PlanCtx ctx;
  ctx.graph = &view;
  ctx.beliefs = &ov::plan::doxal_belief_model();
  ctx.sparql = &sparql;
  static const ViewReasoner reasoner;
  ctx.reasoner = &reasoner;
  if (uql_hash_embedder_from_env()) ctx.embedder = &hash_embedder;
  // The plan's Udf operator calls the process's user functions.
  std::optional<wasm_udf::PlanUdfs> udfs;
  std::optional<TsdbSeries> series;
  if (state) {
    auto [reg, tsdb] = state->read([](const ServerState& s) { return std::make_pair(s.udfs, s.tsdb); });
    if (reg) ctx.udfs = &udfs.emplace(std::move(reg));
    if (tsdb) ctx.series_store = &series.emplace(std::move(tsdb));
  }
  ctx.series_samples = pending;
  std::unique_ptr<ViewTextIndex> text;
  for (const auto& op : plan.ops)
    if (plan_uses_text_rank(op)) {
      text = build_view_text_index(view);
      break;
    }
  ctx.text_index = text.get();
  if (embeddings) {
    ctx.embeddings = embeddings;
    return ov::plan::run_plan(plan, ctx);
  }
  // Writers of the embedding store wait until the run is over.
  auto store_lock = g.embeddings();
  ctx.embeddings = &store_lock.value;
  return ov::plan::run_plan(plan, ctx);
}

}  // namespace ov::server::query
