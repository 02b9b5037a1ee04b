// Result cells as JSON values, result tables, and the MessagePack form of
// a result row.
#include <gtest/gtest.h>

#include <cmath>

#include "ov/query/sql/result.hpp"
#include "ov/util/hex.hpp"

namespace ov::query::sql {
namespace {

using ov::types::Value;

ArrayRef one(DataType t, const std::function<void(ArrayBuilder&)>& fill) {
  ArrayBuilder b(std::move(t));
  fill(b);
  return b.finish().value();
}

std::string json(const Array& a, std::int64_t row = 0) {
  auto v = cell_to_json(a, row);
  return v.ok() ? ov::types::to_json_text(*v, false) : "error: " + v.message();
}

TEST(Render, CellsByType) {
  struct Case {
    const char* name;
    ArrayRef array;
    const char* expected;
    SqlValueKind kind;
  };
  using T = TypeId;
  const DataType f32_list = DataType::list(DataType::of(T::Float32));
  const DataType i64_list = DataType::list(DataType::of(T::Int64));
  const Case cases[] = {
      {"bool", one(DataType::of(T::Boolean), [](auto& b) { b.append_bool(true); }), "true", SqlValueKind::Boolean},
      {"negative int", one(DataType::of(T::Int32), [](auto& b) { b.append_int(-5); }), "-5", SqlValueKind::Integer},
      {"float32 widened exactly", one(DataType::of(T::Float32), [](auto& b) { b.append_float(0.1); }),
       "0.10000000149011612", SqlValueKind::Float},
      {"NaN", one(DataType::of(T::Float64), [](auto& b) { b.append_float(std::nan("")); }), "null", SqlValueKind::Float},
      {"infinity", one(DataType::of(T::Float64), [](auto& b) { b.append_float(HUGE_VAL); }), "null", SqlValueKind::Float},
      {"binary", one(DataType::of(T::Binary), [](auto& b) { b.append_bytes(std::string("\x01\x02", 2)); }), "[1,2]",
       SqlValueKind::Text},
      {"empty binary", one(DataType::of(T::Binary), [](auto& b) { b.append_bytes(""); }), "[]", SqlValueKind::Text},
      {"empty text", one(DataType::of(T::Utf8), [](auto& b) { b.append_bytes(""); }), R"("")", SqlValueKind::Text},
      {"null", one(DataType::of(T::Utf8), [](auto& b) { b.append_null(); }), "null", SqlValueKind::Text},
      {"null type", one(DataType::of(T::Null), [](auto& b) { b.append_null(); }), "null", SqlValueKind::Text},
      {"int list with a null", one(i64_list, [](auto& b) {
         b.begin_list();
         b.item().append_int(1);
         b.item().append_null();
         b.item().append_int(3);
         b.end_list();
       }),
       "[1,null,3]", SqlValueKind::Text},
      {"vector", one(f32_list, [](auto& b) {
         b.begin_list();
         b.item().append_float(0.5);
         b.item().append_float(2);
         b.end_list();
       }),
       "[0.5,2.0]", SqlValueKind::Vector},
      {"null vector", one(f32_list, [](auto& b) { b.append_null(); }), "null", SqlValueKind::Vector},
      {"text list shown as text", one(DataType::list(DataType::of(T::Utf8)), [](auto& b) {
         b.begin_list();
         b.item().append_bytes("a");
         b.item().append_bytes("b");
         b.end_list();
       }),
       R"("[a, b]")", SqlValueKind::Text},
      {"timestamp 1.5 s past midnight", one(DataType::of(T::Timestamp), [](auto& b) { b.append_int(1706659201500000); }),
       R"("2024-01-31T00:00:01.500")", SqlValueKind::Text},
      {"timestamp at midnight", one(DataType::of(T::Timestamp), [](auto& b) { b.append_int(1706659200000000); }),
       R"("2024-01-31T00:00:00")", SqlValueKind::Text},
      {"timestamp 1 microsecond past", one(DataType::of(T::Timestamp), [](auto& b) { b.append_int(1706659201000001); }),
       R"("2024-01-31T00:00:01.000001")", SqlValueKind::Text},
      {"date", one(DataType::of(T::Date32), [](auto& b) { b.append_int(19753); }), R"("2024-01-31")", SqlValueKind::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(*c.array), c.expected);
    EXPECT_EQ(value_kind_of(c.array->type), c.kind);
  }
}

TEST(Render, ResultTablesStopAtTheRowLimit) {
  auto schema = std::make_shared<Schema>(Schema{{{"k", DataType::of(TypeId::Int64), true}}});
  auto batch = [&](std::int64_t from, std::int64_t n) {
    ArrayBuilder b(DataType::of(TypeId::Int64));
    for (std::int64_t i = 0; i < n; ++i) b.append_int(from + i);
    return make_record_batch(schema, {b.finish().value()}, n).value();
  };
  auto r = batches_to_sql_result(*schema, {batch(0, 49999), batch(49999, 10)}).value();
  EXPECT_EQ(r.rows.size(), std::size_t(SQL_RESULT_ROW_LIMIT));
  EXPECT_EQ(r.rows.back()[0].as_uint(), 49999u);
  auto empty = batches_to_sql_result(*schema, {}).value();
  ASSERT_EQ(empty.columns.size(), 1u);
  EXPECT_EQ(empty.columns[0].name, "k");
  EXPECT_TRUE(empty.rows.empty());
}

TEST(Render, RowsEncodeInTheSmallestMessagePackForms) {
  auto hex = [](const std::vector<Value>& row) {
    auto b = encode_row_msgpack(row).value();
    return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  EXPECT_EQ(hex({Value(), Value(true), Value::i64(5), Value::i64(-1), Value::f64(1.0), Value("ab")}),
            "96c0c305ffcb3ff0000000000000a26162");
  EXPECT_EQ(hex({Value::i64(128), Value::i64(-33), Value::i64(65536)}), "93cc80d0dfce00010000");
  EXPECT_EQ(hex({Value(std::string(32, 'x'))}).substr(0, 6), "91d920");
  EXPECT_EQ(hex({Value(ov::types::Array(16, Value::i64(0)))}).substr(0, 8), "91dc0010");
  EXPECT_EQ(hex({Value(ov::types::Object{{"b", Value::i64(1)}, {"a", Value::i64(2)}})}), "9182a16102a16201");
  EXPECT_EQ(hex({}), "90");
}

}  // namespace
}  // namespace ov::query::sql
