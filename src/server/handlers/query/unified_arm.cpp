// The unified-query arms: a ready plan or query text over the agent's view
// of the request's graph (answers kept in the graph's result cache), the
// same inside an open transaction (over the graph as the commit would leave
// it, never cached), and the natural-language front.
//
// Reply: the ranked rows, [[id, score or nil], ...], scores as 32-bit floats.
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "ov/codec/engine.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/uql.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/query/arms.hpp"
#include "server/handlers/query/plan_run.hpp"
#include "server/handlers/txn/staging.hpp"
#include "server/handlers/txn/txn.hpp"

namespace ov::server::query {

using transport::Bytes;
using transport::Response;

namespace {

constexpr const char* kNoPlanner =
    "NlQuery: no NL planner configured — set an OpenAI-compatible endpoint in quillmoor config.json (or "
    "ORVANE_NL_ENDPOINT), or inject one via server::set_nl_planner";

// The selectivity as 8 little-endian bytes; every NaN and an absent value
// read alike.
void append_selectivity(std::string& out, const std::optional<double>& s) {
  std::uint64_t bits = 0x7FF8000000000000ull;
  if (s && !std::isnan(*s)) bits = std::bit_cast<std::uint64_t>(*s);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// Runs the plan over the agent's view, through the graph's result cache.
Response cached_run(const QueryRequest& req, std::string_view kind, const std::string& key_text,
                    const std::function<std::variant<ov::plan::Plan, Response>()>& plan_of_request) {
  ov::core::DoxalGraph& g = *req.graph.graph;
  // A hit is looked up with the version alone: it copies no graph.
  auto hit_key = query_cache_key(req, kind, key_text, g.change_count());
  if (auto hit = ov::core::result_cache_get(g.result_cache(), hit_key)) return Response::ok(req.id, std::move(*hit));
  auto plan = plan_of_request();
  if (auto* refused = std::get_if<Response>(&plan)) return std::move(*refused);
  auto [view, version] = agent_view_versioned(req);
  auto key = query_cache_key(req, kind, key_text, version);
  return run_arm(req.id, "UnifiedQuery", [&]() -> Result<Bytes> {
    OV_ASSIGN_OR_RETURN(auto rows, run_plan_with_indexes(std::get<ov::plan::Plan>(plan), view, g, req.state));
    Bytes bytes = ov::plan::encode_udf_rows(rows);
    // Stored under the version the view was taken at: never found by a
    // request that sees a newer graph.
    ov::core::result_cache_put(g.result_cache(), key, bytes);
    return bytes;
  });
}

std::variant<ov::plan::Plan, Response> parsed(const std::string& text, std::uint64_t id) {
  auto p = ov::plan::parse_uql(text);
  if (const auto* e = std::get_if<ov::plan::UqlParseError>(&p))
    return Response::fail(id, ov::plan::format_uql_parse_error(*e, text));
  return std::get<ov::plan::Plan>(std::move(p));
}

std::variant<ov::plan::Plan, Response> converted(const ov::method::Plan& plan, std::uint64_t id) {
  auto p = plan_of(plan);
  if (!p.ok()) return Response::fail(id, "UnifiedQuery error: " + p.message());
  return std::move(p).value();
}

// What an open transaction's query runs over: the graph as it is now with
// the transaction's writes replayed, and its staged vectors.
struct TxnSnapshot {
  ov::core::GraphView view;
  std::vector<std::pair<std::string, std::vector<float>>> embeddings;
  ov::plan::SeriesSamples pending;  // staged measurements by series
  std::shared_ptr<ov::core::DoxalGraph> graph;
};

std::variant<TxnSnapshot, Response> txn_snapshot(const QueryRequest& req, const std::string& txn_id) {
  const std::string agent = req.agent.value_or("");
  auto table = req.state->read([](const ServerState& s) { return s.txns; });
  auto t = table ? table->find(txn_id, agent) : nullptr;
  const auto unknown = [&] { return Response::fail(req.id, "unknown transaction '" + txn_id + "'"); };
  if (!t) return unknown();
  std::string graph_name;
  {
    std::lock_guard g(t->mu);
    graph_name = t->graph;
  }
  auto reg = dispatch::registry_of(req.state);
  auto resolved = reg ? reg->find(graph_name) : std::nullopt;
  if (!resolved) return Response::fail(req.id, "Graph '" + graph_name + "' not found");
  // The request's graph, which the dispatcher checked, may be another one.
  if (auto st = dispatch::require_graph_access(req.state, req.agent, *resolved, false); !st.ok())
    return Response::fail(req.id, st.message());
  TxnSnapshot snap;
  snap.graph = resolved->graph;
  snap.view = ov::core::build_graph_view(*resolved->graph);
  req.state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent, snap.view); });
  {
    std::lock_guard g(t->mu);
    if (t->closed) return unknown();
    txn::apply_txn_ops_to_view(snap.view, *t);
    snap.embeddings = t->embeddings;
    for (const auto& m : t->measurements) {
      auto& points = snap.pending[m.series];
      for (const auto& p : m.points) points.push_back({p.ts, p.values});
    }
  }
  // What the transaction created or changed obeys the same row-level rules.
  req.state->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent, snap.view); });
  return snap;
}

Response txn_run(const QueryRequest& req, const std::string& txn_id, std::variant<ov::plan::Plan, Response> plan) {
  if (auto* refused = std::get_if<Response>(&plan)) return std::move(*refused);
  auto snap = txn_snapshot(req, txn_id);
  if (auto* refused = std::get_if<Response>(&snap)) return std::move(*refused);
  auto& s = std::get<TxnSnapshot>(snap);
  return run_arm(req.id, "UnifiedQuery", [&]() -> Result<Bytes> {
    std::optional<ov::core::SemanticStore> store;
    if (!s.embeddings.empty()) {
      {
        auto lk = s.graph->embeddings();
        store = ov::core::registry::copy_semantic_store(lk.value);
      }
      // A vector the store would refuse is left out, as the commit refuses it.
      for (const auto& [id, v] : s.embeddings) (void)ov::core::registry::add_embedding(*store, id, v);
    }
    OV_ASSIGN_OR_RETURN(auto rows, run_plan_with_indexes(std::get<ov::plan::Plan>(plan), s.view, *s.graph,
                                                         req.state, store ? &*store : nullptr, &s.pending));
    return ov::plan::encode_udf_rows(rows);
  });
}

}  // namespace

Response unified_query_arm(const QueryRequest& req) {
  if (const auto* p = req.method.if_UnifiedQuery()) {
    ov::codec::Bytes plan_bytes = ov::codec::to_msgpack(p->plan, true);
    std::string key(plan_bytes.begin(), plan_bytes.end());
    append_selectivity(key, p->reorder_filter_selectivity);
    return cached_run(req, "unified", key, [&] { return converted(p->plan, req.id); });
  }
  const auto* p = req.method.if_UnifiedQueryText();
  std::string key = p->text;
  append_selectivity(key, p->reorder_filter_selectivity);
  return cached_run(req, "unified-text", key, [&] { return parsed(p->text, req.id); });
}

Response txn_unified_query_arm(const QueryRequest& req) {
  if (const auto* p = req.method.if_TxnUnifiedQuery()) return txn_run(req, p->txn_id, converted(p->plan, req.id));
  const auto* p = req.method.if_TxnUnifiedQueryText();
  return txn_run(req, p->txn_id, parsed(p->text, req.id));
}

Response nl_query_arm(const QueryRequest& req) { return Response::fail(req.id, kNoPlanner); }

}  // namespace ov::server::query
