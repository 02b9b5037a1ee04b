// The execution entries: result shapes, the row limit, spilling,
// cancellation, parameters, supplied tables and concurrent calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ov/query/arrow_ipc.hpp"
#include "ov/util/testing/temp_dir.hpp"
#include "sql/sqlite_run.hpp"
#include "sql_fixture.hpp"

namespace ov::query::sql {
namespace {

using testing::Engine;
namespace fs = std::filesystem;

Engine many_nodes(int n) {
  Engine e;
  e.view = std::make_shared<ov::core::GraphView>();
  for (int i = 0; i < n; ++i) e.view->view_add_node("n" + std::to_string(100000 + i), testing::props({{"k", Value::i64(i)}}));
  return e;
}

std::vector<fs::path> spill_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().rfind("ov-query-sql-spill-", 0) == 0) out.push_back(entry.path());
  return out;
}

TEST(Exec, ResultsStopAtTheLimitAndSayTheyWereCut) {
  Engine e = many_nodes(300);
  auto r = e.run("SELECT a.id, b.id FROM nodes a, nodes b ORDER BY 1, 2");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rows.size(), std::size_t(SQL_RESULT_ROW_LIMIT));
  EXPECT_TRUE(r->truncated);
  auto exact = e.run("SELECT a.id FROM nodes a, nodes b LIMIT 50000");
  EXPECT_EQ(exact->rows.size(), 50000u);
  EXPECT_FALSE(exact->truncated);
}

TEST(Exec, SpilledResultsEqualTheInMemoryOnesAndLeaveNoFile) {
  ov::util::testing::TempDir tmp("ov-query-spill-test");
  Engine spilled = many_nodes(260), in_memory = many_nodes(260);
  spilled.options.spill_rows = 3;
  spilled.options.temp_dir = tmp.path;
  const char* q = "SELECT a.id, b.k FROM nodes a, nodes b ORDER BY 1, 2";
  auto a = spilled.run(q);
  auto b = in_memory.run(q);
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(testing::show_rows(*a), testing::show_rows(*b));
  EXPECT_TRUE(a->truncated);
  EXPECT_TRUE(spill_files(tmp.path).empty());
  // A failing statement that already spilled leaves no file either.
  auto failed = spilled.run("SELECT 1 / (a.k - 100) FROM nodes a, nodes b");
  EXPECT_EQ(failed.message(), "stream: division by zero");
  EXPECT_TRUE(spill_files(tmp.path).empty());
}

TEST(Exec, SpillFilesArePrivateAndUseTheirNames) {
  ov::util::testing::TempDir tmp("ov-query-spill-names");
  auto schema = std::make_shared<Schema>(Schema{{{"k", DataType::of(TypeId::Int64), true}}});
  auto f1 = SpillFile::create(tmp.path, schema);
  auto f2 = SpillFile::create(tmp.path, schema);
  ASSERT_TRUE(f1.ok() && f2.ok());
  EXPECT_NE(f1->path(), f2->path());
  const std::string name = f1->path().filename().string();
  EXPECT_EQ(name.rfind("ov-query-sql-spill-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(fs::status(f1->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f1->path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ArrayBuilder b(DataType::of(TypeId::Int64));
  b.append_int(7);
  auto batch = make_record_batch(schema, {b.finish().value()}, 1).value();
  ASSERT_TRUE(f1->write_batches({batch, batch}).ok());
  auto back = f1->finish_and_read();
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->size(), 2u);
  EXPECT_FALSE(fs::exists(f1->path()));
  EXPECT_EQ(f1->write_batches({batch}).message(), "spill file already finished");
}

TEST(Exec, CancellationFailsTheStatement) {
  Engine e = many_nodes(2000);
  auto early = new_cancel_flag();
  early->cancel();
  EXPECT_EQ(e.run("SELECT 1", early).message(), "statement cancelled");
  auto late = new_cancel_flag();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late->cancel();
  });
  auto r = e.run("SELECT count(*) FROM nodes a, nodes b, nodes c, nodes d", late);
  stopper.join();
  EXPECT_EQ(r.message(), "statement cancelled");
}

TEST(Exec, EncodedRowsAndBatches) {
  Engine e;
  auto rows = execute_sql_to_msgpack_rows(*e.view, "SELECT id, name, score FROM nodes ORDER BY id", new_cancel_flag(),
                                          e.options);
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "score"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1], (std::vector<std::uint8_t>{0x93, 0xa1, 'b', 0xc0, 0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}));
  auto none = execute_sql_to_msgpack_rows(*e.view, "SELECT id FROM nodes WHERE false", new_cancel_flag(), e.options);
  EXPECT_EQ(none->columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(none->rows.empty());
  auto batches = execute_sql_to_batches(*e.view, "SELECT id FROM nodes", new_cancel_flag(), e.options);
  ASSERT_TRUE(batches.ok());
  EXPECT_EQ(batches->schema->fields.size(), 1u);
  EXPECT_EQ(batches->batches.size(), 1u);
  auto empty = execute_sql_to_batches(*e.view, "SELECT id FROM nodes WHERE false", new_cancel_flag(), e.options);
  EXPECT_EQ(empty->schema->fields.size(), 1u);
  EXPECT_TRUE(empty->batches.empty());
}

