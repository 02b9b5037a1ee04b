// The stored bytes of the catalogue records and rows, and what the reader
// accepts beyond them, with its exact texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"
#include "ov/codec/engine.hpp"
#include "ov/sqltables/records.hpp"

using namespace ov::sqltables;
using namespace ov::sqltables::testing;

namespace {

Column id_column(ColumnType ty, std::optional<ColCheck> check) {
  Column c = col("id", std::move(ty), false);
  c.primary_key = true;
  c.serial = true;
  c.check = std::move(check);
  return c;
}

ColCheck gt(Value v) {
  ColCheck c;
  c.op = CmpOp::Gt;
  c.value = std::move(v);
  return c;
}

std::string row_hex(Row r) { return hex(encode_row(r).value()); }

template <class T, class Dec>
std::string read(Dec dec, std::string_view h) {
  auto r = dec(unhex(h));
  return r ? ov::codec::debug_text(*r) : "ERR " + r.message();
}

}  // namespace

TEST(SqlEncoding, SchemaBytes) {
  // The schema of t(id Int NOT NULL PRIMARY KEY SERIAL CHECK (id > 0)): 101 bytes.
  const std::string with_check =
      "82a46e616d65a174a7636f6c756d6e739188a46e616d65a26964a27479a3496e74a86e756c6c61626c65c2ab70726"
      "96d6172795f6b6579c3a6756e69717565c2a673657269616cc3a764656661756c74c0a5636865636b82a26f70a247"
      "74a576616c756500";
  // The same with BigInt and no check: 91 bytes.
  const std::string big_int =
      "82a46e616d65a174a7636f6c756d6e739188a46e616d65a26964a27479a6426967496e74a86e756c6c61626c65c2a"
      "b7072696d6172795f6b6579c3a6756e69717565c2a673657269616cc3a764656661756c74c0a5636865636bc0";
  struct Case { TableSchema s; std::string want; std::size_t len; };
  std::vector<Case> cases = {
      {schema("t", {id_column(ColumnType::make_Int(), gt(num(0)))}), with_check, 101},
      {schema("t", {id_column(ColumnType::make_BigInt(), std::nullopt)}), big_int, 91},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string bytes = encode_table_schema(c.s).value();
    EXPECT_EQ(bytes.size(), c.len);
    EXPECT_EQ(hex(bytes), c.want);
    auto back = decode_table_schema(bytes);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_TRUE(*back == c.s);
  }
  // A CHECK on its own.
  EXPECT_EQ(hex(ov::codec::to_msgpack(gt(num(5)))) , "82a26f70a24774a576616c756505");
}

TEST(SqlEncoding, CellAndTypeBytes) {
  ov::types::Object ba;
  ba["b"] = num(1);
  ba["a"] = num(2);
  struct Case { Row row; const char* want; };
  std::vector<Case> cases = {
      {{Cell::make_Null()}, "91a44e756c6c"},
      {{Cell::make_Int(5)}, "9181a3496e7405"},
      {{Cell::make_Int(-1)}, "9181a3496e74ff"},
      {{Cell::make_Int(200)}, "9181a3496e74ccc8"},
      {{Cell::make_Int(300)}, "9181a3496e74cd012c"},
      {{Cell::make_Int(-200)}, "9181a3496e74d1ff38"},
      {{Cell::make_Int(INT64_MAX)}, "9181a3496e74cf7fffffffffffffff"},
      {{Cell::make_Int(INT64_MIN)}, "9181a3496e74d38000000000000000"},
      {{Cell::make_Float(1.5)}, "9181a5466c6f6174cb3ff8000000000000"},
      {{Cell::make_Text("abc")}, "9181a454657874a3616263"},
      {{Cell::make_Bool(true)}, "9181a4426f6f6cc3"},
      {{Cell::make_Timestamp(0)}, "9181a954696d657374616d7000"},
      {{Cell::make_Bytes({0x01, 0xc8})}, "9181a5427974657392" "01ccc8"},
      {{Cell::make_Bytes({0x01, 0xff})}, "9181a542797465739201ccff"},
      {{Cell::make_Vector({1.0f})}, "9181a6566563746f7291ca3f800000"},
      {{Cell::make_Vector({1.0f, 2.5f})}, "9181a6566563746f7292ca3f800000ca40200000"},
      {{Cell::make_Json(Value(ba))}, "9181a44a736f6e82a16102a16201"},
      {{Cell::make_Json(Value())}, "9181a44a736f6ec0"},
      {{Cell::make_Int(1), Cell::make_Null(), Cell::make_Text("x")}, "9381a3496e7401a44e756c6c81a454657874a178"},
      {{}, "90"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string bytes = encode_row(c.row).value();
    EXPECT_EQ(hex(bytes), c.want);
    auto back = decode_row(bytes);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->size(), c.row.size());
    for (std::size_t i = 0; i < c.row.size(); ++i) EXPECT_TRUE((*back)[i] == c.row[i]) << i;
  }
  EXPECT_EQ(hex(ov::codec::to_msgpack(ColumnType::make_Vector(3))), "81a6566563746f7203");
  EXPECT_EQ(hex(ov::codec::to_msgpack(ColumnType::make_Vector(std::nullopt))), "81a6566563746f72c0");
  EXPECT_EQ(hex(ov::codec::to_msgpack(FunctionLanguage::Sql)), "a353716c");
}

