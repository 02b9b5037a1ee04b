#include "ov/query/cypher/rows.hpp"

#include <cmath>

#include "ov/codec/json.hpp"
#include "ov/types/json_bridge.hpp"

namespace ov::query::cypher {

std::optional<Value> node_property(const ov::core::GraphView& view, std::string_view node_id, std::string_view key) {
  auto props = view.view_node_properties(node_id);
  if (!props) return std::nullopt;
  auto it = props->find(key);
  if (it == props->end()) return std::nullopt;
  return it->second;
}

namespace {

// Unreadable JSON counts as null.
Value json_or_null(std::string_view text) {
  auto j = ov::codec::parse_json_text(text);
  return j.ok() ? ov::types::value_from_json(*j) : Value();
}

}  // namespace

std::optional<Value> AggregateArgumentValues::next() {
  while (pos_ < rows_.size()) {
    const CypherRow& row = rows_[pos_++];
    std::optional<Value> v;
    if (!arg_.property) {
      if (auto it = row.find("@path@" + arg_.variable); it != row.end()) v = json_or_null(it->second);
      else if (auto val = row.find("@val@" + arg_.variable); val != row.end()) v = json_or_null(val->second);
      else if (auto node = row.find(arg_.variable); node != row.end()) v = Value(node->second);
    } else if (auto node = row.find(arg_.variable); node != row.end()) {
      v = node_property(view_, node->second, *arg_.property).value_or(Value());
    }
    if (v && !v->is_null()) return v;
  }
  return std::nullopt;
}

namespace {

Value score_value(double score) {
  if (std::isfinite(score) && score == std::trunc(score) && std::abs(score) < 9.007e15) {
    const auto i = std::int64_t(score);
    return i >= 0 ? Value::u64(std::uint64_t(i)) : Value::i64(i);
  }
  if (std::isfinite(score)) return Value::f64(score);
  return Value();
}

}  // namespace

ProcedureRow score_row(std::string node_id, double score, const std::string& column) {
  ProcedureRow row;
  row.emplace_back("node", NodeValue{node_id});
  row.emplace_back("nodeId", NodeValue{std::move(node_id)});
  row.emplace_back(column, score_value(score));
  return row;
}

std::vector<ProcedureRow> score_pairs_to_rows(std::vector<std::pair<std::string, double>> pairs,
                                              const std::string& column) {
  std::vector<ProcedureRow> rows;
  rows.reserve(pairs.size());
  for (auto& [id, score] : pairs) rows.push_back(score_row(std::move(id), score, column));
  return rows;
}

std::vector<ProcedureRow> community_assignments_to_rows(std::vector<std::vector<std::string>> groups,
                                                        const std::string& column) {
  std::vector<ProcedureRow> rows;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (auto& id : groups[g]) {
      ProcedureRow row;
      row.emplace_back("node", NodeValue{id});
      row.emplace_back("nodeId", NodeValue{std::move(id)});
      row.emplace_back(column, Value::u64(g));
      rows.push_back(std::move(row));
    }
  return rows;
}

std::optional<std::string> procedure_config_string(const std::optional<ov::types::Object>& config,
                                                   std::string_view key) {
  if (!config) return std::nullopt;
  auto it = config->find(key);
  if (it == config->end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

}  // namespace ov::query::cypher
