// Rows shared by the SQL library and the Cypher executor: the binding rows
// a Cypher aggregate reads its values from, and the result rows of the
// graph procedures (a node as `node` and `nodeId`, then the algorithm's
// number for it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/types/value.hpp"

namespace ov::query::cypher {

using ov::types::Value;

// What the Cypher read executor answers: the result column names and at
// most 50,000 rows, each one MessagePack array of the row's values.
struct CypherResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::uint8_t>> rows;
};

// One binding row: a node variable's name maps to the node id; "@val@"
// and a name to the JSON text of a value binding; "@path@" and a name to
// the JSON text of a path binding; "@edge@" and a name to the JSON text
// of a relationship binding.
using CypherRow = std::map<std::string, std::string, std::less<>>;

// The argument of an aggregate: a variable, or a property of one.
struct AggregateArgument {
  std::string variable;
  std::optional<std::string> property;
};

// The property of a node as JSON; none when the node is absent, its
// properties do not decode, or the key is missing.
std::optional<Value> node_property(const ov::core::GraphView& view, std::string_view node_id, std::string_view key);

// The values an aggregate gathers from the rows of one group, one per row
// that yields a non-null value, in row order, read as they are taken.
class AggregateArgumentValues {
 public:
  AggregateArgumentValues(const std::vector<CypherRow>& rows, const ov::core::GraphView& view, AggregateArgument arg)
      : rows_(rows), view_(view), arg_(std::move(arg)) {}
  std::optional<Value> next();

 private:
  const std::vector<CypherRow>& rows_;
  const ov::core::GraphView& view_;
  AggregateArgument arg_;
  std::size_t pos_ = 0;
};

inline AggregateArgumentValues aggregate_argument_values(const std::vector<CypherRow>& rows,
                                                         const ov::core::GraphView& view, AggregateArgument arg) {
  return AggregateArgumentValues(rows, view, std::move(arg));
}

// A node value (bound as a node variable when yielded) or a JSON value.
struct NodeValue {
  std::string id;
  friend bool operator==(const NodeValue&, const NodeValue&) = default;
};
using ProcedureValue = std::variant<NodeValue, Value>;
using ProcedureRow = std::vector<std::pair<std::string, ProcedureValue>>;

// node, nodeId, then (column, score): a whole score below 9.007e15 in
// magnitude as an integer, other finite scores as floats, the rest null.
ProcedureRow score_row(std::string node_id, double score, const std::string& column);
std::vector<ProcedureRow> score_pairs_to_rows(std::vector<std::pair<std::string, double>> pairs,
                                              const std::string& column);
// One row per node of each group; the group's position (empty groups
// counted) is the third value.
std::vector<ProcedureRow> community_assignments_to_rows(std::vector<std::vector<std::string>> groups,
                                                        const std::string& column);
// The text under `key` in a procedure's configuration map; none without a
// map, without the key, or for a value that is not a string.
std::optional<std::string> procedure_config_string(const std::optional<ov::types::Object>& config,
                                                   std::string_view key);

}  // namespace ov::query::cypher
