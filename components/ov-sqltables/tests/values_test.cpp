// Column types, vector texts, value coercion, cell conversion for ALTER
// COLUMN ... TYPE, CHECK evaluation and the columnar shape of user tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "ov/codec/engine.hpp"
#include "ov/sqltables/values.hpp"

using namespace ov::sqltables;
using namespace ov::sqltables::testing;

namespace {

std::string shown(const ov::Result<Cell>& r) { return r ? ov::codec::debug_text(*r) : "ERR " + r.message(); }

Value arr(std::vector<Value> v) { return Value(ov::types::Array(std::move(v))); }

}  // namespace

TEST(SqlColumnTypes, ParseColumnType) {
  struct Case { const char* text; std::string want; };
  std::vector<Case> cases = {
      {"VARCHAR(255)", "Text"}, {"  Text  ", "Text"}, {"Double Precision", "Double"},
      {"timestamp(3) with time zone", "Timestamp"}, {"double  precision", "ERR unsupported column type `double  precision`"},
      {"serial", "Int"}, {"BIGSERIAL", "BigInt"}, {"int4", "Int"}, {"float4", "Float"}, {"float8", "Double"},
      {"uuid", "Text"}, {"bytea", "Bytes"}, {"jsonb", "Json"}, {"boolean", "Bool"},
      {"vector(0)", "Vector(None)"}, {"vector()", "Vector(None)"}, {"vector(-3)", "Vector(None)"},
      {"vector(3", "Vector(None)"}, {"vector", "Vector(None)"}, {"VECTOR( +8 )", "Vector(Some(8))"},
      {"vector(18446744073709551616)", "Vector(None)"},
      {"numeric(10,2)", "ERR unsupported column type `numeric`"},
      {"serial4", "ERR unsupported column type `serial4`"}, {"smallserial", "ERR unsupported column type `smallserial`"},
      {"(3)", "ERR unsupported column type ``"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_column_type(c.text);
    EXPECT_EQ(r ? ov::codec::debug_text(*r) : "ERR " + r.message(), c.want);
  }
}

TEST(SqlColumnTypes, VectorTexts) {
  struct Case { const char* text; std::vector<float> want; const char* err; };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases = {
      {"[1, 2.5, -3e2]", {1.0f, 2.5f, -300.0f}, nullptr},
      {"[ 1 ,2 ]", {1.0f, 2.0f}, nullptr},
      {"1,2", {1.0f, 2.0f}, nullptr},
      {"[[1,2]]", {1.0f, 2.0f}, nullptr},
      {"[]", {}, nullptr},
      {"   ", {}, nullptr},
      {"[inf, -Infinity]", {inf, -inf}, nullptr},
      {"[.5, 1., +2]", {0.5f, 1.0f, 2.0f}, nullptr},
      {"[1e300]", {inf}, nullptr},
      {"[1,,2]", {}, "invalid vector element ``"},
      {"[,1]", {}, "invalid vector element ``"},
      {"[1,]", {}, "invalid vector element ``"},
      {"[1;2, x]", {}, "invalid vector element `1;2`"},
      {"[0x10]", {}, "invalid vector element `0x10`"},
      {"[1e]", {}, "invalid vector element `1e`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_vector_literal(c.text);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_TRUE(std::isnan(parse_vector_element(" NaN ").value()));
}

TEST(SqlColumnTypes, ProjectedColumns) {
  std::vector<std::pair<std::string, std::string>> as = {{"name", "text"}, {"age", "integer"}, {"id", "text"},
                                                         {"id", "int"}, {"\xc3\x89t\xc3\xa9", "text"}};
  EXPECT_EQ(match_projected_columns({"Name", "AGE"}, as).value(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(match_projected_columns({"AGE", "name", "id"}, as).value(), (std::vector<std::size_t>{1, 0, 2}));
  auto miss = match_projected_columns({"score"}, as);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.message(), "cypher(): projected column `score` not in AS list");
  // Only ASCII letters fold.
  EXPECT_FALSE(match_projected_columns({"\xc3\xa9t\xc3\xa9"}, as).ok());
}

TEST(SqlValues, CoerceValue) {
  ov::types::Object a1;
  a1["a"] = num(1);
  struct Case { Value v; ColumnType ty; bool nullable; std::string want; };
  std::vector<Case> cases = {
      {Value::u64(INT64_MAX), ColumnType::make_Int(), true, "Int(9223372036854775807)"},
      {Value::u64(std::uint64_t(INT64_MAX) + 1), ColumnType::make_BigInt(), true,
       "ERR expected an integer, got `9223372036854775808`"},
      {flt(3.0), ColumnType::make_Int(), true, "ERR expected an integer, got `3.0`"},
      {str("42"), ColumnType::make_Int(), true, "ERR expected an integer, got `\"42\"`"},
      {num(7), ColumnType::make_Float(), true, "Float(7.0)"},
      {Value::u64(UINT64_MAX), ColumnType::make_Double(), true, "Float(1.8446744073709552e19)"},
      {Value(true), ColumnType::make_Text(), true, "Text(\"true\")"},
      {Value(a1), ColumnType::make_Text(), true, "Text(\"{\\\"a\\\":1}\")"},
      {flt(1e300), ColumnType::make_Text(), true, "Text(\"1e300\")"},
      {num(1), ColumnType::make_Bool(), true, "ERR expected a boolean, got `1`"},
      {str("2024-01-01"), ColumnType::make_Timestamp(), true,
       "ERR expected a timestamp as integer microseconds, got `\"2024-01-01\"`"},
      {num(-1), ColumnType::make_Timestamp(), true, "Timestamp(-1)"},
      {str("hi"), ColumnType::make_Bytes(), true, "Bytes([104, 105])"},
      {arr({num(1), num(256)}), ColumnType::make_Bytes(), true, "ERR invalid byte in bytes literal: `256`"},
      {arr({flt(1.0)}), ColumnType::make_Bytes(), true, "ERR invalid byte in bytes literal: `1.0`"},
      {num(5), ColumnType::make_Bytes(), true, "ERR expected bytes, got `5`"},
      {arr({num(1), str("x")}), ColumnType::make_Vector(std::nullopt), true,
       "ERR vector element is not a number: `\"x\"`"},
      {arr({num(1), num(2), num(3)}), ColumnType::make_Vector(2), true,
       "ERR vector has 3 dimensions, column declares 2"},
      {arr({}), ColumnType::make_Vector(std::nullopt), true, "Vector([])"},
      {arr({flt(1e300)}), ColumnType::make_Vector(std::nullopt), true, "Vector([inf])"},
      {str("[1, 2]"), ColumnType::make_Vector(2), true, "Vector([1.0, 2.0])"},
      {str("[1, x]"), ColumnType::make_Vector(2), true, "ERR invalid vector element `x`"},
      {Value(true), ColumnType::make_Vector(std::nullopt), true,
       "ERR expected a vector (array or '[...]' text), got `true`"},
      {Value(), ColumnType::make_Json(), false, "ERR NULL value in a NOT NULL column"},
      {Value(), ColumnType::make_Int(), true, "Null"},
      {Value(a1), ColumnType::make_Json(), false, "Json(Object {\"a\": Number(1)})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(coerce_value(c.v, c.ty, c.nullable)), c.want);
  }
}

TEST(SqlValues, CellToJson) {
  struct Case { Cell cell; const char* json; };
  std::vector<Case> cases = {
      {Cell::make_Null(), "null"},
      {Cell::make_Int(-3), "-3"},
      {Cell::make_Float(std::nan("")), "null"},
      {Cell::make_Float(0.5), "0.5"},
      {Cell::make_Timestamp(1000000), "1000000"},
      {Cell::make_Bytes({0x00, 0xff}), "[0,255]"},
      {Cell::make_Vector({0.1f, std::numeric_limits<float>::infinity()}), "[0.10000000149011612,null]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(compact_json_text(cell_to_json(c.cell)), c.json);
  }
  // Bytes round-trip through their JSON form.
  Cell b = Cell::make_Bytes({0x00, 0xff});
  EXPECT_TRUE(coerce_value(cell_to_json(b), ColumnType::make_Bytes(), false).value() == b);
}

TEST(SqlValues, ConvertCellForAlter) {
  struct Case { Cell cell; ColumnType to; bool nullable; std::string want; };
  std::vector<Case> cases = {
      {Cell::make_Text(" 42 "), ColumnType::make_Int(), true, "Int(42)"},
      {Cell::make_Text("4.2"), ColumnType::make_Int(), true, "ERR expected an integer, got `\"4.2\"`"},
      {Cell::make_Float(3.0), ColumnType::make_Int(), true, "Int(3)"},
      {Cell::make_Float(3.5), ColumnType::make_Int(), true, "ERR expected an integer, got `3.5`"},
      {Cell::make_Float(1e300), ColumnType::make_BigInt(), true, "Int(9223372036854775807)"},
      {Cell::make_Float(-1e300), ColumnType::make_Timestamp(), true, "Timestamp(-9223372036854775808)"},
      {Cell::make_Float(std::nan("")), ColumnType::make_Int(), true, "Null"},
      {Cell::make_Float(std::nan("")), ColumnType::make_Int(), false, "ERR NULL value in a NOT NULL column"},
      {Cell::make_Text("Yes"), ColumnType::make_Bool(), true, "Bool(true)"},
      {Cell::make_Text(" off "), ColumnType::make_Bool(), true, "Bool(false)"},
      {Cell::make_Text("maybe"), ColumnType::make_Bool(), true, "ERR expected a boolean, got `\"maybe\"`"},
      {Cell::make_Text("inf"), ColumnType::make_Double(), true, "Null"},
      {Cell::make_Text("2.5"), ColumnType::make_Float(), true, "Float(2.5)"},
      {Cell::make_Int(0), ColumnType::make_Bool(), true, "Bool(false)"},
      {Cell::make_Int(7), ColumnType::make_Text(), true, "Text(\"7\")"},
      {Cell::make_Bool(true), ColumnType::make_Int(), true, "Int(1)"},
      {Cell::make_Bool(true), ColumnType::make_Float(), true, "ERR expected a float, got `true`"},
      {Cell::make_Vector({0.1f}), ColumnType::make_Text(), true, "Text(\"[0.10000000149011612]\")"},
      {Cell::make_Vector({1.0f, 2.0f, 3.0f}), ColumnType::make_Vector(4), true, "Vector([1.0, 2.0, 3.0])"},
      {Cell::make_Text("[1,2]"), ColumnType::make_Vector(3), true, "ERR vector has 2 dimensions, column declares 3"},
      {Cell::make_Bytes({1, 2}), ColumnType::make_Vector(std::nullopt), true, "Vector([1.0, 2.0])"},
      {Cell::make_Vector({}), ColumnType::make_Bytes(), true, "Bytes([])"},
      {Cell::make_Vector({1.0f}), ColumnType::make_Bytes(), true, "ERR invalid byte in bytes literal: `1.0`"},
      {Cell::make_Text("hi"), ColumnType::make_Bytes(), true, "Bytes([104, 105])"},
      {Cell::make_Int(5), ColumnType::make_BigInt(), false, "Int(5)"},
      {Cell::make_Float(1.5), ColumnType::make_Double(), false, "Float(1.5)"},
      {Cell::make_Null(), ColumnType::make_Text(), false, "ERR NULL value in a NOT NULL column"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(convert_cell_for_alter(c.cell, c.to, c.nullable)), c.want);
  }
}

TEST(SqlValues, CheckSatisfied) {
  auto check = [](CmpOp op, Value v) {
    ColCheck c;
    c.op = op;
    c.value = std::move(v);
    return c;
  };
  struct Case { ColCheck check; Value v; bool want; };
  std::vector<Case> cases = {
      {check(CmpOp::Lt, str("m")), str("apple"), true},
      {check(CmpOp::Lt, str("m")), str("Zebra"), true},
      {check(CmpOp::Lt, str("m")), str("zoo"), false},
      {check(CmpOp::Eq, num(1)), flt(1.0), false},
      {check(CmpOp::Gt, num(0)), flt(0.5), true},
      {check(CmpOp::Ge, num(0)), num(0), true},
      {check(CmpOp::Ne, Value(true)), Value(false), false},
      {check(CmpOp::Ne, Value(true)), Value(true), false},
      {check(CmpOp::Ne, num(1)), num(2), true},
      {check(CmpOp::Lt, num(5)), str("a"), false},
      {check(CmpOp::Gt, num(100)), Value(), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(check_satisfied(cases[i].check, cases[i].v), cases[i].want);
  }
}

TEST(SqlValues, ColumnarShape) {
  TableSchema s = schema("t", {col("i", ColumnType::make_Int(), false), col("ts", ColumnType::make_Timestamp()),
                               col("f", ColumnType::make_Double()), col("j", ColumnType::make_Json()),
                               col("b", ColumnType::make_Bool()), col("by", ColumnType::make_Bytes()),
                               col("v", ColumnType::make_Vector(3))});
  std::vector<ColumnarField> want = {{"i", ColumnarType::Int64, false},      {"ts", ColumnarType::Int64, true},
                                     {"f", ColumnarType::Float64, true},     {"j", ColumnarType::Utf8, true},
                                     {"b", ColumnarType::Boolean, true},     {"by", ColumnarType::Binary, true},
                                     {"v", ColumnarType::Float32List, true}};
  EXPECT_EQ(user_table_columnar_schema(s), want);
  ov::types::Object a1;
  a1["a"] = num(1);
  Cell ts = Cell::make_Timestamp(1000000), three = Cell::make_Int(3), js = Cell::make_Json(Value(a1)),
       jx = Cell::make_Json(str("x")), n = Cell::make_Null(), fl = Cell::make_Float(2.5);
  EXPECT_EQ(columnar_int64(&ts), 1000000);
  EXPECT_EQ(columnar_float64(&three), 3.0);
  EXPECT_EQ(columnar_utf8(&js), "{\"a\":1}");
  EXPECT_EQ(columnar_utf8(&jx), "\"x\"");
  EXPECT_EQ(columnar_utf8(&fl), "2.5");
  EXPECT_EQ(columnar_utf8(&n), std::nullopt);
  EXPECT_EQ(columnar_int64(nullptr), std::nullopt);
  EXPECT_EQ(columnar_boolean(&three), std::nullopt);
  EXPECT_EQ(columnar_float32_list(&n), nullptr);
}
