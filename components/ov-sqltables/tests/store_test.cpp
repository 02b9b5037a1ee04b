// The store file: catalogue reads, views, functions, extensions, vector-index
// listing, table definitions, row writes with their constraints, and
// operation lists that apply whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.hpp"
#include "ov/codec/engine.hpp"
#include "ov/sqltables/table_ops.hpp"
#include "ov/sqltables/values.hpp"

using namespace ov::sqltables;
using namespace ov::sqltables::testing;
using ov::types::PropertyFilter;
using ov::types::CompareOp;

namespace {

std::string err(const ov::Status& s) { return s ? "OK" : s.message(); }
template <class T>
std::string err(const ov::Result<T>& r) { return r ? "OK" : r.message(); }

// The rows of a table as text, one "[cells]" per row.
std::string dump(const SqlTableStore& st, std::string_view table) {
  auto rows = read_user_table(st, table);
  if (!rows) return "ERR " + rows.message();
  std::string out;
  for (auto& r : *rows) {
    out += "[";
    for (std::size_t i = 0; i < r.size(); ++i) out += (i ? " " : "") + compact_json_text(cell_to_json(r[i]));
    out += "]";
  }
  return out;
}

std::uint64_t counter(SqlTableStore& st, std::string_view table) {
  auto txn = st.kv().begin_read().value();
  auto seq = txn.find_table("__sql_seq__").value();
  if (!seq) return 0;
  auto v = txn.get(*seq, table).value();
  if (!v) return 0;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::uint8_t((*v)[i]);
  return n;
}

// Row ids of a table, from the keys.
std::vector<std::uint64_t> row_ids(SqlTableStore& st, std::string_view table) {
  std::vector<std::uint64_t> ids;
  auto txn = st.kv().begin_read().value();
  auto rows = txn.find_table("__sql_rows__").value();
  if (!rows) return ids;
  std::string prefix = ov::kvs::key::encode_str(table);
  EXPECT_TRUE(txn.scan(*rows, ov::kvs::Range::with_prefix(prefix), [&](std::string_view k, std::string_view) {
    ov::kvs::key::Reader r(k);
    (void)r.str();
    ids.push_back(r.u64().value());
    return true;
  }).ok());
  return ids;
}

Insert ins(std::string table, std::vector<std::string> cols, std::vector<std::vector<Value>> rows) {
  return Insert{std::move(table), std::move(cols), std::move(rows)};
}

PropertyFilter eq(std::string key, Value v) { return PropertyFilter::compare(std::move(key), CompareOp::Eq, std::move(v)); }
PropertyFilter all() { return PropertyFilter::all_of({}); }

// t(id Int serial, name Text)
TableSchema serial_table(std::string name = "t") {
  Column id = col("id", ColumnType::make_Int(), false);
  id.serial = true;
  return schema(std::move(name), {id, col("name", ColumnType::make_Text())});
}

void put_raw(SqlTableStore& st, std::string_view table, std::string_view key, std::string_view value) {
  auto w = st.kv().begin_write().value();
  auto t = w.open_table(table).value();
  ASSERT_TRUE(w.put(t, key, value).ok());
  ASSERT_TRUE(w.commit().ok());
}

}  // namespace

TEST(SqlStore, FreshFileReadsEmpty) {
  FreshStore f;
  EXPECT_FALSE(load_table_schema(f.store, "t").value().has_value());
  EXPECT_TRUE(list_table_names(f.store).value().empty());
  EXPECT_TRUE(list_views(f.store).value().empty());
  EXPECT_TRUE(list_stored_functions(f.store).value().empty());
  EXPECT_TRUE(list_ann_indexes(f.store).value().empty());
  EXPECT_EQ(dump(f.store, "t"), "ERR table `t` does not exist");
  // Nothing exists in the file until a write transaction opens it.
  auto txn = f.store.kv().begin_read().value();
  EXPECT_FALSE(txn.find_table("__sql_catalog__").value().has_value());
}

