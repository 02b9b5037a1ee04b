// The SQL engine over graphs of 100k and 1M nodes (SELECT 1, a point
// lookup by id, the same lookup forced to scan, a scan, GROUP BY, a
// nodes-edges join; building the batches apart), beside the same data and
// statements in the sqlite3 CLI (".timer on") and in PostgreSQL 15 (psql
// "\timing"), measured in the same run. Then the function library:
// k-nearest-neighbour over 100k x 128 vectors by full scan and through
// HNSW and IVF pre-selection (recall@10 against the exact answer) beside
// the memory-bandwidth floor of reading the vectors once; bm25_score and
// time_bucket beside a plain SQLite scalar function on the same rows; svd,
// pca and kmeans on 10k x 64 beside numpy / scikit-learn.
//
// The external tools run as child processes; their own reported times are
// the figures (process start-up excluded). PostgreSQL runs as the
// "postgres" user in a private temporary cluster, stopped at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "ov/core/value_codec.hpp"
#include "ov/query/sql/exec.hpp"
#include "ov/query/sql/graph_tables.hpp"

namespace fs = std::filesystem;
using namespace ov::query;
using namespace ov::query::sql;
using ov::types::Value;

namespace {

// ---- shared data

struct Graph {
  std::shared_ptr<ov::core::GraphView> view;
  RecordBatch nodes, edges;
};

// Node n{i}: k = i % 100, score = i / 2, name; edge n{i} -> n{(7i + 1) % n}.
const Graph& graph(std::int64_t n) {
  static std::map<std::int64_t, Graph> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Graph g;
  g.view = std::make_shared<ov::core::GraphView>();
  for (std::int64_t i = 0; i < n; ++i) {
    ov::types::Object p{{"k", Value::i64(i % 100)}, {"score", Value::f64(double(i) * 0.5)},
                        {"name", Value("name-" + std::to_string(i))}};
    g.view->view_add_node("n" + std::to_string(i), ov::core::encode_value(Value(p)).value());
  }
  for (std::int64_t i = 0; i < n; ++i)
    g.view->view_add_edge("n" + std::to_string(i), "n" + std::to_string((7 * i + 1) % n), {});
  g.nodes = build_nodes_batch(*g.view).value();
  g.edges = build_edges_batch(*g.view).value();
  return cache.emplace(n, std::move(g)).first->second;
}

const std::map<std::string, std::string>& statements() {
  static const std::map<std::string, std::string> s = {
      {"select1", "SELECT 1"},
      {"point", "SELECT id, score FROM nodes WHERE id = 'n42'"},
      {"fullscan", "SELECT id, score FROM nodes WHERE id || '' = 'n42'"},
      {"scan", "SELECT sum(score) FROM nodes"},
      {"groupby", "SELECT k, count(*), avg(score) FROM nodes GROUP BY k"},
      {"join", "SELECT count(*) FROM edges e JOIN nodes n ON n.id = e.dst"},
  };
  return s;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ov-query-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::chmod(d.c_str(), 0755);
    return d;
  }();
  return dir;
}

// ---- the engine

