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
// graph's embedding store, read under its lock for the run.
Result<ov::plan::Rows> run_plan_with_indexes(const ov::plan::Plan& plan, const ov::core::GraphView& view,
                                             const ov::core::DoxalGraph& g, const StateHandle& state);

}  // namespace ov::server::query
