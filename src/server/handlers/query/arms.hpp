// The arms of the query surface that this build has, one per operation.
#pragma once

#include "server/handlers/query/surface.hpp"

namespace ov::server::query {

// Sql: the statement over the agent's view of the graph.
transport::Response sql_arm(const QueryRequest& req);

}  // namespace ov::server::query