TEST(SqlStore, PlacementAndFileMode) {
  struct Case { SqlTablesPlacement p; std::optional<std::string> want; };
  std::vector<Case> cases = {
      {{"/x/a.kvs", "/d"}, "/x/a.kvs"},
      {{"", "/d"}, "/d/sql_tables.kvs"},
      {{std::nullopt, "/d"}, "/d/sql_tables.kvs"},
      {{"", ""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sql_tables_path(c.p), c.want);
  FreshStore f;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table()}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that cannot be created names the path and the store's reason.
  auto bad = open_sql_table_store(f.dir.file("missing/dir/x.kvs"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("open sql table store: ", 0), 0u) << bad.message();
}

TEST(SqlStore, ListingsAreSortedBytewise) {
  FreshStore f;
  for (const char* n : {"b", "a", "B"}) {
    ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table(n)}).ok());
    ASSERT_TRUE(create_view(f.store, std::string("v") + n, std::string("select ") + n, false).ok());
  }
  EXPECT_EQ(list_table_names(f.store).value(), (std::vector<std::string>{"B", "a", "b"}));
  auto views = list_views(f.store).value();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0], (std::pair<std::string, std::string>{"vB", "select B"}));
  // Vector-index definitions come in key order, whatever their names.
  AnnIndexPlan p1, p2;
  p1.name = "zz";
  p1.table = "t";
  p2.name = "aa";
  p2.table = "u";
  put_raw(f.store, "__sql_ann_indexes__", "k1", encode_ann_index_plan(p1).value());
  put_raw(f.store, "__sql_ann_indexes__", "k2", encode_ann_index_plan(p2).value());
  auto plans = list_ann_indexes(f.store).value();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].name, "zz");
  put_raw(f.store, "__sql_ann_indexes__", "k3", "\x81");
  EXPECT_EQ(err(list_ann_indexes(f.store)), "decode ann index: IO error while reading marker: failed to fill whole buffer");
}

TEST(SqlStore, ViewsFunctionsAndExtensions) {
  FreshStore f;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table("t")}).ok());
  EXPECT_EQ(err(create_view(f.store, "t", "select 1", true)), "`t` is a table; cannot create a view with that name");
  EXPECT_EQ(err(create_view(f.store, "v", "select 1", false)), "OK");
  EXPECT_EQ(err(create_view(f.store, "v", "select 2", false)), "view `v` already exists");
  EXPECT_EQ(err(create_view(f.store, "v", "select 2", true)), "OK");
  EXPECT_EQ(list_views(f.store).value()[0].second, "select 2");
  EXPECT_EQ(drop_view(f.store, "nope", true).value(), false);
  EXPECT_EQ(err(drop_view(f.store, "nope", false)), "view `nope` does not exist");

  StoredFunction fn;
  fn.name = "v";  // a view and a function may share a name
  fn.returns = FunctionReturns::make_Scalar("int");
  fn.body = "select 1";
  EXPECT_EQ(err(create_function(f.store, fn, false)), "OK");
  EXPECT_EQ(err(create_function(f.store, fn, false)), "function `v` already exists");
  fn.name = "t";
  EXPECT_EQ(err(create_function(f.store, fn, true)), "`t` is a table; cannot create a function with that name");
  EXPECT_EQ(list_stored_functions(f.store).value().size(), 1u);
  EXPECT_EQ(err(drop_function(f.store, "x", false)), "function `x` does not exist");
  EXPECT_TRUE(drop_function(f.store, "v", false).value());
  put_raw(f.store, "__sql_functions__", "bad", "\x93\x01");
  EXPECT_EQ(err(list_stored_functions(f.store)).rfind("decode function: ", 0), 0u);

  EXPECT_TRUE(create_extension(f.store, "vector").value());
  EXPECT_FALSE(create_extension(f.store, "vector").value());
  auto txn = f.store.kv().begin_read().value();
  auto ext = txn.find_table("__sql_extensions__").value();
  EXPECT_EQ(txn.get(*ext, "vector").value(), std::optional<std::string>(""));
  EXPECT_FALSE(drop_extension(f.store, "x", true).value());
  EXPECT_EQ(err(drop_extension(f.store, "x", false)), "extension `x` does not exist");
  EXPECT_TRUE(drop_extension(f.store, "vector", false).value());
}