TEST(SqlEncoding, NonFiniteFloatsAndJsonForms) {
  // NaN survives as a Float cell; inside a Json cell it reads back as null.
  std::string nan_cell = encode_row({Cell::make_Float(std::nan(""))}).value();
  auto back = decode_row(nan_cell).value();
  EXPECT_TRUE(std::isnan(*back[0].if_Float()));
  auto json_nan = decode_row(unhex("9181a44a736f6ecb7ff8000000000000")).value();
  EXPECT_TRUE(json_nan[0].if_Json()->is_null());
  // The JSON number 1.0 stays a float; a JSON null default reads back as none.
  auto one = decode_row(encode_row({Cell::make_Json(flt(1.0))}).value()).value();
  EXPECT_TRUE(one[0].if_Json()->is_float());
  Column c = col("c", ColumnType::make_Json());
  c.default_ = Value();
  auto s = decode_table_schema(encode_table_schema(schema("t", {c})).value()).value();
  EXPECT_FALSE(s.columns[0].default_.has_value());
}

TEST(SqlEncoding, FunctionAndAnnIndexRecords) {
  StoredFunction f;
  f.name = "f";
  f.args = {FunctionArg{"x", "int"}};
  f.returns = FunctionReturns::make_Table({FunctionArg{"y", "text"}});
  f.body = "select 1";
  f.language = FunctionLanguage::PlPgSql;
  std::string b = encode_stored_function(f).value();
  EXPECT_EQ(hex(b.substr(0, 1)), "85");
  EXPECT_TRUE(decode_stored_function(b).value() == f);
  AnnIndexPlan p;
  p.table = "docs";
  p.column = "emb";
  p.method = AnnMethod::IvfFlat;
  p.metric = VectorMetric::Cosine;
  std::string pb = encode_ann_index_plan(p).value();
  EXPECT_EQ(hex(pb), "86a46e616d65c0a57461626c65a4646f6373a6636f6c756d6ea3656d62a66d6574686f64a74976664"
                     "66c6174a66d6574726963a6436f73696e65ad69665f6e6f745f657869737473c2");
  EXPECT_TRUE(decode_ann_index_plan(pb).value() == p);
}

