// Recording cost of the metrics on the request path, from 1 and 16 threads.
// Per-thread shards keep threads from contending: ns/op should stay flat as
// threads are added.
#include <benchmark/benchmark.h>

#include "ov/stream/metrics.hpp"
#include "ov/stream/recording.hpp"

namespace {
using namespace ov::stream;

void BM_CounterInc(benchmark::State& state) {
  CounterMetric& c = access_denied_total_metric();
  for (auto _ : state) c.inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_CounterVecInc(benchmark::State& state) {
  CounterVec& c = requests_total_metric();
  for (auto _ : state) c.inc("AddNode");
}
BENCHMARK(BM_CounterVecInc)->Threads(1)->Threads(16)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  HistogramMetric& h = checkpoint_duration_seconds_metric();
  double v = 0.0;
  for (auto _ : state) {
    h.observe(v);
    v += 0.001;
    if (v > 2) v = 0;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(16)->UseRealTime();

void BM_HistogramVecObserve(benchmark::State& state) {
  HistogramVec& h = request_duration_seconds_metric();
  double v = 0.0;
  for (auto _ : state) {
    h.observe("AddNode", v);
    v += 0.0001;
    if (v > 1) v = 0;
  }
}
BENCHMARK(BM_HistogramVecObserve)->Threads(1)->Threads(16)->UseRealTime();

// Both updates of one dispatched request.
void BM_RecordRequest(benchmark::State& state) {
  for (auto _ : state) record_request("AddNode", 0.0004);
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(16)->UseRealTime();

// A graph-labelled update takes the short graph-label mutex.
void BM_CountGraphOp(benchmark::State& state) {
  for (auto _ : state) count_graph_op("bench-graph");
}
BENCHMARK(BM_CountGraphOp)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