TEST(SqlStore, RowIdsAndSerialValues) {
  FreshStore f;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table("a")}).ok());
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table("ab")}).ok());
  EXPECT_EQ(counter(f.store, "a"), 0u);
  ASSERT_TRUE(apply_table_op(f.store, ins("a", {"name"}, {{str("x")}, {str("y")}, {str("z")}})).ok());
  EXPECT_EQ(row_ids(f.store, "a"), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(counter(f.store, "a"), 3u);
  EXPECT_EQ(dump(f.store, "a"), R"([1 "x"][2 "y"][3 "z"])");
  // The rows of `ab` stay apart from those of `a`.
  ASSERT_TRUE(apply_table_op(f.store, ins("ab", {"name"}, {{str("q")}})).ok());
  EXPECT_EQ(dump(f.store, "a"), R"([1 "x"][2 "y"][3 "z"])");
  // Deleting does not give ids back; an explicit serial value still advances.
  ASSERT_TRUE(apply_table_op(f.store, Delete{"a", all()}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("a", {"id", "name"}, {{num(50), str("w")}})).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("a", {}, {{}})).ok());
  EXPECT_EQ(row_ids(f.store, "a"), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(dump(f.store, "a"), R"([50 "w"][5 null])");
  // Rename keeps ids and counter; drop and create start again at 0.
  ASSERT_TRUE(apply_table_op(f.store, RenameTable{"a", "c"}).ok());
  EXPECT_EQ(row_ids(f.store, "c"), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(counter(f.store, "c"), 5u);
  EXPECT_EQ(dump(f.store, "a"), "ERR table `a` does not exist");
  ASSERT_TRUE(apply_table_op(f.store, DropTable{"c"}).ok());
  EXPECT_TRUE(row_ids(f.store, "c").empty());
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table("c")}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("c", {"name"}, {{str("n")}})).ok());
  EXPECT_EQ(row_ids(f.store, "c"), (std::vector<std::uint64_t>{0}));
  // Zero rows: the counter entry is written and nothing else.
  ASSERT_TRUE(apply_table_op(f.store, ins("ab", {"name"}, {})).ok());
  EXPECT_EQ(counter(f.store, "ab"), 1u);
}

TEST(SqlStore, InsertConstraints) {
  FreshStore f;
  Column id = col("id", ColumnType::make_Int(), false);
  id.primary_key = true;
  Column name = col("name", ColumnType::make_Text(), false);
  Column score = col("score", ColumnType::make_Float());
  score.check = ColCheck{CmpOp::Gt, num(0)};
  Column tag = col("tag", ColumnType::make_Text());
  tag.unique = true;
  tag.default_ = str("none");
  Column word = col("word", ColumnType::make_Text());
  word.check = ColCheck{CmpOp::Lt, str("m")};
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("t", {id, name, score, tag, word})}).ok());
  struct Case { Insert op; std::string want; };
  std::vector<Case> cases = {
      {ins("t", {"id", "name"}, {{num(1), str("a")}}), "OK"},
      {ins("t", {"id", "name", "nope"}, {{num(2), str("b"), num(0)}}), "column `nope` does not exist in table `t`"},
      {ins("t", {"id", "name"}, {{num(2), str("b")}, {num(3)}}), "INSERT column/value count mismatch: 2 columns, 1 values"},
      {ins("t", {"id"}, {{num(2)}}), "column `name` is NOT NULL and was not supplied"},
      {ins("t", {"id", "name"}, {{num(2), Value()}}), "NULL value in a NOT NULL column"},
      {ins("t", {"id", "name", "score"}, {{num(2), str("b"), num(-1)}}), "new row violates CHECK constraint on column `score`"},
      {ins("t", {"id", "name", "score", "tag"}, {{num(2), str("b"), flt(0.5), Value()}}), "OK"},
      {ins("t", {"id", "name"}, {{num(1), str("dup")}}), "duplicate key value violates unique constraint on column `id`"},
      // The default fills `tag`, which is unique: a second default collides.
      {ins("t", {"id", "name"}, {{num(3), str("c")}}), "duplicate key value violates unique constraint on column `tag`"},
      {ins("t", {"id", "name", "tag"}, {{num(3), str("c"), Value()}, {num(4), str("d"), Value()}}), "OK"},
      {ins("t", {"id", "name", "tag"}, {{num(5), str("e"), str("None")}}), "OK"},
      {ins("t", {"id", "name", "word", "tag"}, {{num(6), str("f"), str("apple"), Value()}, {num(7), str("g"), str("Zebra"), Value()}}),
       "OK"},
      {ins("t", {"id", "name", "word"}, {{num(8), str("h"), str("zoo")}}), "new row violates CHECK constraint on column `word`"},
      {ins("t", {"name", "id", "name", "tag"}, {{str("first"), num(9), str("later"), Value()}}), "OK"},
      {ins("nope", {}, {}), "table `nope` does not exist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err(apply_table_op(f.store, c.op)), c.want);
  }
  EXPECT_EQ(dump(f.store, "t"),
            R"([1 "a" null "none" null][2 "b" 0.5 null null][3 "c" null null null][4 "d" null null null])"
            R"([5 "e" null "None" null][6 "f" null null "apple"][7 "g" null null "Zebra"][9 "later" null null null])");
  // Failed statements handed out no ids: 8 rows, 8 ids.
  EXPECT_EQ(counter(f.store, "t"), 8u);
}

