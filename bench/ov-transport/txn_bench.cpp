// Transaction commits through the native transport, against the server
// binary on loopback: each client runs BeginTxn, N TxnAddNode and Commit,
// waits for the answer, and starts the next. Swept over the store (the shard
// files in authoritative mode; snapshot+WAL with fsync per record and with
// fsync off), 1 or 16 clients and transactions of 1 or 10 writes; writes 0
// is plain AddNode through the same server. Beside it, in the same run:
// SQLite (WAL, synchronous=FULL) running BEGIN; N INSERT; COMMIT on the same
// disk, and the raw fsync rate (the physical limit of one-at-a-time commits).
//
// OV_TXN_BENCH_SECONDS sets the measuring time of each case (default 2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "raw_fsync.hpp"
#include "ov/codec/msgpack.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using bench_client::Bytes;
using bench_client::Conn;
using bench_client::percentile;

namespace {

std::chrono::duration<double> measure_time() {
  const char* s = std::getenv("OV_TXN_BENCH_SECONDS");
  double v = s ? std::atof(s) : 2.0;
  return std::chrono::duration<double>(v > 0 ? v : 2.0);
}

struct Store {
  const char* label;
  const char* backend;
  const char* fsync;
  bool authoritative;
};
const Store kStores[] = {{"kvs+authoritative", "kvs", "each", true},
                         {"snapshot+wal fsync=each", "snapshot", "each", false},
                         {"snapshot+wal fsync=off", "snapshot", "off", false}};

Bytes txn_request(std::uint64_t id, const std::string& method, const std::function<void(ov::codec::Writer&)>& p) {
  return bench_client::request(id, "team:bench", method, p);
}

// The text result of the last reply (the transaction id).
std::string text_result(const Bytes& reply) {
  ov::codec::Reader r(ov::codec::ByteView(reply.data(), reply.size()));
  auto n = r.read_map_header();
  if (!n.ok()) return {};
  for (std::uint32_t i = 0; i < n.value(); ++i) {
    auto k = r.read_str();
    if (!k.ok()) return {};
    if (k.value() == "result") {
      auto v = r.read_str();
      return v.ok() ? std::string(v.value()) : std::string();
    }
    if (!r.skip().ok()) return {};
  }
  return {};
}

// One transaction of `writes` new nodes; false on any error or a conflict.
bool commit_one(Conn& c, std::uint64_t& id, const std::string& prefix, int writes) {
  if (!c.call(txn_request(++id, "BeginTxn", [](ov::codec::Writer& w) {
        w.write_map_header(1);
        w.write_str("graph");
        w.write_str("team:bench");
      })))
    return false;
  const std::string txn = text_result(c.last_reply());
  static const Bytes props{0x81, 0xa1, 0x6b, 0x01};
  for (int i = 0; i < writes; ++i) {
    const std::string node = prefix + "-" + std::to_string(i);
    if (!c.call(txn_request(++id, "TxnAddNode", [&](ov::codec::Writer& w) {
          w.write_map_header(3);
          w.write_str("txn_id");
          w.write_str(txn);
          w.write_str("node_id");
          w.write_str(node);
          w.write_str("properties_msgpack");
          w.write_bin(ov::codec::ByteView(props.data(), props.size()));
        })))
      return false;
  }
  if (!c.call(txn_request(++id, "Commit", [&](ov::codec::Writer& w) {
        w.write_map_header(1);
        w.write_str("txn_id");
        w.write_str(txn);
      })))
    return false;
  // Commit answers true (0xc3) or false on a conflict.
  const Bytes& r = c.last_reply();
  return std::find(r.begin(), r.end(), std::uint8_t(0xc3)) != r.end();
}

// Args: store (index into kStores), clients, writes per transaction (0:
// plain AddNode).
void BM_TxnCommit(benchmark::State& state) {
  const Store& store = kStores[state.range(0)];
  const int clients = int(state.range(1));
  const int writes = int(state.range(2));
  state.SetLabel(std::string(store.label) + (writes == 0 ? " AddNode" : " txn"));

  ov::testing::ScratchDir dir("txn-bench");
  std::uint16_t port = ov::testing::free_loopback_port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ov::testing::ServerOptions o;
  o.args = {"--tcp-addr", addr, "--persist-dir", (dir.path / "data").string()};
  o.env["TMPDIR"] = dir.path.string();
  o.env["ORVANE_ALLOW_INSECURE"] = "1";
  o.env["ORVANE_PERSIST_BACKEND"] = store.backend;
  o.env["ORVANE_WAL_FSYNC"] = store.fsync;
  o.env["ORVANE_TXN_MAX_PER_GRAPH"] = "1024";
  o.env["ORVANE_TXN_MAX_PER_AGENT"] = "1024";
  if (store.authoritative) o.env["ORVANE_KVS_AUTHORITATIVE"] = "1";
  ov::testing::ServerProcess server(o);
  if (!server.wait_for_stdout("Listening on TCP: " + addr)) {
    state.SkipWithError(("server did not start: " + server.stderr_text()).c_str());
    return;
  }
  {
    Conn c(port);
    if (!c.ok() || !c.call(bench_client::create_graph("team:bench"))) {
      state.SkipWithError("CreateGraph failed");
      return;
    }
  }
  std::vector<double> all;
  std::uint64_t commits = 0, errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<std::uint64_t> errs{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        Conn c(port);
        if (!c.ok()) return errs.fetch_add(1), void();
        auto& mine = lat[std::size_t(i)];
        std::uint64_t id = 0;
        for (std::uint64_t seq = 0; Clock::now() < stop; ++seq) {
          const std::string prefix = "c" + std::to_string(i) + "-" + std::to_string(seq);
          auto s = Clock::now();
          bool ok = writes == 0 ? c.call(bench_client::add_node(++id, "team:bench", prefix))
                                : commit_one(c, id, prefix, writes);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          if (!ok) {
            errs.fetch_add(1);
            if (!c.ok()) return;
          }
        }
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      commits += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    errors += errs.load();
  }
  state.counters["commits_per_s"] = double(commits) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(errors);
  server.interrupt_and_wait(std::chrono::seconds(60));
}

// SQLite in WAL mode with synchronous=FULL: each client its own connection
// to one database file, BEGIN; N INSERT; COMMIT in a loop.
void BM_SqliteCommit(benchmark::State& state) {
  const int clients = int(state.range(0));
  const int writes = int(state.range(1));
  ov::testing::ScratchDir dir("txn-bench-sqlite");
  const std::string path = (dir.path / "bench.db").string();
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE nodes(id TEXT PRIMARY KEY, props BLOB);", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  std::vector<double> all;
  std::uint64_t commits = 0, errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<std::uint64_t> errs{0};
    const auto t0 = Clock::now();
    const auto stop = t0 + measure_time();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return errs.fetch_add(1), void();
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?, x'81a16b01')", -1, &ins, nullptr);
        auto& mine = lat[std::size_t(i)];
        for (std::uint64_t seq = 0; Clock::now() < stop; ++seq) {
          auto s = Clock::now();
          bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
          for (int k = 0; ok && k < writes; ++k) {
            const std::string id = "c" + std::to_string(i) + "-" + std::to_string(seq) + "-" + std::to_string(k);
            sqlite3_bind_text(ins, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(ins) == SQLITE_DONE;
            sqlite3_reset(ins);
          }
          ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          if (!ok) errs.fetch_add(1);
        }
        sqlite3_finalize(ins);
        sqlite3_close(db);
      });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : lat) {
      commits += l.size();
      all.insert(all.end(), l.begin(), l.end());
    }
    errors += errs.load();
  }
  state.SetLabel("sqlite3 WAL synchronous=FULL");
  state.counters["commits_per_s"] = double(commits) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["errors"] = double(errors);
}

// Appends a 128-byte record and fsyncs, in a loop, one file per thread.
void BM_RawFsync(benchmark::State& state) {
  ov::testing::ScratchDir dir("txn-fsync-probe");
  bench_client::run_raw_fsync(state, dir.path, measure_time());
}

}  // namespace

BENCHMARK(BM_RawFsync)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCommit)
    ->ArgNames({"clients", "writes"})
    ->ArgsProduct({{1, 16}, {1, 10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TxnCommit)
    ->ArgNames({"store", "clients", "writes"})
    ->ArgsProduct({{0, 1, 2}, {1, 16}, {0, 1, 10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
