// A small graph and helpers that run statements over it and show results
// as compact text, so that cases read as tables of SQL and expected rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ov/core/value_codec.hpp"
#include "ov/query/sql/exec.hpp"

namespace ov::query::sql::testing {

using ov::types::Value;

inline ov::core::Bytes props(const ov::types::Object& o) { return ov::core::encode_value(Value(o)).value(); }

// Nodes a {name 'x', score 5}, b {score 2.5}; edge a -> b.
inline std::shared_ptr<ov::core::GraphView> small_graph() {
  auto v = std::make_shared<ov::core::GraphView>();
  v->view_add_node("a", props({{"name", Value("x")}, {"score", Value::i64(5)}}));
  v->view_add_node("b", props({{"score", Value::f64(2.5)}}));
  v->view_add_edge("a", "b", props({{"w", Value::i64(1)}}));
  return v;
}

inline std::string show(const Value& v) { return ov::types::to_json_text(v, false); }

// "[[1,\"x\"],[2,null]]"
inline std::string show_rows(const SqlResult& r) {
  std::string s = "[";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    s += i ? ",[" : "[";
    for (std::size_t c = 0; c < r.rows[i].size(); ++c) s += (c ? "," : "") + show(r.rows[i][c]);
    s += "]";
  }
  return s + "]";
}

inline std::string show_columns(const SqlResult& r) {
  std::string s;
  for (std::size_t i = 0; i < r.columns.size(); ++i) s += (i ? "," : "") + r.columns[i].name;
  return s;
}

struct Engine {
  std::shared_ptr<ov::core::GraphView> view = small_graph();
  SqlEngineOptions options;
  std::vector<UserTableBatch> user_tables;
  std::vector<std::pair<std::string, std::string>> views;
  std::vector<ov::sqltables::StoredFunction> functions;

  Result<SqlResult> run(const std::string& sql, const CancelFlag& cancel = new_cancel_flag()) const {
    GraphSqlInputs in;
    in.view = view;
    in.user_tables = user_tables;
    in.views = views;
    in.functions = functions;
    return execute_sql_on_graph(std::move(in), sql, cancel, options);
  }
  // The rows as text, or "error: " and the message.
  std::string rows(const std::string& sql) const {
    auto r = run(sql);
    if (!r.ok()) return "error: " + r.message();
    return show_rows(*r);
  }
};

struct Case {
  const char* sql;
  const char* expected;  // rows, or "error: ..."
};

inline void run_cases(const Engine& e, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(e.rows(c.sql), c.expected);
  }
}

}  // namespace ov::query::sql::testing