TEST(SqlStore, UniqueKeysCompareByJsonText) {
  FreshStore f;
  Column x = col("x", ColumnType::make_Float());
  x.unique = true;
  Column s = col("s", ColumnType::make_Text());
  s.unique = true;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("u", {x, s})}).ok());
  EXPECT_EQ(err(apply_table_op(f.store, ins("u", {"x", "s"}, {{flt(0.0), str("Abc")}, {flt(-0.0), str("abc")}}))), "OK");
  EXPECT_EQ(err(apply_table_op(f.store, ins("u", {"x"}, {{num(0)}}))),
            "duplicate key value violates unique constraint on column `x`");
}

TEST(SqlStore, UpdateAndDelete) {
  FreshStore f;
  Column n = col("n", ColumnType::make_Int());
  n.check = ColCheck{CmpOp::Lt, num(100)};
  Column k = col("k", ColumnType::make_Text());
  k.unique = true;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("t", {n, k})}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("t", {"n", "k"}, {{num(1), str("a")}, {num(2), str("b")}, {num(3), str("c")}})).ok());
  auto up = apply_table_op(f.store, Update{"t", {{"n", num(20)}}, eq("k", str("b"))});
  ASSERT_TRUE(up.ok()) << up.message();
  EXPECT_EQ(up->rows.size(), 1u);
  EXPECT_EQ(dump(f.store, "t"), R"([1 "a"][20 "b"][3 "c"])");
  struct Case { TableOp op; std::string want; };
  std::vector<Case> cases = {
      {Update{"t", {{"zz", num(1)}}, eq("k", str("none"))}, "column `zz` does not exist in table `t`"},
      {Update{"t", {{"n", str("x")}}, eq("k", str("none"))}, "expected an integer, got `\"x\"`"},
      {Update{"t", {{"n", num(500)}}, eq("k", str("a"))}, "updated row violates CHECK constraint on column `n`"},
      {Update{"t", {{"k", str("a")}}, eq("k", str("c"))}, "duplicate key value violates unique constraint on column `k`"},
      {Update{"t", {}, all()}, "OK"},
      {Delete{"t", eq("k", str("none"))}, "OK"},
      {Delete{"nope", all()}, "table `nope` does not exist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err(apply_table_op(f.store, c.op)), c.want);
  }
  auto del = apply_table_op(f.store, Delete{"t", PropertyFilter::compare("n", CompareOp::Lt, num(10))});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->rows.size(), 2u);
  EXPECT_EQ(dump(f.store, "t"), R"([20 "b"])");
}

