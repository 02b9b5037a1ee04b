// Vector-index pre-selection: a k-nearest-neighbour SELECT over a table
// with a vector-index definition runs over the k rows a transient index
// and an exact ranking choose, instead of computing the distance for every
// row. Only the plain shape narrows: one SELECT over one table, no WHERE,
// GROUP BY, HAVING, DISTINCT, aggregate, window, subquery or OFFSET, one
// ascending ORDER BY of column <op> literal and an integer LIMIT. Any
// other statement runs over the whole table, which gives the exact answer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/sqltables/records.hpp"
#include "sql/translate.hpp"

namespace ov::query::sql::ann {

struct KnnShape {
  std::string table;
  std::string column;
  std::string value;  // the literal's text
  std::size_t k = 0;
  ov::sqltables::VectorMetric metric = ov::sqltables::VectorMetric::L2;
};

// The shape of a parsed statement, when it is the plain k-NN SELECT; the
// catalogue tells scalar calls from aggregates.
std::optional<KnnShape> match_knn_select(const Node* stmt, const FunctionCatalog& functions);

// The k rows nearest to `query` by `metric` (nearest first), through an
// approximate index of `method` and an exact ranking of its candidates;
// none when the column is not a list of Float32, k is 0, or fewer than k
// rows hold a vector of the query's length; none too once `stop` answers
// true while the index is built (the statement was cancelled).
std::optional<RecordBatch> select_nearest_rows(const RecordBatch& batch, std::string_view column,
                                               ov::sqltables::AnnMethod method, ov::sqltables::VectorMetric metric,
                                               std::span<const float> query, std::size_t k,
                                               const std::function<bool()>& stop = [] { return false; });

}  // namespace ov::query::sql::ann
