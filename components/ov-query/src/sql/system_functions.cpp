#include "ov/query/sql/system_functions.hpp"

#include "sql/numeric/aggregates.hpp"
#include "sql/udfs/scalars.hpp"
#include "sql/udfs/table_functions.hpp"

namespace ov::query::sql {

void register_pg_compat_functions(FunctionCatalog& catalog) {
  udfs::add_pg_compat_scalars(catalog);
  udfs::add_series_function(catalog);
}

void register_numeric_functions(FunctionCatalog& catalog) {
  udfs::add_numeric_scalars(catalog);
  numeric::add_numeric_functions(catalog);
}

void add_graph_system_functions(FunctionCatalog& catalog) {
  udfs::add_graph_scalars(catalog);
  udfs::add_graph_table_functions(catalog);
  register_pg_compat_functions(catalog);
  register_numeric_functions(catalog);
}

void add_tables_system_functions(FunctionCatalog& catalog) {
  udfs::add_json_scalars(catalog);
  udfs::add_search_scalars(catalog);
  register_pg_compat_functions(catalog);
  register_numeric_functions(catalog);
}

}  // namespace ov::query::sql
