// The system's own SQL functions, registered in the function catalogue's
// order: those of every graph session, and the fixed set of the session
// over supplied tables.
#pragma once

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql {

// Every graph session: json_get, json_get_f64, json_get_i64, doxal_decay,
// vector_l2, vector_cosine, vector_ip, time_bucket, bm25_match,
// bm25_score, bm25_snippet, the table functions pagerank and betweenness,
// then the two sets below.
void add_graph_system_functions(FunctionCatalog& catalog);
// The session over supplied tables: the accessors, time_bucket, the text
// search functions and the two sets below.
void add_tables_system_functions(FunctionCatalog& catalog);
// greatest, least, int4range, tsrange, range_contains, range_overlaps,
// range_contains_range, range_contained_by and generate_series.
void register_pg_compat_functions(FunctionCatalog& catalog);
// cosine_sim, l2_normalize, zscore and the aggregates covariance, svd,
// pca and kmeans.
void register_numeric_functions(FunctionCatalog& catalog);

}  // namespace ov::query::sql
