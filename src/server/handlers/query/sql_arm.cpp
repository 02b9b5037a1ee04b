// The Sql arm: one statement over the agent's view of the graph, on the
// SQL engine, with the request's cancellation flag and time-out.
//
// Reply: a MessagePack map {"columns": [names], "rows": [row, ...]} where
// each row is the MessagePack array of its values, written as an array of
// byte values; "truncated": true follows when the statement had more rows
// than the engine returns, so a cut answer never passes for a whole one.
#include "ov/codec/msgpack.hpp"
#include "ov/query/sql/exec.hpp"
#include "server/config/sql_settings.hpp"
#include "server/dispatch/cancel_registry.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/handlers/query/arms.hpp"
#include "server/services/sql_timeout.hpp"

namespace ov::server::query {

namespace sql = ov::query::sql;
using transport::Bytes;
using transport::Response;

namespace {

Result<Bytes> encode_sql_reply(const sql::SqlResult& r) {
  ov::codec::Writer w;
  w.write_map_header(r.truncated ? 3 : 2);
  w.write_str("columns");
  w.write_array_header(r.columns.size());
  for (const auto& c : r.columns) w.write_str(c.name);
  w.write_str("rows");
  w.write_array_header(r.rows.size());
  for (const auto& row : r.rows) {
    auto bytes = sql::encode_row_msgpack(row);
    // A row that cannot be encoded is sent as an empty array.
    const std::vector<std::uint8_t> empty;
    const auto& b = bytes.ok() ? bytes.value() : empty;
    w.write_array_header(b.size());
    for (std::uint8_t byte : b) w.write_uint(byte);
  }
  if (r.truncated) {
    w.write_str("truncated");
    w.write_bool(true);
  }
  if (!w.ok()) return Bytes{};
  return w.take();
}

}  // namespace

Response sql_arm(const QueryRequest& req) {
  const auto& params = *req.method.if_Sql();
  return run_arm(req.id, "SQL", [&]() -> Result<Bytes> {
    sql::GraphSqlInputs in;
    in.view = std::make_shared<const ov::core::GraphView>(agent_view(req));
    auto flag = sql::new_cancel_flag();
    dispatch::CancellableScope cancellable(req.state, req.id, req.agent, flag);
    auto timeout = start_sql_timeout_watcher(query_timer_executor(), flag);
    auto result = sql::execute_sql_on_graph(std::move(in), params.query, flag, sql_engine_options());
    if (timeout) timeout->abort();
    if (!result.ok()) return result.error();
    return encode_sql_reply(result.value());
  });
}

}  // namespace ov::server::query
