#include "server/dispatch/admin_ops.hpp"

#include "server/mutation/gateway.hpp"
#include "server/mutation/mining_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "ov/core/graph.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/handlers/graph_ops/algorithms.hpp"
#include "server/handlers/graph_ops/similarity.hpp"
#include "server/handlers/graph_ops/whole_graph.hpp"
#include "server/handlers/timeseries/timeseries.hpp"
#include "server/blob/blob_requests.hpp"
#include "server/handlers/txn/handler.hpp"
#include "server/handlers/query/surface.hpp"
#include "server/mutation/mining_ops.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/admin.hpp"

namespace ov::server::dispatch {

namespace asio = boost::asio;
using ov::method::Method;
using transport::Request;
using transport::Response;

namespace {

// Never destroyed: a copy that is still running when the process exits
// must not find its pool torn down under it.
asio::thread_pool& admin_pool() {
  static asio::thread_pool* pool = [] {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    return new asio::thread_pool(n);
  }();
  return *pool;
}

asio::awaitable<Response> dispatch_here(Request req, StateHandle state) {
  co_return dispatch_request(std::move(req), state);
}

// The request dispatched here; a durable write whose commit is still under
// way is handed back in `pending` (its reply then a stand-in).
Response dispatch_deferring(Request req, const StateHandle& state, std::shared_ptr<mutation::DeferredWrite>& pending) {
  mutation::DeferDurableCommit defer(req.method.index());
  Response reply = dispatch_request(std::move(req), state);
  pending = defer.take();
  return reply;
}

using CommitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;

// The write's reply once its durable commit has an outcome; no thread is
// held meanwhile.
asio::awaitable<Response> answer_when_committed(std::shared_ptr<mutation::DeferredWrite> pending) {
  auto outcome = std::make_shared<CommitChannel>(co_await asio::this_coro::executor, 1);
  mutation::when_committed(pending,
                           [outcome](Status st) { outcome->try_send(boost::system::error_code{}, std::move(st)); });
  auto [ec, st] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) st = Error("durable commit outcome lost: " + ec.message());
  co_return mutation::finish_deferred_write(pending, std::move(st));
}

std::vector<shards::GraphWeight> graph_loads(const StateHandle& state) {
  std::vector<shards::GraphWeight> out;
  for (const auto& e : collect_graph_entries(state))
    out.push_back({e.name, e.graph ? static_cast<std::uint64_t>(e.graph->node_count()) : 0});
  return out;
}

}  // namespace

bool is_shard_admin_op(std::uint32_t ix) {
  return ov::method::operation_descriptor(ix).family == ov::method::HandlerFamily::Admin;
}

bool runs_on_blocking_pool(std::uint32_t ix) {
  // User functions compile or run guest code for as long as it takes; a
  // SPARQL update evaluates its patterns over whole graphs; mining kernels
  // run for as long as their input asks, and must not stall other clients;
  // a job's record is written durably; data-science and finance kernels
  // fit, simulate and iterate over whatever the request carries; graph
  // algorithms copy and walk the whole graph, searches re-rank and match,
  // and whole-graph reads copy or export it.
  if (txn::txn_runs_on_blocking_pool(ix)) return true;  // commits wait for the store; derivations run plans
  const auto scope = ov::method::operation_descriptor(ix).scope;
  if (scope == "compute:datascience" || scope == "compute:finance") return true;
  if (graph_ops::is_graph_algorithm(ix) || graph_ops::is_similarity_request(ix) || graph_ops::is_whole_graph_read(ix))
    return true;
  if (timeseries::is_timeseries_request(ix)) return true;  // store reads and writes walk whole series
  if (blob::is_blob_request(ix)) return true;              // chunks are hashed and committed durably
  return is_shard_admin_op(ix) || ix == Method::kRegisterUdf || ix == Method::kRunUdf ||
         ix == Method::kApplyMutation || mutation::is_mining_mutation(ix) || ix == Method::kMineClassifyFit ||
         ix == Method::kAnalyticsJob;
}

asio::awaitable<Response> dispatch_request_async(Request req, StateHandle state) {
  const std::uint64_t id = req.id;
  try {
    const std::uint32_t ix = req.method.index();
    // Query-language work (statements, plans) runs off the connection threads.
    if (query::is_query_surface_method(ix))
      co_return co_await asio::co_spawn(query::query_pool().get_executor(),
                                        dispatch_here(std::move(req), std::move(state)), asio::use_awaitable);
    if (!runs_on_blocking_pool(ix)) {
      std::shared_ptr<mutation::DeferredWrite> pending;
      Response reply = dispatch_deferring(std::move(req), state, pending);
      if (!pending) co_return reply;
      co_return co_await answer_when_committed(std::move(pending));
    }
    co_return co_await asio::co_spawn(admin_pool().get_executor(), dispatch_here(std::move(req), std::move(state)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return Response::fail(id, std::string("internal error: ") + e.what());
  }
}

Response handle_admin_request(const Method& m, std::uint64_t id, const StateHandle& state,
                              const std::optional<std::string>& agent) {
  if (!is_shard_admin_op(m.index())) return Response::fail(id, "admin dispatch routing error");
  // Holding the handle keeps the backend alive for the whole operation.
  auto backend = state->read([](const ServerState& s) { return s.backend; });
  shards::AdminContext c;
  c.kvs = backend ? backend->as_kvs() : nullptr;
  c.graph_loads = [&state] { return graph_loads(state); };
  c.engine_version = kServerVersion;
  c.agent_id = agent.value_or("");
  // The dispatcher's admin gate has passed for these admin-scope operations.
  c.caller_is_admin = true;
  c.backup_dir = shards::backup_dir_from_env();

  shards::AdminResult r = Error("admin dispatch routing error");
  switch (m.index()) {
    case Method::kReshard: r = shards::handle_reshard(c, *m.if_Reshard()); break;
    case Method::kCatalogAssign: r = shards::handle_catalog_assign(c, *m.if_CatalogAssign()); break;
    case Method::kCatalogReassign: r = shards::handle_catalog_reassign(c, *m.if_CatalogReassign()); break;
    case Method::kCatalogRemove: r = shards::handle_catalog_remove(c, *m.if_CatalogRemove()); break;
    case Method::kCatalogList: r = shards::handle_catalog_list(c); break;
    case Method::kRebalancePlan: r = shards::handle_rebalance_plan(c, *m.if_RebalancePlan()); break;
    case Method::kRebalanceExecute: r = shards::handle_rebalance_execute(c, *m.if_RebalanceExecute()); break;
    case Method::kBackup: r = shards::handle_backup(c, *m.if_Backup()); break;
    case Method::kRestore: r = shards::handle_restore(c, *m.if_Restore()); break;
    default: break;
  }
  if (!r.ok()) return Response::fail(id, r.message());
  return Response::ok(id, std::move(r).value());
}

}  // namespace ov::server::dispatch
