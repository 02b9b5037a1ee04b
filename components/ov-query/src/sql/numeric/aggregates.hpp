// The numeric SQL functions: zscore, covariance, svd, pca and kmeans.
#pragma once

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql::numeric {

void add_numeric_functions(FunctionCatalog& c);
// The two helpers the binder writes a zscore call with: zscore_input (the
// argument as a float) and zscore_value (value, mean, mean of squares).
void add_zscore_helpers(FunctionCatalog& c);

}  // namespace ov::query::sql::numeric
