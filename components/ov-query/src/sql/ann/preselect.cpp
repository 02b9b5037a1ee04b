#include "sql/ann/preselect.hpp"

#include <algorithm>
#include <cmath>

#include "ov/ann/flat.hpp"
#include "ov/ann/hnsw.hpp"
#include "ov/ann/ivfpq.hpp"
#include "ov/util/text.hpp"

namespace ov::query::sql::ann {

namespace {

using ov::sqltables::AnnMethod;
using ov::sqltables::VectorMetric;

constexpr std::uint64_t kIndexSeed = 15074067;

std::string str_of(const Node* n) {
  return n && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string ? n->string->sval : "";
}

// Expressions that read only the current row: names, literals, operators
// and calls of scalar functions over such expressions. Anything else
// (subqueries, aggregates, windows) could see the narrowed table or
// depend on the rows left out.
bool row_local(const Node* n, const FunctionCatalog& functions, int depth = 0) {
  if (!n || depth > 64) return false;
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_COLUMN_REF:
    case PG_QUERY__NODE__NODE_A_CONST:
    case PG_QUERY__NODE__NODE_PARAM_REF: return true;
    case PG_QUERY__NODE__NODE_TYPE_CAST: return row_local(n->type_cast->arg, functions, depth + 1);
    case PG_QUERY__NODE__NODE_A_EXPR:
      return n->a_expr->kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP &&
             (!n->a_expr->lexpr || row_local(n->a_expr->lexpr, functions, depth + 1)) &&
             row_local(n->a_expr->rexpr, functions, depth + 1);
    case PG_QUERY__NODE__NODE_FUNC_CALL: {
      const auto* f = n->func_call;
      if (f->over || f->agg_star || f->agg_distinct || f->n_agg_order || f->agg_filter || f->n_funcname == 0)
        return false;
      const std::string name = str_of(f->funcname[f->n_funcname - 1]);
      if (functions.aggregate(name) || !functions.scalar(name) || name == "zscore") return false;
      for (std::size_t i = 0; i < f->n_args; ++i)
        if (!row_local(f->args[i], functions, depth + 1)) return false;
      return true;
    }
    default: return false;
  }
}

std::optional<VectorMetric> metric_of(std::string_view op) {
  if (op == "<->") return VectorMetric::L2;
  if (op == "<=>") return VectorMetric::Cosine;
  if (op == "<#>") return VectorMetric::InnerProduct;
  return std::nullopt;
}

ov::ann::AnnMetric ann_metric(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return ov::ann::AnnMetric::Cosine;
    case VectorMetric::InnerProduct: return ov::ann::AnnMetric::InnerProduct;
    default: return ov::ann::AnnMetric::L2;
  }
}

}  // namespace

