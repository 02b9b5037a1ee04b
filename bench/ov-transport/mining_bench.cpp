// Mining over the native protocol, against the server binary on loopback:
//  - MineCluster (dbscan, 10,000 rows) request latency beside the kernel
//    alone in this process and scikit-learn's DBSCAN on the same rows;
//  - Ping latency while 16 clients run MineAnomaly (lof, 5,000 rows), beside
//    Ping on an idle server: the kernels run on the blocking pool;
//  - writeback rate: result nodes a second, with and without claims;
//  - AnalyticsJob from submission to Succeeded over 10,000 transactions,
//    beside the association kernel alone;
//  - GraphLearnPredict over every unlinked pair of a 1,000-node graph, in
//    scored pairs a second, beside the scoring kernel alone and networkx's
//    Jaccard, Adamic-Adar and preferential attachment over the same pairs.
//
// OV_MINING_BENCH_SECONDS sets the measuring time of the Ping case (default 3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.hpp"
#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/compute/link_predict.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/compute/mining/cluster.hpp"
#include "ov/method/method.hpp"
#include "support/server_process.hpp"

using Clock = std::chrono::steady_clock;
using bench_client::Bytes;
using bench_client::Conn;
using bench_client::percentile;
namespace m = ov::method;

namespace {

// SplitMix64 draws in [0, 1).
std::vector<std::vector<double>> uniform_rows(std::uint64_t seed, std::size_t n, std::size_t d, double scale) {
  std::uint64_t s = seed;
  auto next = [&] {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return double((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  };
  std::vector<std::vector<double>> rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (auto& v : r) v = next() * scale;
  return rows;
}

std::vector<std::vector<std::string>> transactions(std::size_t n) {
  auto u = uniform_rows(11, n, 6, 1.0);
  std::vector<std::vector<std::string>> out;
  for (const auto& r : u) {
    std::vector<std::string> t;
    // Skewed item ids: a few items are common, most are rare.
    for (double v : r) t.push_back("i" + std::to_string(int(40 * v * v)));
    out.push_back(std::move(t));
  }
  return out;
}

struct Server {
  Server() : port(ov::testing::free_loopback_port()), addr("127.0.0.1:" + std::to_string(port)) {
    ov::testing::ServerOptions o;
    o.args = {"--tcp-addr", addr};
    o.env["TMPDIR"] = dir.path.string();
    o.env["ORVANE_ALLOW_INSECURE"] = "1";
    proc = std::make_unique<ov::testing::ServerProcess>(o);
    ok = proc->wait_for_stdout("Listening on TCP: " + addr);
    if (ok) {
      Conn c(port);
      ok = c.ok() && c.call(bench_client::create_graph("team:bench"));
    }
  }
  ~Server() { proc->interrupt_and_wait(std::chrono::seconds(60)); }
  ov::testing::ScratchDir dir{"mining-bench"};
  std::uint16_t port;
  std::string addr;
  std::unique_ptr<ov::testing::ServerProcess> proc;
  bool ok = false;
};

template <class P>
Bytes mining_request(std::uint64_t id, const char* method, const P& p) {
  const Bytes params = ov::codec::to_msgpack(p);
  return bench_client::request(id, "team:bench", method,
                               [&](ov::codec::Writer& w) { w.write_raw(ov::codec::ByteView(params)); });
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- clustering

const auto& cluster_rows() {
  static const auto rows = uniform_rows(6, 10'000, 2, 100.0);
  return rows;
}

void BM_MineClusterRequest(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("server did not start");
  Conn c(server.port);
  const Bytes body = mining_request(7, "MineCluster",
                                    m::MineClusterParams{.features = cluster_rows(), .eps = 1.0, .min_pts = 5});
  for (auto _ : state)
    if (!c.call(body)) return state.SkipWithError("MineCluster failed");
}
BENCHMARK(BM_MineClusterRequest)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClusterKernel(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ov::compute::cluster_vectors(cluster_rows(), ov::compute::DbscanSpec{1.0, 5}));
}
BENCHMARK(BM_ClusterKernel)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// scikit-learn's DBSCAN over the same rows, timed inside the Python process.
void BM_SklearnDbscan(benchmark::State& state) {
  ov::testing::ScratchDir dir("mining-bench-py");
  const auto csv = dir.path / "rows.csv";
  {
    std::ofstream out(csv);
    out.precision(17);
    for (const auto& r : cluster_rows()) out << r[0] << "," << r[1] << "\n";
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys,time,numpy as np;from sklearn.cluster import DBSCAN;"
                          "X=np.loadtxt(sys.argv[1],delimiter=',');t=time.perf_counter();"
                          "DBSCAN(eps=1.0,min_samples=5).fit(X);print(time.perf_counter()-t)\" " +
                          csv.string();
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = -1;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) secs = -1;
    if (p) ::pclose(p);
    if (secs < 0) return state.SkipWithError("scikit-learn run failed");
    total += secs;
    ++runs;
  }
  state.counters["sklearn_ms"] = 1000.0 * total / runs;
}
BENCHMARK(BM_SklearnDbscan)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Ping beside mining load

std::chrono::duration<double> measure_time() {
  const char* s = std::getenv("OV_MINING_BENCH_SECONDS");
  double v = s ? std::atof(s) : 3.0;
  return std::chrono::duration<double>(v > 0 ? v : 3.0);
}

// Arg: the number of clients running MineAnomaly (lof, 5,000 rows of 8).
void BM_PingBesideLof(benchmark::State& state) {
  const int miners = int(state.range(0));
  Server server;
  if (!server.ok) return state.SkipWithError("server did not start");
  const Bytes lof = mining_request(
      9, "MineAnomaly",
      m::MineAnomalyParams{.features = uniform_rows(2, 5'000, 8, 1.0), .algorithm = m::AnomalyAlgorithm::Lof});
  std::vector<double> lat;
  std::atomic<std::uint64_t> mined{0};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < miners; ++i)
      load.emplace_back([&] {
        Conn c(server.port);
        while (!stop.load() && c.ok() && c.call(lof)) mined.fetch_add(1);
      });
    Conn ping(server.port);
    const Bytes body = bench_client::request(1, "team:bench", "Ping", nullptr);
    const auto end = Clock::now() + measure_time();
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      if (!ping.call(body)) break;
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : load) t.join();
  }
  state.counters["ping_p50_us"] = percentile(lat, 0.50);
  state.counters["ping_p99_us"] = percentile(lat, 0.99);
  state.counters["lof_requests"] = double(mined.load());
}
BENCHMARK(BM_PingBesideLof)->Arg(0)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- writeback

// Arg: 0 result nodes only, 1 with claims. Every value is flagged, so each
// request writes one Anomaly node per value.
void BM_WritebackRate(benchmark::State& state) {
  const bool claims = state.range(0) != 0;
  Server server;
  if (!server.ok) return state.SkipWithError("server did not start");
  Conn c(server.port);
  std::vector<double> values(2'000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = double(i % 97);
  const Bytes body = mining_request(
      3, "MineAnomaly",
      m::MineAnomalyParams{.values = values, .threshold = -1.0, .writeback = true, .as_claim = claims});
  std::uint64_t nodes = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (!c.call(body)) return state.SkipWithError("MineAnomaly failed");
    nodes += values.size();
  }
  state.counters["result_nodes_per_s"] = double(nodes) / seconds_since(t0);
}
BENCHMARK(BM_WritebackRate)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- analytics jobs

void BM_JobSubmitToSucceeded(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("server did not start");
  Conn c(server.port);
  const auto txns = transactions(10'000);
  std::uint64_t submitted = 0;
  for (auto _ : state) {
    m::SubmitJobSpec spec;
    spec.graph = "team:bench";
    spec.kind = m::JobKind::make_MineAssociate(
        {.transactions = txns, .min_support = 0.02, .min_confidence = 0.3, .algorithm = "fpgrowth"});
    const Bytes submit = mining_request(1, "AnalyticsJob", m::AnalyticsJobParams{.op = m::JobOp::make_Submit(spec)});
    if (!c.call(submit)) return state.SkipWithError("submit failed");
    char id[32];
    std::snprintf(id, sizeof id, "job-%016llx", static_cast<unsigned long long>(++submitted));
    const Bytes status =
        mining_request(2, "AnalyticsJob", m::AnalyticsJobParams{.op = m::JobOp::make_Status({.job_id = id})});
    // Polled until the record leaves Submitted and Running.
    for (;;) {
      if (!c.call(status)) return state.SkipWithError("status failed");
      const auto& reply = c.last_reply();
      const std::string text(reply.begin(), reply.end());
      if (text.find("Succeeded") != std::string::npos) break;
      if (text.find("Failed") != std::string::npos) return state.SkipWithError("job failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
BENCHMARK(BM_JobSubmitToSucceeded)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AssociationKernel(benchmark::State& state) {
  const auto txns = transactions(10'000);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ov::compute::mine_association_rules(txns, 0.02, 0.3, ov::compute::AssociationAlgorithm::FpGrowth));
}
BENCHMARK(BM_AssociationKernel)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- link prediction

constexpr std::uint64_t kLinkNodes = 1'000;

// Each node linked to three others drawn by SplitMix64; no self-loops.
std::vector<std::pair<std::uint64_t, std::uint64_t>> link_edges() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const auto draws = uniform_rows(21, kLinkNodes, 3, double(kLinkNodes));
  for (std::uint64_t u = 0; u < kLinkNodes; ++u)
    for (double d : draws[u])
      if (auto v = std::uint64_t(d) % kLinkNodes; v != u) out.emplace_back(u, v);
  return out;
}

std::string link_node(std::uint64_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "n%05llu", static_cast<unsigned long long>(i));
  return b;
}

// Scoring cost does not depend on the trained values: fixed coefficients.
ov::compute::KanLinkModel link_model() {
  ov::compute::KanLinkModel k;
  k.degree = 4;
  k.feature_names = ov::compute::kLinkFeatureNames;
  auto layer = ov::compute::kan_layer_new(7, 1, ov::compute::KanBasis::Chebyshev, 4);
  for (auto& row : layer.fns)
    for (std::size_t i = 0; i < row.size(); ++i) row[i].coeffs = {0.1, 0.2 * double(i), -0.1, 0.05, 0.01};
  k.layers = {layer};
  k.feat_mean.assign(7, 0.0);
  k.feat_std.assign(7, 1.0);
  k.alpha = 0.5;
  return k;
}

m::KanLinkModel link_model_wire() {
  const auto k = link_model();
  m::KanLinkModel w;
  w.degree = k.degree;
  w.feature_names = k.feature_names;
  m::KanLayer l{.in_dim = 7, .out_dim = 1, .fns = {{}}, .bias = k.layers[0].bias};
  for (const auto& f : k.layers[0].fns[0]) l.fns[0].push_back(m::KanEdgeFn{.degree = f.degree, .coeffs = f.coeffs});
  w.layers = {l};
  w.feat_mean = k.feat_mean;
  w.feat_std = k.feat_std;
  w.alpha = k.alpha;
  return w;
}

std::uint64_t unlinked_pairs() {
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked;
  for (auto [u, v] : link_edges()) linked.emplace(std::min(u, v), std::max(u, v));
  return kLinkNodes * (kLinkNodes - 1) / 2 - linked.size();
}

void BM_GraphLearnPredictRequest(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("server did not start");
  Conn c(server.port);
  std::uint64_t id = 100;
  for (std::uint64_t i = 0; i < kLinkNodes; ++i)
    if (!c.call(bench_client::add_node(++id, "team:bench", link_node(i)))) return state.SkipWithError("AddNode");
  const ov::codec::Bytes empty_map{0x80};
  for (auto [u, v] : link_edges())
    if (!c.call(mining_request(++id, "AddEdge",
                               m::AddEdgeParams{.source_id = link_node(u), .target_id = link_node(v),
                                                .properties_msgpack = empty_map})))
      return state.SkipWithError("AddEdge");
  m::GraphLearnPredictParams p;
  p.model = ov::codec::json_of(link_model_wire());
  p.source.node_label = "";
  p.top_k = 50;
  const Bytes body = mining_request(++id, "GraphLearnPredict", p);
  const auto t0 = Clock::now();
  std::uint64_t runs = 0;
  for (auto _ : state) {
    if (!c.call(body)) return state.SkipWithError("GraphLearnPredict failed");
    ++runs;
  }
  state.counters["scored_pairs_per_s"] = double(runs * unlinked_pairs()) / seconds_since(t0);
}
BENCHMARK(BM_GraphLearnPredictRequest)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LinkScoringKernel(benchmark::State& state) {
  ov::compute::WeightedDigraph g;
  std::vector<ov::compute::RowAccumulator> outs(kLinkNodes), ins(kLinkNodes);
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked;
  for (auto [u, v] : link_edges()) {
    outs[u][v] += 1.0;
    ins[v][u] += 1.0;
    linked.emplace(std::min(u, v), std::max(u, v));
  }
  for (std::uint64_t i = 0; i < kLinkNodes; ++i) {
    g.ids.push_back(link_node(i));
    g.position_of.emplace(g.ids.back(), i);
    g.out_rows.push_back(ov::compute::into_sorted_row(std::move(outs[i])));
    g.in_rows.push_back(ov::compute::into_sorted_row(std::move(ins[i])));
  }
  const auto model = link_model();
  const auto t0 = Clock::now();
  std::uint64_t runs = 0;
  for (auto _ : state) {
    const auto features = ov::compute::build_link_feature_graph(g, model.alpha);
    benchmark::DoNotOptimize(ov::compute::score_all_non_edges(model, features, linked, 50));
    ++runs;
  }
  state.counters["scored_pairs_per_s"] = double(runs * unlinked_pairs()) / seconds_since(t0);
}
BENCHMARK(BM_LinkScoringKernel)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// networkx's three neighbourhood scores over the same unlinked pairs, timed
// inside the Python process.
void BM_NetworkxLinkScores(benchmark::State& state) {
  ov::testing::ScratchDir dir("mining-bench-nx");
  const auto csv = dir.path / "edges.csv";
  {
    std::ofstream out(csv);
    for (auto [u, v] : link_edges()) out << u << "," << v << "\n";
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time,networkx as nx;g=nx.Graph();g.add_nodes_from(range(" +
      std::to_string(kLinkNodes) +
      "));g.add_edges_from(tuple(map(int,l.split(','))) for l in open(sys.argv[1]));"
      "p=list(nx.non_edges(g));t=time.perf_counter();"
      "[sum(1 for _ in f(g,p)) for f in (nx.jaccard_coefficient,nx.adamic_adar_index,nx.preferential_attachment)];"
      "d=time.perf_counter()-t;print(len(p)/d)\" " +
      csv.string();
  double rate = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &rate) != 1) rate = -1;
    if (p) ::pclose(p);
    if (rate < 0) return state.SkipWithError("networkx run failed");
  }
  state.counters["scored_pairs_per_s"] = rate;
}
BENCHMARK(BM_NetworkxLinkScores)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
