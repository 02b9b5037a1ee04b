// Durable single-row INSERTs, one large INSERT list, full-table reads, and
// the cost of a primary key's whole-table uniqueness check per INSERT.
// The store lives under $OV_BENCH_DIR (default: the system temp dir), so
// the same disk can be measured against the sqlite3 CLI.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ov/sqltables/table_ops.hpp"

using namespace ov::sqltables;
namespace fs = std::filesystem;

namespace {

struct BenchStore {
  std::string dir;
  SqlTableStore store;
  explicit BenchStore(const std::string& name) {
    const char* base = std::getenv("OV_BENCH_DIR");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    dir = (root / ("ov-sqltables-bench-" + std::to_string(::getpid()) + "-" + name)).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = open_sql_table_store(dir + "/sql_tables.kvs").value();
  }
  ~BenchStore() {
    store = SqlTableStore();
    fs::remove_all(dir);
  }
};

TableSchema bench_table(bool primary_key) {
  TableSchema s;
  s.name = "t";
  Column id = make_column("id", ColumnType::make_BigInt(), false);
  id.primary_key = primary_key;
  s.columns = {id, make_column("name", ColumnType::make_Text()), make_column("score", ColumnType::make_Double())};
  return s;
}

std::vector<Value> row_of(std::int64_t i) {
  return {Value::i64(i), Value("name-" + std::to_string(i)), Value::f64(double(i) * 0.5)};
}

Insert rows_from(std::int64_t first, std::int64_t n) {
  Insert op{"t", {"id", "name", "score"}, {}};
  op.rows.reserve(std::size_t(n));
  for (std::int64_t i = first; i < first + n; ++i) op.rows.push_back(row_of(i));
  return op;
}

void BM_DurableSingleRowInsert(benchmark::State& st) {
  BenchStore b("single");
  (void)apply_table_op(b.store, CreateTable{bench_table(false)});
  std::int64_t i = 0;
  for (auto _ : st) {
    auto r = apply_table_op(b.store, rows_from(i++, 1));
    if (!r) st.SkipWithError(r.message().c_str());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DurableSingleRowInsert)->UseRealTime();

void BM_InsertList100k(benchmark::State& st) {
  Insert op = rows_from(0, 100000);
  for (auto _ : st) {
    st.PauseTiming();
    BenchStore b("list");
    (void)apply_table_op(b.store, CreateTable{bench_table(false)});
    st.ResumeTiming();
    auto r = apply_counting_insert(b.store, op);
    if (!r) st.SkipWithError(r.message().c_str());
  }
  st.SetItemsProcessed(st.iterations() * 100000);
}
BENCHMARK(BM_InsertList100k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadUserTable(benchmark::State& st) {
  BenchStore b("read");
  (void)apply_table_op(b.store, CreateTable{bench_table(false)});
  (void)apply_counting_insert(b.store, rows_from(0, 100000));
  for (auto _ : st) {
    auto rows = read_user_table(b.store, "t");
    if (!rows) st.SkipWithError(rows.message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations() * 100000);
}
BENCHMARK(BM_ReadUserTable)->UseRealTime()->Unit(benchmark::kMillisecond);

// One row into a table of n rows with a primary key.
void BM_InsertWithPrimaryKey(benchmark::State& st) {
  BenchStore b("pk");
  (void)apply_table_op(b.store, CreateTable{bench_table(true)});
  std::int64_t n = st.range(0);
  (void)apply_counting_insert(b.store, rows_from(0, n));
  std::int64_t i = n;
  for (auto _ : st) {
    auto r = apply_table_op(b.store, rows_from(i++, 1));
    if (!r) st.SkipWithError(r.message().c_str());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InsertWithPrimaryKey)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