TEST(SqlStore, TableDefinitions) {
  FreshStore f;
  Column id = col("id", ColumnType::make_Int(), false);
  id.primary_key = true;
  id.unique = true;
  Column v = col("v", ColumnType::make_Text());
  v.check = ColCheck{CmpOp::Ne, str("")};
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("t", {id, v})}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("t", {"id", "v"}, {{num(1), str(" 1")}, {num(2), str("x")}})).ok());
  Column added = col("extra", ColumnType::make_Int(), false);
  added.default_ = num(7);
  struct Case { TableOp op; std::string want; };
  std::vector<Case> cases = {
      {CreateTable{schema("t", {id})}, "table `t` already exists"},
      {CreateTable{schema("t", {id}), true}, "OK"},
      {CreateTable{schema(std::string(600, 'n'), {id})},
       "table name is too long for the table store: 600 bytes (at most 501)"},
      {DropTable{"nope"}, "table `nope` does not exist"},
      {DropTable{"nope", true}, "OK"},
      {AddColumn{"t", col("v", ColumnType::make_Int())}, "column `v` already exists in table `t`"},
      {AddColumn{"t", added}, "OK"},
      {DropColumn{"t", "nope"}, "column `nope` does not exist in table `t`"},
      {DropColumn{"t", "nope", true}, "OK"},
      {RenameColumn{"t", "nope", "v"}, "column `v` already exists in table `t`"},
      {RenameColumn{"t", "nope", "w"}, "column `nope` does not exist in table `t`"},
      {RenameColumn{"t", "v", "v"}, "OK"},
      {RenameTable{"ghost", "ghost"}, "OK"},
      {RenameTable{"ghost", "g2"}, "table `ghost` does not exist"},
      {RenameTable{"t", std::string(600, 'n')}, "table name is too long for the table store: 600 bytes (at most 501)"},
      {AlterColumnType{"t", "nope", ColumnType::make_Int()}, "column `nope` does not exist in table `t`"},
      {AlterColumnType{"t", "v", ColumnType::make_Int()}, "cannot ALTER COLUMN `v` TYPE: expected an integer, got `\"x\"`"},
      {DropConstraint{"t", "t_v_key"}, "constraint `t_v_key` does not exist on table `t`"},
      {DropConstraint{"t", "t_v_key", true}, "OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(err(apply_table_op(f.store, c.op)), c.want);
  }
  // Old rows read NULL in the added NOT NULL column.
  EXPECT_EQ(dump(f.store, "t"), R"([1 " 1" null][2 "x" null])");
  ASSERT_TRUE(apply_table_op(f.store, DropColumn{"t", "extra"}).ok());
  // After a failed ALTER nothing changed; a converting one rewrites the rows.
  ASSERT_TRUE(apply_table_op(f.store, Update{"t", {{"v", str("2")}}, eq("id", num(2))}).ok());
  ASSERT_TRUE(apply_table_op(f.store, AlterColumnType{"t", "v", ColumnType::make_Int()}).ok());
  EXPECT_EQ(dump(f.store, "t"), R"([1 1][2 2])");
  EXPECT_EQ(load_table_schema(f.store, "t").value()->columns[1].ty, ColumnType::make_Int());
  // Constraints: the primary key name clears both flags.
  ASSERT_TRUE(apply_table_op(f.store, DropConstraint{"t", "t_pkey"}).ok());
  auto s = load_table_schema(f.store, "t").value();
  EXPECT_FALSE(s->columns[0].primary_key || s->columns[0].unique);
  EXPECT_FALSE(s->columns[0].nullable);
  EXPECT_EQ(err(apply_table_op(f.store, DropConstraint{"t", "t_pkey"})), "constraint `t_pkey` does not exist on table `t`");
  ASSERT_TRUE(apply_table_op(f.store, DropConstraint{"t", "t_v_check"}).ok());
  EXPECT_FALSE(load_table_schema(f.store, "t").value()->columns[1].check.has_value());
  // Renames.
  ASSERT_TRUE(apply_table_op(f.store, RenameColumn{"t", "v", "w"}).ok());
  EXPECT_EQ(load_table_schema(f.store, "t").value()->columns[1].name, "w");
  EXPECT_EQ(err(apply_table_op(f.store, DropColumn{"t", "w"})), "OK");
  EXPECT_EQ(err(apply_table_op(f.store, DropColumn{"t", "id", true})), "cannot drop the only column `id` of table `t`");
  EXPECT_EQ(dump(f.store, "t"), "[1][2]");
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("T", {id})}).ok());
  EXPECT_EQ(err(apply_table_op(f.store, RenameTable{"t", "T"})), "table `T` already exists");
}