void BM_BuildBatches(benchmark::State& st) {
  const Graph& g = graph(st.range(0));
  for (auto _ : st) {
    auto n = build_nodes_batch(*g.view);
    auto e = build_edges_batch(*g.view);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(e);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

void BM_Engine(benchmark::State& st, const std::string& name) {
  const Graph& g = graph(st.range(0));
  const std::string& sql = statements().at(name);
  SqlEngineOptions opts;
  for (auto _ : st) {
    GraphSqlInputs in;
    in.view = g.view;
    in.nodes = g.nodes;
    in.edges = g.edges;
    auto r = execute_sql_on_graph(std::move(in), sql, new_cancel_flag(), opts);
    if (!r.ok()) st.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// ---- the sqlite3 CLI

std::string sqlite_db(std::int64_t n) {
  const std::string path = (bench_dir() / ("graph-" + std::to_string(n) + ".db")).string();
  if (fs::exists(path)) return path;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=OFF; CREATE TABLE nodes (id TEXT PRIMARY KEY, k INTEGER, score REAL, name TEXT);"
               "CREATE TABLE edges (src TEXT, dst TEXT); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = "n" + std::to_string(i), name = "name-" + std::to_string(i);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, i % 100);
    sqlite3_bind_double(ins, 3, double(i) * 0.5);
    sqlite3_bind_text(ins, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_prepare_v2(db, "INSERT INTO edges VALUES (?, ?)", -1, &ins, nullptr);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string a = "n" + std::to_string(i), b = "n" + std::to_string((7 * i + 1) % n);
    sqlite3_bind_text(ins, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, b.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// The figure a tool reports after `marker`, in seconds.
double reported_seconds(const std::string& out, const std::string& marker, double scale) {
  auto at = out.rfind(marker);
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + marker.size(), nullptr) * scale;
}

void BM_SqliteCli(benchmark::State& st, const std::string& name) {
  const std::string db = sqlite_db(st.range(0));
  const std::string cmd = "printf '.timer on\\n%s;\\n' \"" + statements().at(name) + "\" | sqlite3 " + db + " 2>&1";
  for (auto _ : st) {
    const double s = reported_seconds(run_command(cmd), "Run Time: real ", 1.0);
    if (s < 0) {
      st.SkipWithError("no timing from sqlite3");
      break;
    }
    // The CLI's timer counts whole milliseconds.
    st.SetIterationTime(std::max(s, 1e-9));
  }
}

// The same statement through the library the CLI runs, timed here (the
// CLI's timer does not resolve below a millisecond).
void BM_SqliteLib(benchmark::State& st, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(sqlite_db(st.range(0)).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::string& sql = statements().at(name);
  for (auto _ : st) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::int64_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
}

// ---- PostgreSQL 15

class Postgres {
 public:
  static std::unique_ptr<Postgres>& instance() {
    static std::unique_ptr<Postgres> pg;
    return pg;
  }
  static Postgres& get() {
    auto& pg = instance();
    if (!pg) pg.reset(new Postgres());
    return *pg;
  }
  bool ok() const { return ok_; }
  std::string psql(const std::string& args) const {
    return run_command("psql -X -q -h " + dir_.string() + " -U postgres -d postgres " + args + " 2>&1");
  }
  void ensure(std::int64_t n) {
    if (!ok_ || loaded_.count(n)) return;
    loaded_.insert(n);
    const std::string s = std::to_string(n);
    const fs::path nodes_csv = dir_ / ("nodes" + s + ".csv"), edges_csv = dir_ / ("edges" + s + ".csv");
    {
      std::ofstream nf(nodes_csv), ef(edges_csv);
      for (std::int64_t i = 0; i < n; ++i) {
        nf << 'n' << i << ',' << i % 100 << ',' << double(i) * 0.5 << ",name-" << i << '\n';
        ef << 'n' << i << ",n" << (7 * i + 1) % n << '\n';
      }
    }
    psql("-c 'CREATE TABLE nodes" + s + " (id text PRIMARY KEY, k bigint, score float8, name text)' -c 'CREATE TABLE edges" +
         s + " (src text, dst text)' -c \"\\copy nodes" + s + " FROM '" + nodes_csv.string() +
         "' CSV\" -c \"\\copy edges" + s + " FROM '" + edges_csv.string() + "' CSV\" -c 'VACUUM ANALYZE'");
  }
  ~Postgres() {
    if (!dir_.empty()) {
      run_command("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + (dir_ / "data").string() +
                  " -m fast -w stop");
      fs::remove_all(dir_);
    }
  }

 private:
  Postgres() {
    dir_ = bench_dir() / "pg";
    fs::create_directories(dir_);
    run_command("chown postgres " + dir_.string());
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    run_command("runuser -u postgres -- " + bin + "initdb -A trust -U postgres -D " + (dir_ / "data").string());
    run_command("runuser -u postgres -- " + bin + "pg_ctl -D " + (dir_ / "data").string() + " -o \"-k " +
                dir_.string() + " -c listen_addresses='' -c shared_buffers=512MB\" -l " + (dir_ / "log").string() +
                " -w start >/dev/null 2>&1");
    ok_ = psql("-c 'SELECT 1'").find("1 row") != std::string::npos || psql("-At -c 'SELECT 1'") == "1\n";
  }
  fs::path dir_;
  bool ok_ = false;
  std::set<std::int64_t> loaded_;
};

std::string pg_statement(const std::string& sql, std::int64_t n) {
  std::string out = sql;
  const std::string s = std::to_string(n);
  for (const char* t : {"nodes", "edges"}) {
    std::string name(t);
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + name.size() + s.size()))
      out.insert(at + name.size(), s);
  }
  return out;
}

void BM_Postgres(benchmark::State& st, const std::string& name) {
  Postgres& pg = Postgres::get();
  if (!pg.ok()) {
    st.SkipWithError("PostgreSQL 15 did not start");
    return;
  }
  pg.ensure(st.range(0));
  const std::string args = "-c '\\timing on' -c \"" + pg_statement(statements().at(name), st.range(0)) + "\"";
  for (auto _ : st) {
    const double s = reported_seconds(pg.psql(args), "Time: ", 1e-3);
    if (s < 0) {
      st.SkipWithError("no timing from psql");
      break;
    }
    st.SetIterationTime(std::max(s, 1e-9));
  }
}

void register_sql_benchmarks() {
  benchmark::RegisterBenchmark("BuildBatches", BM_BuildBatches)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
  for (const auto& [name, sql] : statements()) {
    for (std::int64_t n : {100000, 1000000}) {
      benchmark::RegisterBenchmark(("Engine/" + name).c_str(), BM_Engine, name)->Arg(n)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("SqliteLib/" + name).c_str(), BM_SqliteLib, name)->Arg(n)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("SqliteCli/" + name).c_str(), BM_SqliteCli, name)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Postgres/" + name).c_str(), BM_Postgres, name)
          ->Arg(n)
          ->UseManualTime()
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// ---- k-nearest neighbours over 100k x 128

constexpr std::int64_t kVectors = 100000;
constexpr int kDim = 128;

struct VectorTable {
  RecordBatch batch;
  std::vector<float> flat;
  std::vector<float> query;
};

const VectorTable& vectors() {
  static const VectorTable t = [] {
    VectorTable v;
    std::mt19937_64 rng(7);
    std::normal_distribution<float> noise(0, 1);
    std::vector<std::vector<float>> centres(64, std::vector<float>(kDim));
    for (auto& c : centres)
      for (auto& x : c) x = noise(rng) * 4;
    ArrayBuilder ids(DataType::of(TypeId::Int64)), emb(DataType::list(DataType::of(TypeId::Float32)));
    v.flat.reserve(std::size_t(kVectors) * kDim);
    for (std::int64_t i = 0; i < kVectors; ++i) {
      ids.append_int(i);
      emb.begin_list();
      const auto& c = centres[std::size_t(i) % centres.size()];
      for (int d = 0; d < kDim; ++d) {
        const float x = c[std::size_t(d)] + noise(rng);
        emb.item().append_float(x);
        v.flat.push_back(x);
      }
      emb.end_list();
    }
    for (int d = 0; d < kDim; ++d) v.query.push_back(centres[3][std::size_t(d)] + noise(rng));
    auto schema = std::make_shared<Schema>(Schema{{{"id", DataType::of(TypeId::Int64), false},
                                                   {"emb", DataType::list(DataType::of(TypeId::Float32)), true}}});
    v.batch = make_record_batch(schema, {ids.finish().value(), emb.finish().value()}, kVectors).value();
    return v;
  }();
  return t;
}

std::string vector_text(const std::vector<float>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

std::set<std::int64_t> knn_ids(const std::optional<ov::sqltables::AnnMethod>& method) {
  const VectorTable& v = vectors();
  GraphSqlInputs in;
  in.user_tables.push_back({"docs", v.batch});
  if (method) {
    ov::sqltables::AnnIndexPlan def;
    def.table = "docs";
    def.column = "emb";
    def.method = *method;
    def.metric = ov::sqltables::VectorMetric::L2;
    def.if_not_exists = false;
    in.ann_indexes.push_back(def);
  }
  auto r = execute_sql_on_graph(std::move(in),
                                "SELECT id FROM docs ORDER BY emb <-> '" + vector_text(v.query) + "' LIMIT 10",
                                new_cancel_flag(), {});
  std::set<std::int64_t> out;
  if (r.ok())
    for (const auto& row : r->rows) out.insert(row[0].is_int() ? row[0].as_int() : std::int64_t(row[0].as_uint()));
  return out;
}

void BM_Knn(benchmark::State& st, std::optional<ov::sqltables::AnnMethod> method) {
  static const std::set<std::int64_t> exact = knn_ids(std::nullopt);
  std::set<std::int64_t> got;
  for (auto _ : st) got = knn_ids(method);
  std::size_t hits = 0;
  for (auto id : got) hits += exact.count(id);
  st.counters["recall@10"] = double(hits) / 10.0;
}

// Reading every vector once: the least any full scan can cost.
void BM_KnnBandwidthFloor(benchmark::State& st) {
  const VectorTable& v = vectors();
  for (auto _ : st) {
    float best = INFINITY;
    for (std::int64_t i = 0; i < kVectors; ++i) {
      float s = 0;
      const float* row = v.flat.data() + i * kDim;
      for (int d = 0; d < kDim; ++d) {
        const float x = row[d] - v.query[std::size_t(d)];
        s += x * x;
      }
      best = std::min(best, s);
    }
    benchmark::DoNotOptimize(best);
  }
  st.SetBytesProcessed(st.iterations() * kVectors * kDim * std::int64_t(sizeof(float)));
}

// ---- per-row functions beside a plain SQLite scalar function

constexpr std::int64_t kRows = 1000000;

const RecordBatch& rows_table() {
  static const RecordBatch b = [] {
    ArrayBuilder msg(DataType::of(TypeId::Utf8)), ts(DataType::of(TypeId::Int64));
    const char* words[] = {"disk", "full", "fox", "error", "node", "restart", "quick", "timeout"};
    for (std::int64_t i = 0; i < kRows; ++i) {
      std::string m;
      for (int w = 0; w < 8; ++w) m += std::string(w ? " " : "") + words[(i * 7 + w * 3) % 8];
      msg.append_bytes(m);
      ts.append_int(1704067200 + i);
    }
    auto schema = std::make_shared<Schema>(
        Schema{{{"msg", DataType::of(TypeId::Utf8), true}, {"ts", DataType::of(TypeId::Int64), true}}});
    return make_record_batch(schema, {msg.finish().value(), ts.finish().value()}, kRows).value();
  }();
  return b;
}

// One statement over one table given as a user table.
void run_over_table(benchmark::State& st, const std::string& table, const RecordBatch& b, const std::string& sql) {
  for (auto _ : st) {
    GraphSqlInputs in;
    in.user_tables.push_back({table, b});
    auto r = execute_sql_on_graph(std::move(in), sql, new_cancel_flag(), {});
    if (!r.ok()) st.SkipWithError(r.message().c_str());
  }
}

void BM_RowFunction(benchmark::State& st, const std::string& sql) {
  run_over_table(st, "logs", rows_table(), sql);
  st.SetItemsProcessed(st.iterations() * kRows);
}

// ---- matrix aggregates on 10k x 64 beside numpy / scikit-learn

constexpr int kMatRows = 10000, kMatDim = 64;

const RecordBatch& matrix_table() {
  static const RecordBatch b = [] {
    std::mt19937_64 rng(11);
    std::normal_distribution<float> noise(0, 1);
    ArrayBuilder emb(DataType::list(DataType::of(TypeId::Float32)));
    std::ofstream csv(bench_dir() / "matrix.csv");
    for (int r = 0; r < kMatRows; ++r) {
      emb.begin_list();
      for (int d = 0; d < kMatDim; ++d) {
        const float x = noise(rng) + float(r % 8) * 3;
        emb.item().append_float(x);
        csv << (d ? "," : "") << x;
      }
      emb.end_list();
      csv << '\n';
    }
    auto schema =
        std::make_shared<Schema>(Schema{{{"emb", DataType::list(DataType::of(TypeId::Float32)), true}}});
    return make_record_batch(schema, {emb.finish().value()}, kMatRows).value();
  }();
  return b;
}

void BM_MatrixAggregate(benchmark::State& st, const std::string& sql) { run_over_table(st, "m", matrix_table(), sql); }

void BM_Numpy(benchmark::State& st, const std::string& op) {
  matrix_table();
  const std::string script = R"PY(
import sys, time, numpy as np
X = np.loadtxt(sys.argv[1], delimiter=',')
op = sys.argv[2]
t = time.perf_counter()
if op == 'svd':
    np.linalg.svd(X, compute_uv=False)
elif op == 'pca':
    C = np.cov(X - X.mean(axis=0), rowvar=False)
    np.linalg.eigh(C)
else:
    from sklearn.cluster import KMeans
    KMeans(n_clusters=8, n_init=1, max_iter=100, random_state=42).fit(X)
print('seconds', time.perf_counter() - t)
)PY";
  const fs::path py = bench_dir() / "matrix.py";
  std::ofstream(py) << script;
  for (auto _ : st) {
    const double s = reported_seconds(
        run_command("/usr/bin/python3 " + py.string() + " " + (bench_dir() / "matrix.csv").string() + " " + op + " 2>&1"),
        "seconds ", 1.0);
    if (s < 0) {
      st.SkipWithError("no timing from python3");
      break;
    }
    st.SetIterationTime(std::max(s, 1e-9));
  }
}

void register_function_benchmarks() {
  using ov::sqltables::AnnMethod;
  benchmark::RegisterBenchmark("Knn/FullScan", BM_Knn, std::nullopt)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Knn/Hnsw", BM_Knn, AnnMethod::Hnsw)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Knn/IvfFlat", BM_Knn, AnnMethod::IvfFlat)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Knn/BandwidthFloor", BM_KnnBandwidthFloor)->Unit(benchmark::kMillisecond);
  const std::pair<const char*, const char*> row_sqls[] = {
      {"Rows/bm25_score", "SELECT sum(bm25_score(msg, 'fox')) FROM logs"},
      {"Rows/sqlite_length", "SELECT sum(length(msg)) FROM logs"},
      {"Rows/time_bucket", "SELECT sum(time_bucket(60, ts)) FROM logs"},
      {"Rows/sqlite_abs", "SELECT sum(abs(ts)) FROM logs"},
  };
  for (const auto& [name, sql] : row_sqls)
    benchmark::RegisterBenchmark(name, BM_RowFunction, std::string(sql))->Iterations(3)->Unit(benchmark::kMillisecond);
  const std::pair<const char*, const char*> matrix_sqls[] = {
      {"Matrix/svd", "SELECT svd(emb) FROM m"},
      {"Matrix/pca", "SELECT pca(emb, 8) FROM m"},
      {"Matrix/kmeans", "SELECT kmeans(emb, 8) FROM m"},
  };
  for (const auto& [name, sql] : matrix_sqls) {
    benchmark::RegisterBenchmark(name, BM_MatrixAggregate, std::string(sql))->Iterations(3)->Unit(benchmark::kMillisecond);
    const std::string op = std::string(name).substr(7);
    benchmark::RegisterBenchmark(("Numpy/" + op).c_str(), BM_Numpy, op)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_sql_benchmarks();
  register_function_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Postgres::instance().reset();
  fs::remove_all(bench_dir());
  return 0;
}
