#include "server/handlers/query/surface.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "ov/core/graph.hpp"
#include "server/handlers/query/arms.hpp"

namespace ov::server::query {

using ov::method::Method;
using transport::Response;

bool is_query_surface_method(std::uint32_t ix) {
  return (ix >= Method::kSql && ix <= Method::kNlQuery) || ix == Method::kTxnUnifiedQuery ||
         ix == Method::kTxnUnifiedQueryText;
}

std::optional<Response> try_handle_query(const QueryRequest& req) {
  switch (req.method.index()) {
    case Method::kSql: return sql_arm(req);
    case Method::kUnifiedQuery:
    case Method::kUnifiedQueryText: return unified_query_arm(req);
    case Method::kTxnUnifiedQuery:
    case Method::kTxnUnifiedQueryText: return txn_unified_query_arm(req);
    case Method::kNlQuery: return nl_query_arm(req);
    default:
      if (auto r = explain_arm(req)) return r;
      return doxal_arm(req);
  }
}

ov::core::GraphView agent_view(const QueryRequest& req) { return agent_view_versioned(req).first; }

std::pair<ov::core::GraphView, std::uint64_t> agent_view_versioned(const QueryRequest& req) {
  auto copy = ov::core::build_graph_view_versioned(*req.graph.graph);
  // Row-level access: nodes the agent may not read are not in the view.
  req.state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(req.agent.value_or(""), copy.first); });
  return copy;
}

ov::core::ResultCacheKey query_cache_key(const QueryRequest& req, std::string_view kind, std::string_view key_text,
                                         std::uint64_t version) {
  // While rows are filtered per agent, each agent's answers are its own, and
  // hold only under the policy they were filtered by.
  auto [rls, revision] = req.state->read([](const ServerState& s) {
    return std::make_pair(!s.rbac.identities.empty(), s.rbac.revision);
  });
  std::string ns(kind);
  if (rls) ns = "rls:" + req.agent.value_or("") + ":" + std::string(kind);
  auto [a, b] = ov::core::result_cache_key(ns, key_text);
  return {a, b, version, rls ? revision : 0};
}

Response run_arm(std::uint64_t id, std::string_view label, const ArmWork& work) {
  try {
    auto r = work();
    if (!r.ok()) return Response::fail(id, std::string(label) + " error: " + r.message());
    return Response::ok(id, std::move(r).value());
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

// Never destroyed: work still running at exit must not find its pool gone.
boost::asio::thread_pool& query_pool() {
  static boost::asio::thread_pool* pool = [] {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    return new boost::asio::thread_pool(std::max(2 * n, 4u));
  }();
  return *pool;
}

boost::asio::any_io_executor query_timer_executor() {
  static boost::asio::thread_pool* timers = new boost::asio::thread_pool(1);
  return timers->get_executor();
}

}  // namespace ov::server::query
