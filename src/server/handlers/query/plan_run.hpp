// Running a unified plan for a request: the request's plan as the planner's
// plan, and the run over a view with the graph's services (embedding store,
// belief model, SPARQL over the view, the process's user functions).
#pragma once

#include "ov/core/graph_view.hpp"
#include "ov/method/method.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/plan.hpp"
#include "ov/util/result.hpp"
#include "server/state/server_state.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::server::query {

// The request vocabulary carries its own copy of the plan types; the wire
// form is shared, so the plan crosses over as bytes.
Result<ov::plan::Plan> plan_of(const ov::method::Plan& p);

// Runs the plan over `view` (already filtered for the agent) with the
// graph's embedding store, read under its lock for the run, or with
// `embeddings` when given. A plan that ranks by text gets a full-text index
// of the view built for this run.
// The server's time-series store serves the plan's series scans;
// `pending` adds points not yet stored (a transaction's measurements).
Result<ov::plan::Rows> run_plan_with_indexes(const ov::plan::Plan& plan, const ov::core::GraphView& view,
                                             const ov::core::DoxalGraph& g, const StateHandle& state,
                                             const ov::core::SemanticStore* embeddings = nullptr,
                                             const ov::plan::SeriesSamples* pending = nullptr);

// True when the operator, or an operator of a fused branch, ranks by text.
bool plan_uses_text_rank(const ov::plan::Op& op);
// Appends every string of the value, depth first (object values in key
// order, keys left out), separated by single spaces.
void collect_json_text(const ov::types::Value& v, std::string& out);

// "Available node labels: a, b" over at most 512 nodes of the view and 64
// labels ("type", else "node_type", else "label"), or "(none discovered)".
std::string discover_node_labels(const ov::core::GraphView& view);

}  // namespace ov::server::query
