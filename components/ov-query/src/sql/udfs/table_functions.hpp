// The table functions of the sessions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql::udfs {

// generate_series(start, stop[, step]) over integer literals.
void add_series_function(FunctionCatalog& c);
// pagerank() and betweenness() over the session's graph view.
void add_graph_table_functions(FunctionCatalog& c);
// (id, score) rows as one batch.
Result<RecordBatch> build_scores_table(const std::vector<std::pair<std::string, double>>& scores);

}  // namespace ov::query::sql::udfs
