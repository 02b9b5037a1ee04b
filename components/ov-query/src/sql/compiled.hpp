// A statement translated for SQLite: the SQLite text (client text never
// reaches it: every literal is a bound parameter), the parameters, the
// relations served as virtual tables and the function call sites, and the
// output columns with their static types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ov/query/sql/functions.hpp"
#include "ov/query/sql/types.hpp"
#include "sql/provider.hpp"

namespace ov::query::sql {

struct BoundParam {
  enum class Kind : std::uint8_t { Null, Int, Float, Text, Blob } kind = Kind::Null;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  friend bool operator==(const BoundParam&, const BoundParam&) = default;
};

// Virtual table "r{index}" declares `columns` (batch column positions) as
// c{position}.
struct RelationUse {
  std::shared_ptr<BatchTableProvider> provider;
  std::vector<std::size_t> columns;
};

// One SQLite function registered for the statement under `sqlite_name`,
// with the argument types its call sites were bound with.
struct FunctionUse {
  std::string sqlite_name;
  const ScalarFunction* scalar = nullptr;
  const AggregateFunction* aggregate = nullptr;
  std::vector<SqlType> arg_types;
  SqlType result;
};

struct OutputColumn {
  std::string name;
  SqlType type;
};

struct CompiledStatement {
  std::string sql;
  std::vector<BoundParam> params;
  std::vector<RelationUse> relations;
  std::vector<FunctionUse> functions;
  std::vector<OutputColumn> output;
  // EXPLAIN: the plan of `sql` is the result, one line per row.
  bool explain = false;
  // Function definitions made for this statement alone.
  std::vector<std::shared_ptr<const void>> owned;
};

}  // namespace ov::query::sql
