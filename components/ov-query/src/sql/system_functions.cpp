#include "ov/query/sql/system_functions.hpp"

namespace ov::query::sql {

void add_graph_system_functions(FunctionCatalog&) {}

void add_tables_system_functions(FunctionCatalog&) {}

}  // namespace ov::query::sql
