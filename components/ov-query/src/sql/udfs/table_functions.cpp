// The table functions: generate_series over literal bounds, and pagerank
// and betweenness scoring the session's graph view.
#include "sql/udfs/table_functions.hpp"

#include <cmath>
#include <limits>

#include "ov/compute/view_kernels.hpp"
#include "ov/core/graph_view.hpp"
#include "sql/udfs/readers.hpp"

namespace ov::query::sql::udfs {

namespace {

constexpr std::int64_t kMaxSeriesRows = 10000000;

Result<std::int64_t> require_integer_literal(const TableArg& a, std::string_view what) {
  switch (a.kind) {
    case TableArg::Kind::Int: return a.i;
    // A bound past the signed range saturates: the series cannot reach it.
    case TableArg::Kind::UInt:
      return a.u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                           : std::int64_t(a.u);
    case TableArg::Kind::Float: return saturating_trunc(a.f);
    default:
      return Error("generate_series: " + std::string(what) + " must be an integer literal, got `" + a.display + "`");
  }
}

const char* const kCancelled = "statement cancelled";

Result<RecordBatch> generate_series(const std::vector<TableArg>& args, const TableFunctionContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return Error("generate_series expects (start, stop[, step])");
  OV_ASSIGN_OR_RETURN(std::int64_t start, require_integer_literal(args[0], "start"));
  OV_ASSIGN_OR_RETURN(std::int64_t stop, require_integer_literal(args[1], "stop"));
  std::int64_t step = 1;
  if (args.size() == 3) {
    OV_ASSIGN_OR_RETURN(step, require_integer_literal(args[2], "step"));
  }
  if (step == 0) return Error("generate_series: step must be non-zero");
  ArrayBuilder values(DataType::of(TypeId::Int64));
  std::int64_t count = 0;
  for (std::int64_t v = start; step > 0 ? v <= stop : v >= stop;) {
    values.append_int(v);
    if (++count > kMaxSeriesRows)
      return Error("generate_series: series exceeds " + std::to_string(kMaxSeriesRows) + " rows");
    if (count % (1 << 20) == 0 && ctx.cancelled()) return Error(kCancelled);
    if (__builtin_add_overflow(v, step, &v)) break;
  }
  auto col = values.finish();
  if (!col.ok()) return Error("generate_series batch: " + col.message());
  auto schema = std::make_shared<Schema>(Schema{{{"value", DataType::of(TypeId::Int64), false}}});
  auto batch = make_record_batch(schema, {std::move(col).value()}, count);
  if (!batch.ok()) return Error("generate_series batch: " + batch.message());
  return std::move(batch).value();
}

}  // namespace

Result<RecordBatch> build_scores_table(const std::vector<std::pair<std::string, double>>& scores) {
  ArrayBuilder ids(DataType::of(TypeId::Utf8)), values(DataType::of(TypeId::Float64));
  for (const auto& [id, score] : scores) {
    ids.append_bytes(id);
    values.append_float(score);
  }
  auto id_col = ids.finish();
  auto score_col = values.finish();
  if (!id_col.ok()) return Error("scores batch: " + id_col.message());
  if (!score_col.ok()) return Error("scores batch: " + score_col.message());
  auto schema = std::make_shared<Schema>(
      Schema{{{"id", DataType::of(TypeId::Utf8), false}, {"score", DataType::of(TypeId::Float64), false}}});
  auto batch = make_record_batch(schema, {std::move(id_col).value(), std::move(score_col).value()},
                                 std::int64_t(scores.size()));
  if (!batch.ok()) return Error("scores batch: " + batch.message());
  return std::move(batch).value();
}

void add_series_function(FunctionCatalog& c) {
  c.add(TableFunction{"generate_series", [](const std::vector<TableArg>& args, const TableFunctionContext& ctx) {
                        return generate_series(args, ctx);
                      }});
}

void add_graph_table_functions(FunctionCatalog& c) {
  static const ov::core::GraphView kEmpty;
  c.add(TableFunction{"pagerank", [](const std::vector<TableArg>&, const TableFunctionContext& ctx) -> Result<RecordBatch> {
                        const ov::core::GraphView& view = ctx.view ? *ctx.view : kEmpty;
                        if (ctx.cancelled()) return Error(kCancelled);
                        auto scores = ov::compute::graph_view_pagerank(view, 0.85, 100);
                        if (ctx.cancelled()) return Error(kCancelled);
                        return build_scores_table(scores);
                      }});
  // Betweenness is quadratic and more in the graph's size: it stops between
  // chunks of sources once the statement is cancelled.
  c.add(TableFunction{"betweenness", [](const std::vector<TableArg>&, const TableFunctionContext& ctx) -> Result<RecordBatch> {
                        const ov::core::GraphView& view = ctx.view ? *ctx.view : kEmpty;
                        auto scores = ov::compute::betweenness_centrality_until(view, ctx.cancelled);
                        if (!scores) return Error(kCancelled);
                        return build_scores_table(*scores);
                      }});
}

}  // namespace ov::query::sql::udfs
