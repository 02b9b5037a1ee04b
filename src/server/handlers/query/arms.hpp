// The arms of the query surface that this build has, one per operation.
#pragma once

#include "server/handlers/query/surface.hpp"

namespace ov::server::query {

// Sql: the statement over the agent's view of the graph.
transport::Response sql_arm(const QueryRequest& req);
// UnifiedQuery, UnifiedQueryText: the plan over the agent's view, cached.
transport::Response unified_query_arm(const QueryRequest& req);
// TxnUnifiedQuery, TxnUnifiedQueryText: over the graph as the open
// transaction would leave it.
transport::Response txn_unified_query_arm(const QueryRequest& req);
// NlQuery: no planner is configured in this build.
transport::Response nl_query_arm(const QueryRequest& req);
// ExplainPlan, ExplainProvenance(ByIds), ExplainPolicy, ExplainBelief,
// DoxalStatus, WhatChanged, ExplainEvidence; none for another method.
std::optional<transport::Response> explain_arm(const QueryRequest& req);
// The materialisation, conflict, causal and ranking arms; none for another.
std::optional<transport::Response> doxal_arm(const QueryRequest& req);

}  // namespace ov::server::query
