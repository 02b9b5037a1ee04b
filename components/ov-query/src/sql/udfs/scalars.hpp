// The system's scalar SQL functions, in groups as the sessions take them.
#pragma once

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql::udfs {

// json_get, json_get_f64, json_get_i64.
void add_json_scalars(FunctionCatalog& c);
// time_bucket and the three text-search functions.
void add_search_scalars(FunctionCatalog& c);
// The accessors, doxal_decay, the vector distances and the search group.
void add_graph_scalars(FunctionCatalog& c);
// greatest, least and the range functions.
void add_pg_compat_scalars(FunctionCatalog& c);
// cosine_sim, l2_normalize.
void add_numeric_scalars(FunctionCatalog& c);

}  // namespace ov::query::sql::udfs
