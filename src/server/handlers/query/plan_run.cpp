#include "server/handlers/query/plan_run.hpp"

#include <shared_mutex>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/plan/doxal_beliefs.hpp"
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

}  // namespace

Result<ov::plan::Plan> plan_of(const ov::method::Plan& p) {
  ov::codec::Bytes bytes = ov::codec::to_msgpack(p, true);
  return ov::plan::decode_plan(ov::codec::ByteView(bytes.data(), bytes.size()));
}

Result<ov::plan::Rows> run_plan_with_indexes(const ov::plan::Plan& plan, const ov::core::GraphView& view,
                                             const ov::core::DoxalGraph& g, const StateHandle& state) {
  static const ov::plan::HashTextEmbedder hash_embedder;
  static const ViewSparqlEngine sparql;
  ov::plan::PlanCtx ctx;
  ctx.graph = &view;
  ctx.beliefs = &ov::plan::doxal_belief_model();
  ctx.sparql = &sparql;
  if (uql_hash_embedder_from_env()) ctx.embedder = &hash_embedder;
  // The plan's Udf operator calls the process's user functions.
  std::optional<wasm_udf::PlanUdfs> udfs;
  if (state) {
    if (auto reg = state->read([](const ServerState& s) { return s.udfs; })) ctx.udfs = &udfs.emplace(std::move(reg));
  }
  // Writers of the embedding store wait until the run is over.
  std::shared_lock store_lock(g.semantic_store_lock);
  ctx.embeddings = &g.semantic_store;
  return ov::plan::run_plan(plan, ctx);
}

}  // namespace ov::server::query
