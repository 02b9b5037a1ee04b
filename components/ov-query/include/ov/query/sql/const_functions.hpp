// The functions of the PostgreSQL client emulation that ignore their
// arguments' values: one value per row, whatever the arguments.
//   ConstTextUdf         any arguments (or none), a fixed text or null
//   ConstStringUdf       no argument, a fixed text
//   FormatTypeUdf        format_type(oid, ...): the type's name
//   PgTableIsVisibleUdf  pg_table_is_visible(...): true
// All are stable, return text (pg_table_is_visible boolean) and name their
// output column as the system's functions do.
#pragma once

#include <optional>
#include <string>

#include "ov/query/sql/functions.hpp"

namespace ov::query::sql {

struct ConstTextUdf {
  std::string name;
  std::optional<std::string> value;
  ScalarFunction function() const;
};

struct ConstStringUdf {
  std::string name;
  std::string value;
  ScalarFunction function() const;
};

struct FormatTypeUdf {
  ScalarFunction function() const;
};

struct PgTableIsVisibleUdf {
  ScalarFunction function() const;
};

// The name format_type gives a type number: 16 bool, 17 bytea, 19 name,
// 20 int8, 21 int2, 23 int4, 26 oid, 700 float4, 701 float8, 1021 _float4,
// 1043 varchar, 1114 timestamp, anything else text.
std::string format_type_name(std::optional<std::int64_t> oid);

}  // namespace ov::query::sql