TEST(SqlStore, DropColumnKeepsShortRowsAndOrder) {
  FreshStore f;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("t", {col("a", ColumnType::make_Int())})}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("t", {"a"}, {{num(1)}})).ok());
  ASSERT_TRUE(apply_table_op(f.store, AddColumn{"t", col("b", ColumnType::make_Int())}).ok());
  ASSERT_TRUE(apply_table_op(f.store, AddColumn{"t", col("c", ColumnType::make_Int())}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("t", {"a", "b", "c"}, {{num(2), num(3), num(4)}})).ok());
  ASSERT_TRUE(apply_table_op(f.store, DropColumn{"t", "b"}).ok());
  EXPECT_EQ(dump(f.store, "t"), "[1 null][2 4]");
  // The short row was stored back with its one cell.
  auto txn = f.store.kv().begin_read().value();
  auto rows = txn.find_table("__sql_rows__").value();
  auto first = txn.get(*rows, ov::kvs::key::Builder().str("t").u64(0).take()).value();
  EXPECT_EQ(hex(*first), "9181a3496e7401");
}

TEST(SqlStore, AlterTypeThatWouldDuplicateAKeyChangesNothing) {
  FreshStore f;
  Column k = col("k", ColumnType::make_Text());
  k.unique = true;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{schema("t", {k})}).ok());
  ASSERT_TRUE(apply_table_op(f.store, ins("t", {"k"}, {{str(" 1")}, {str("1")}})).ok());
  EXPECT_EQ(err(apply_table_op(f.store, AlterColumnType{"t", "k", ColumnType::make_Int()})),
            "duplicate key value violates unique constraint on column `k`");
  EXPECT_EQ(dump(f.store, "t"), R"([" 1"]["1"])");
  EXPECT_EQ(load_table_schema(f.store, "t").value()->columns[0].ty, ColumnType::make_Text());
}

TEST(SqlStore, OperationListsApplyWhole) {
  FreshStore f;
  std::vector<TableOp> ok_list = {CreateTable{serial_table("t")}, ins("t", {"name"}, {{str("a")}, {str("b")}}),
                                  Update{"t", {{"name", str("z")}}, eq("name", str("a"))},
                                  CreateTable{serial_table("t"), true}};
  EXPECT_EQ(apply_table_ops(f.store, ok_list).value(), 3u);
  EXPECT_EQ(dump(f.store, "t"), R"([1 "z"][2 "b"])");
  EXPECT_EQ(apply_table_ops(f.store, {}).value(), 0u);
  std::vector<TableOp> bad_list = {CreateTable{serial_table("u")}, ins("u", {"name"}, {{str("x")}}),
                                   ins("missing", {}, {{}})};
  EXPECT_EQ(err(apply_table_ops(f.store, bad_list)), "table `missing` does not exist");
  EXPECT_FALSE(load_table_schema(f.store, "u").value().has_value());
  EXPECT_EQ(counter(f.store, "u"), 0u);
  EXPECT_EQ(apply_counting_insert(f.store, ins("t", {"name"}, {{str("c")}, {str("d")}, {str("e")}})).value(), 3u);
}

TEST(SqlStore, DamagedEntriesFailClearly) {
  FreshStore f;
  ASSERT_TRUE(apply_table_op(f.store, CreateTable{serial_table("t")}).ok());
  put_raw(f.store, "__sql_seq__", "t", "abc");
  EXPECT_EQ(err(apply_table_op(f.store, ins("t", {"name"}, {{str("a")}}))), "corrupt row-id counter for table `t`");
  put_raw(f.store, "__sql_rows__", ov::kvs::key::Builder().str("t").u64(9).take(), "\xc1");
  EXPECT_EQ(dump(f.store, "t"), "ERR decode row: wrong msgpack marker Reserved");
  put_raw(f.store, "__sql_catalog__", "t", "\x80");
  EXPECT_EQ(err(load_table_schema(f.store, "t")), "decode schema: missing field `name`");
  EXPECT_EQ(dump(f.store, "t"), "ERR decode schema: missing field `name`");
}