// The reader: what it accepts beyond the written form, and its refusals.
TEST(SqlEncoding, ReaderRules) {
  // Column field keys and values, hex.
  const std::string name = "a46e616d65a161 ";            // name: "a"
  const std::string ty = "a27479a3496e74 ";              // ty: "Int"
  const std::string nullable = "a86e756c6c61626c65c3 ";  // nullable: true
  const std::string pk = "ab7072696d6172795f6b6579c2 ";  // primary_key: false
  auto column = [](std::string_view h) { return read<Column>(
      [](std::string_view b) { return ov::codec::from_msgpack<Column>(ov::codec::as_bytes(b)); }, h); };
  const std::string plain = R"(Column { name: "a", ty: Int, nullable: true, primary_key: false, unique: false, )"
                            R"(serial: false, default: None, check: None })";
  struct Case { std::string in; std::string want; };
  std::vector<Case> cases = {
      // Four required fields are enough, in map or array form, in any key order.
      {"84 " + name + ty + nullable + pk, plain},
      {"84 " + pk + nullable + ty + name, plain},
      {"94 a161 a3496e74 c3 c2", plain},
      // Positions as keys; unknown keys and positions skipped with their values.
      {"84 00a161 01a3496e74 02c3 03c2", plain},
      {"86 " + name + ty + nullable + pk + "a378797a 81a1619101 08 92c0c0", plain},
      // A field name given as bin, a text value given as bin.
      {"84 c4046e616d65 c40161 " + ty + nullable + pk, plain},
      {"84 " + name + "a27479 c403496e74 " + nullable + pk, plain},
      {"83 " + name + ty + pk, "ERR missing field `nullable`"},
      {"85 " + name + ty + nullable + pk + "a46e616d65a162", "ERR duplicate field `name`"},
      {"85 " + name + ty + nullable + pk + "00a162", "ERR duplicate field `name`"},
      {"93 a161 a3496e74 c3", "ERR invalid length 3, expected struct Column with 8 elements"},
      {"99 a161 a3496e74 c3 c2 c2 c2 c0 c0 c0", "ERR array had incorrect length, expected 8"},
      {"c403 010203", "ERR invalid type: integer `1`, expected a string"},
      {"a161", "ERR invalid type: string \"a\", expected struct Column"},
      // ColumnType forms.
      {"84 " + name + "a2747981a3496e74c0 " + nullable + pk, plain},
      {"84 " + name + "a2747900 " + nullable + pk, plain},
      {"84 " + name + "a2747981a6566563746f72c0 " + nullable + pk,
       R"(Column { name: "a", ty: Vector(None), nullable: true, primary_key: false, unique: false, )"
       R"(serial: false, default: None, check: None })"},
      {"84 " + name + "a27479a6566563746f72 " + nullable + pk,
       "ERR invalid type: unit variant, expected newtype variant"},
      {"84 " + name + "a27479a3496e78 " + nullable + pk,
       "ERR unknown variant `Inx`, expected one of `Int`, `BigInt`, `Float`, `Double`, `Text`, `Bool`, "
       "`Timestamp`, `Bytes`, `Json`, `Vector`"},
      {"84 " + name + "a274790a " + nullable + pk, "ERR invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"84 " + name + "a27479a2c328 " + nullable + pk,
       "ERR string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"84 " + name + ty + "a86e756c6c61626c6501 " + pk, "ERR invalid type: integer `1`, expected a boolean"},
      // CHECK operators by index, by map, and refused forms.
      {"85 " + name + ty + nullable + pk + "a5636865636b82 a26f7004 a576616c756501",
       R"(Column { name: "a", ty: Int, nullable: true, primary_key: false, unique: false, )"
       R"(serial: false, default: None, check: Some(ColCheck { op: Gt, value: Number(1) }) })"},
      {"85 " + name + ty + nullable + pk + "a5636865636b82 a26f7006 a576616c756501",
       "ERR invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"85 " + name + ty + nullable + pk + "a5636865636b82 a26f70d004 a576616c756501",
       "ERR invalid type: integer `4`, expected variant identifier"},
      {"85 " + name + ty + nullable + pk + "a5636865636b82 a26f7081a2477401 a576616c756501",
       "ERR wrong msgpack marker FixPos(1)"},
      {"85 " + name + ty + nullable + pk + "a5636865636b82 a26f7082a24774c0a24c74c0 a576616c756501",
       "ERR array had incorrect length, expected 2"},
      // JSON values refuse bin and non-string keys.
      {"85 " + name + ty + nullable + pk + "a764656661756c74c40101",
       "ERR invalid type: byte array, expected any valid JSON value"},
      {"", "ERR IO error while reading marker: failed to fill whole buffer"},
      {"84 " + name + ty + nullable + "ab7072696d6172795f6b6579", "ERR IO error while reading marker: failed to fill whole buffer"},
      {"84 a46e616d65a5616263", "ERR IO error while reading data: unexpected end of file"},
      {"c1", "ERR wrong msgpack marker Reserved"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(column(c.in), c.want);
  }
}

TEST(SqlEncoding, RowReaderRules) {
  auto row = [](std::string_view h) {
    auto r = decode_row(unhex(h));
    if (!r) return "ERR " + r.message();
    std::string out;
    for (auto& c : *r) out += ov::codec::debug_text(c) + ";";
    return out;
  };
  struct Case { std::string in; std::string want; };
  std::vector<Case> cases = {
      {"93 a44e756c6c 00 81a44e756c6cc0", "Null;Null;Null;"},
      {"91 a3496e74", "ERR invalid type: unit variant, expected newtype variant"},
      {"91 09", "ERR invalid value: integer `9`, expected variant index 0 <= i < 9"},
      // The count found is named (as for a CHECK operator).
      {"91 82a3496e7401a3496e7402", "ERR array had incorrect length, expected 2"},
      {"91 81a3496e74cf8000000000000000", "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {"91 81a5427974657392 01 cd0100", "ERR invalid value: integer `256`, expected u8"},
      // Bytes and Vector payloads given as bin.
      {"91 81a542797465 73c40201ff", "Bytes([1, 255]);"},
      {"91 81a6566563746f72c4020102", "Vector([1.0, 2.0]);"},
      {"91 81a454657874c40178", "Text(\"x\");"},
      {"91 81a454657874a2c328", "ERR string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"91 81a5466c6f6174 05", "Float(5.0);"},
      {"91 81a4426f6f6c 01", "ERR invalid type: integer `1`, expected a boolean"},
      // Trailing bytes after the row are ignored.
      {"91 81a3496e7405 ffff", "Int(5);"},
      {"81 a3496e7405", "ERR invalid type: map, expected a sequence"},
      // A declared count the bytes cannot back fails on missing bytes.
      {"dd ffffffff 81a3496e7405", "ERR IO error while reading marker: failed to fill whole buffer"},
      {"91 81a3496e74", "ERR IO error while reading marker: failed to fill whole buffer"},
      {"91 81a3496e74cd01", "ERR IO error while reading data: failed to fill whole buffer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(row(c.in), c.want);
  }
}

TEST(SqlEncoding, RecordDefaultsAndPositionalForms) {
  // StoredFunction without language reads as Sql, in both forms.
  const std::string args = "a461726773 90 ";
  const std::string fn_map = "84 a46e616d65a166 " + args + "a772657475726e7381a6536361 6c6172a3696e74 a4626f6479a131";
  EXPECT_EQ(decode_stored_function(unhex(fn_map)).value().language, FunctionLanguage::Sql);
  EXPECT_EQ(decode_stored_function(unhex("94 a166 90 81a6536361 6c6172a3696e74 a131")).value().language,
            FunctionLanguage::Sql);
  // AnnIndexPlan: name may be left out of a map, not out of an array.
  auto plan = decode_ann_index_plan(unhex("85 a57461626c65a174 a6636f6c756d6ea163 a66d6574686f6400 "
                                          "a66d657472696302 ad69665f6e6f745f657869737473c3"));
  ASSERT_TRUE(plan.ok()) << plan.message();
  EXPECT_FALSE(plan->name.has_value());
  EXPECT_EQ(plan->metric, VectorMetric::InnerProduct);
  auto short_plan = decode_ann_index_plan(unhex("95 c0 a174 a163 00 00"));
  ASSERT_FALSE(short_plan.ok());
  EXPECT_EQ(short_plan.message(), "invalid length 5, expected struct AnnIndexPlan with 6 elements");
}

TEST(SqlEncoding, NestingBudget) {
  // The row's array and the JSON arrays count; the variant's map does not.
  auto nested = [](int n) {
    std::string h = "91 81a44a736f6e ";
    for (int i = 0; i < n; ++i) h += "91";
    return h + "c0";
  };
  EXPECT_TRUE(decode_row(unhex(nested(1022))).ok());
  auto deep = decode_row(unhex(nested(1023)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "depth limit exceeded");
}