TEST(Exec, ParametersAreBoundTypedValues) {
  Engine e;
  GraphSqlInputs in;
  in.view = e.view;
  in.parameters = {{SqlType::of(TypeKind::Text), Value("a' OR 'x' = 'x")},
                   {SqlType::of(TypeKind::Int), Value::i64(4)},
                   {SqlType::of(TypeKind::Bool), Value(true)}};
  auto r = execute_sql_on_graph(in, "SELECT count(*), $2 + 1, $3 FROM nodes WHERE id = $1", new_cancel_flag(), e.options);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::show_rows(*r), "[[0,5,true]]");
  in.parameters = {{SqlType::of(TypeKind::Int), Value("x")}};
  EXPECT_EQ(execute_sql_on_graph(in, "SELECT $1", new_cancel_flag(), e.options).message(),
            "parameter $1 does not hold a bigint");
}

TEST(Exec, UserTablesAndThePlanWithoutRunning) {
  Engine e;
  auto schema = std::make_shared<Schema>(Schema{{{"k", DataType::of(TypeId::Int64), true},
                                                 {"v", DataType::list(DataType::of(TypeId::Float32)), true}}});
  ArrayBuilder k(DataType::of(TypeId::Int64)), v(schema->fields[1].type);
  k.append_int(1);
  v.begin_list();
  v.item().append_float(0.5);
  v.end_list();
  e.user_tables.push_back({"t", make_record_batch(schema, {k.finish().value(), v.finish().value()}, 1).value()});
  EXPECT_EQ(e.rows("SELECT k, v, v[1] FROM t JOIN nodes ON nodes.id = 'a'"), "[[1,[0.5],0.5]]");
  GraphSqlInputs in;
  in.view = e.view;
  in.user_tables = e.user_tables;
  auto cols = plan_sql_on_graph(in, "SELECT k, v, 'x', 1.5, true FROM t", e.options);
  ASSERT_TRUE(cols.ok()) << cols.message();
  std::string shown;
  for (const auto& c : *cols) shown += c.name + ":" + std::to_string(int(c.kind)) + " ";
  EXPECT_EQ(shown, "k:1 v:4 ?column?:0 ?column?:2 ?column?:3 ");
  Engine dup = e;
  dup.user_tables.push_back(e.user_tables[0]);
  EXPECT_EQ(dup.rows("SELECT k FROM t"), "[[1]]");  // the first of two same-named tables answers
}

TEST(Exec, SuppliedTables) {
  auto schema = std::make_shared<Schema>(Schema{{{"level", DataType::of(TypeId::Utf8), true},
                                                 {"n", DataType::of(TypeId::Int64), true}}});
  auto batch = [&](std::initializer_list<std::pair<const char*, int>> rows) {
    ArrayBuilder l(DataType::of(TypeId::Utf8)), n(DataType::of(TypeId::Int64));
    for (auto [a, b] : rows) {
      l.append_bytes(a);
      n.append_int(b);
    }
    return make_record_batch(schema, {l.finish().value(), n.finish().value()}, std::int64_t(rows.size())).value();
  };
  SqlEngineOptions o;
  auto r = execute_sql_on_tables({{"logs", schema, {batch({{"info", 1}, {"warn", 2}}), batch({{"info", 3}})}}},
                                 "SELECT level, sum(n) FROM logs GROUP BY level ORDER BY level", o);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::show_rows(*r), R"([["info",4],["warn",2]])");
  EXPECT_EQ(testing::show_rows(*execute_sql_on_tables({{"logs", schema, {}}}, "SELECT count(*) FROM logs", o)), "[[0]]");
  EXPECT_EQ(testing::show_rows(*execute_sql_on_tables({{"logs", schema, {}}},
                                                      "SELECT table_name FROM information_schema.tables", o)),
            R"([["logs"]])");
  EXPECT_EQ(execute_sql_on_tables({{"logs", schema, {}}, {"logs", schema, {}}}, "SELECT 1", o).message(),
            "register `logs`: table 'logs' already exists");
  auto other = std::make_shared<Schema>(Schema{{{"x", DataType::of(TypeId::Int64), true}}});
  EXPECT_EQ(execute_sql_on_tables({{"logs", schema, {empty_batch(other)}}}, "SELECT 1", o).message(),
            "mem table `logs`: batch schema does not match the table's schema");
  for (const char* q : {"SELECT * FROM nodes", "SELECT version()", "SELECT * FROM pg_class"})
    EXPECT_EQ(execute_sql_on_tables({{"logs", schema, {}}}, q, o).message().rfind("sql: ", 0), 0u) << q;
}

TEST(Exec, ConcurrentStatementsDoNotInterfere) {
  Engine e = many_nodes(500);
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { out[std::size_t(t)] = e.rows("SELECT count(*) FROM nodes a JOIN nodes b ON a.k = b.k + " + std::to_string(t)); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(out[std::size_t(t)], "[[" + std::to_string(500 - t) + "]]") << t;
}

}  // namespace
}  // namespace ov::query::sql
