// The system's own SQL functions, registered in the function catalogue's
// order: those of every graph session, and the fixed set of the session
// over supplied tables.
#pragma once

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql {

void add_graph_system_functions(FunctionCatalog& catalog);
void add_tables_system_functions(FunctionCatalog& catalog);

}  // namespace ov::query::sql
