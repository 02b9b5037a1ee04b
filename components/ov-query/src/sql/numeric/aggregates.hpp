// The numeric SQL functions: zscore, covariance, svd, pca and kmeans.
#pragma once

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql::numeric {

void add_numeric_functions(FunctionCatalog& c);
// The helpers the binder writes a zscore call with: zscore_input (the
// argument as a float), the window aggregate zscore_stats ([mean,
// variance]) and zscore_value (value, stats).
void add_zscore_helpers(FunctionCatalog& c);

}  // namespace ov::query::sql::numeric
