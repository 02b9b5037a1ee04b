// The call shapes of PostgreSQL-family extensions that the SQL engine
// cannot plan by itself: a Cypher query wrapped in cypher() with an AS
// column list, CREATE INDEX ... USING hnsw/ivfflat, and create_hypertable.
// The recognisers never fail: none means the text has another shape.
// Keywords compare ASCII letters without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/query/cypher/rows.hpp"
#include "ov/query/sql/result.hpp"
#include "ov/sqltables/records.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

struct CypherColumnDef {
  std::string name;
  std::string type_name;  // "agtype" when the item names no type
  friend bool operator==(const CypherColumnDef&, const CypherColumnDef&) = default;
};

struct CypherTableCall {
  std::string graph;  // empty: the connection's current graph
  std::string query;  // trimmed
  std::vector<CypherColumnDef> columns;
  std::optional<std::vector<std::string>> projection;  // none: every AS column
};

// SELECT <names or *> FROM cypher('graph', $$query$$) AS (name type, ...).
std::optional<CypherTableCall> parse_cypher_table_call(std::string_view sql);

// The result columns of a call; a projected name missing from the AS list
// is left out.
std::vector<SqlColumn> cypher_table_columns(const CypherTableCall& call);

// The Cypher rows as typed SQL rows; fails with "cypher(): projected column
// `{}` not in AS list" or "cypher(): decode row: {}".
Result<SqlResult> decode_cypher_table_rows(const cypher::CypherResultSet& result,
                                           const std::vector<CypherColumnDef>& columns,
                                           const std::optional<std::vector<std::string>>& projection);

// Integer, Float, Boolean, Vector or Text for a SQL type name.
SqlValueKind sql_type_name_kind(std::string_view type_name);

// CREATE INDEX [CONCURRENTLY] [IF NOT EXISTS] [name] ON table USING
// hnsw|ivfflat (column [opclass]) ...
std::optional<ov::sqltables::AnnIndexPlan> parse_create_ann_index(std::string_view sql);
// vector_cosine_ops Cosine, vector_ip_ops InnerProduct, anything else L2.
ov::sqltables::VectorMetric vector_opclass_metric(std::string_view opclass);

// SELECT [schema.]create_hypertable('table', 'time column', ...): the
// first two single-quoted arguments wherever they stand.
std::optional<std::pair<std::string, std::string>> match_create_hypertable(std::string_view sql);

// A single-quoted literal at `pos` ('' stands for a quote): its value and
// the position after it.
std::optional<std::pair<std::string, std::size_t>> read_single_quoted_literal(std::string_view text, std::size_t pos);
// A dollar-quoted string at `pos` ($$...$$ or $tag$...$tag$): its body and
// the position after it.
std::optional<std::pair<std::string, std::size_t>> read_dollar_quoted_body(std::string_view text, std::size_t pos);

}  // namespace ov::query::sql