std::optional<KnnShape> match_knn_select(const Node* stmt, const FunctionCatalog& functions) {
  if (!stmt || stmt->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return std::nullopt;
  const auto* s = stmt->select_stmt;
  if (s->op != PG_QUERY__SET_OPERATION__SETOP_NONE || s->with_clause || s->n_distinct_clause || s->where_clause ||
      s->n_group_clause || s->having_clause || s->n_window_clause || s->limit_offset || s->n_values_lists ||
      s->into_clause || s->n_locking_clause || s->n_from_clause != 1 || s->n_sort_clause != 1 || !s->limit_count ||
      s->limit_option != PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_COUNT)
    return std::nullopt;
  const Node* from = s->from_clause[0];
  if (from->node_case != PG_QUERY__NODE__NODE_RANGE_VAR) return std::nullopt;
  const auto* rv = from->range_var;
  if (rv->catalogname && *rv->catalogname) return std::nullopt;
  if (rv->schemaname && *rv->schemaname && std::string_view(rv->schemaname) != "public") return std::nullopt;
  for (std::size_t i = 0; i < s->n_target_list; ++i) {
    const auto* t = s->target_list[i]->res_target;
    if (!t || !row_local(t->val, functions)) return std::nullopt;
  }
  const Node* limit = s->limit_count;
  if (limit->node_case != PG_QUERY__NODE__NODE_A_CONST || limit->a_const->isnull ||
      limit->a_const->val_case != PG_QUERY__A__CONST__VAL_IVAL || limit->a_const->ival->ival < 1)
    return std::nullopt;
  const auto* sort = s->sort_clause[0]->sort_by;
  if (!sort || (sort->sortby_dir != PG_QUERY__SORT_BY_DIR__SORTBY_DEFAULT &&
                sort->sortby_dir != PG_QUERY__SORT_BY_DIR__SORTBY_ASC) ||
      sort->sortby_nulls == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST || !sort->node ||
      sort->node->node_case != PG_QUERY__NODE__NODE_A_EXPR)
    return std::nullopt;
  const auto* e = sort->node->a_expr;
  if (e->kind != PG_QUERY__A__EXPR__KIND__AEXPR_OP || e->n_name != 1 || !e->lexpr || !e->rexpr) return std::nullopt;
  auto metric = metric_of(str_of(e->name[0]));
  if (!metric || e->lexpr->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return std::nullopt;
  const auto* col = e->lexpr->column_ref;
  if (col->n_fields == 0 || col->fields[col->n_fields - 1]->node_case != PG_QUERY__NODE__NODE_STRING)
    return std::nullopt;
  const Node* value = e->rexpr;
  if (value->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) value = value->type_cast->arg;
  if (!value || value->node_case != PG_QUERY__NODE__NODE_A_CONST || value->a_const->isnull ||
      value->a_const->val_case != PG_QUERY__A__CONST__VAL_SVAL)
    return std::nullopt;
  KnnShape shape;
  shape.table = rv->relname ? rv->relname : "";
  shape.column = str_of(col->fields[col->n_fields - 1]);
  shape.value = value->a_const->sval->sval;
  shape.k = std::size_t(limit->a_const->ival->ival);
  shape.metric = *metric;
  return shape;
}

std::optional<RecordBatch> select_nearest_rows(const RecordBatch& batch, std::string_view column, AnnMethod method,
                                               VectorMetric metric, std::span<const float> query, std::size_t k,
                                               const std::function<bool()>& stop) {
  if (k == 0 || query.empty()) return std::nullopt;
  const Schema& schema = *batch.schema;
  const std::string want = ov::util::ascii_lower(column);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < schema.fields.size() && !at; ++i)
    if (ov::util::ascii_lower(schema.fields[i].name) == want) at = i;
  if (!at) return std::nullopt;
  const DataType& type = schema.fields[*at].type;
  if (!type.is_list() || type.item_type().id != TypeId::Float32) return std::nullopt;
  const Array& list = *batch.columns[*at];
  const Array& items = *list.child;
  const std::size_t dim = query.size();

  // Candidates: rows whose vector has the query's length and no null element.
  std::vector<std::uint32_t> rows;
  std::vector<ov::ann::AnnItem> vectors;
  for (std::int64_t r = 0; r < batch.num_rows; ++r) {
    if (list.is_null(r)) continue;
    const auto [b, e] = list.list_range(r);
    if (std::size_t(e - b) != dim) continue;
    ov::ann::AnnItem item{vectors.size(), {}};
    item.vector.reserve(dim);
    bool whole = true;
    for (std::int64_t j = b; j < e && whole; ++j) {
      whole = !items.is_null(j);
      item.vector.push_back(items.float32_at(j));
    }
    if (!whole) continue;
    rows.push_back(std::uint32_t(r));
    vectors.push_back(std::move(item));
  }
  const std::size_t n = vectors.size();
  if (n < k) return std::nullopt;
  const std::size_t cand = std::min(std::max<std::size_t>(16 * k, 64), n);

  std::vector<std::uint64_t> pool;
  if (method == AnnMethod::Hnsw) {
    ov::ann::HnswParams p;
    p.dim = dim;
    p.max_connections = 16;
    p.max_connections0 = 32;
    p.ef_construction = 200;
    p.seed = kIndexSeed;
    p.level_mult = 1.0 / std::log(16.0);
    p.metric = ann_metric(metric);
    ov::ann::HnswIndex index(p);
    for (const auto& v : vectors) {
      if (v.id % 1024 == 0 && stop()) return std::nullopt;
      if (!index.insert(v.id, v.vector).ok()) return std::nullopt;
    }
    auto found = index.search(query, cand, cand);
    if (!found.ok()) return std::nullopt;
    for (const auto& nb : *found) pool.push_back(nb.id);
  } else {
    ov::ann::IvfPqParams p;
    p.dim = dim;
    p.nlist = std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, std::uint64_t(std::floor(std::sqrt(double(n))))));
    p.m = 1;
    p.kmeans_iters = 15;
    p.opq_iters = 0;
    p.seed = kIndexSeed;
    std::vector<std::vector<float>> training;
    training.reserve(n);
    for (const auto& v : vectors) training.push_back(v.vector);
    if (stop()) return std::nullopt;
    auto index = ov::ann::train(p, training);
    if (!index.ok() || !ov::ann::add(*index, vectors).ok()) return std::nullopt;
    ov::ann::IvfPqSearchParams sp;
    sp.nprobe = p.nlist;
    sp.refine = true;
    sp.refine_factor = 16;
    auto found = ov::ann::ivfpq_search(*index, query, cand, sp);
    if (!found.ok()) return std::nullopt;
    for (const auto& nb : *found) pool.push_back(nb.id);
  }

  ov::ann::FlatIndex flat(dim);
  if (!flat.add_batch(vectors).ok()) return std::nullopt;
  auto nearest = flat.search_candidates(query, pool, k, ann_metric(metric));
  if (!nearest.ok() || nearest->empty()) return std::nullopt;
  std::vector<std::uint32_t> chosen;
  for (const auto& nb : *nearest) chosen.push_back(rows[nb.id]);
  auto out = take_rows(batch, chosen);
  if (!out.ok()) return std::nullopt;
  return std::move(out).value();
}

}  // namespace ov::query::sql::ann
