// The query surface in process, on graphs of 10k and 1M nodes: UnifiedQuery
// answered from the result cache (looked up with the graph's version alone,
// no copy) and after a write (a miss: view copy, row filter, run, encode),
// text ranking with the full-text index built over the view for the run,
// and the graph copy itself, which bounds a miss from below. Beside them:
// DoxalStatus on a supported claim, and ResolveConflict under "preferred"
// over 24 arguments attacking each other in a ring.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/handlers/query/surface.hpp"

namespace q = ov::server::query;
using ov::method::Method;
using ov::types::Object;
using ov::types::Value;

namespace {

ov::codec::Bytes props(Object o) { return *ov::core::encode_value(Value(std::move(o))); }

struct Fixture {
  ov::server::StateHandle state;
  ov::server::dispatch::ResolvedGraph graph;

  explicit Fixture(std::int64_t nodes) {
    ov::server::ServerState s;
    s.registry = ov::server::dispatch::make_graph_registry();
    state = ov::server::make_state_handle(std::move(s));
    graph = *ov::server::dispatch::registry_of(state)->find("__commons__");
    auto& g = *graph.graph;
    for (std::int64_t i = 0; i < nodes; ++i)
      (void)g.add_node("n" + std::to_string(i),
                       props({{"type", Value("Doc")}, {"title", Value("word" + std::to_string(i % 1000) + " text")}}));
    // A claim with three supports, and 24 arguments in an attack ring.
    (void)g.add_node("claim", props({{"type", Value("Claim")}, {"confidence", Value::f64(0.5)}}));
    for (int i = 0; i < 3; ++i)
      (void)g.add_edge("n" + std::to_string(i), "claim", props({{"relationship_type", Value("SUPPORTS")}}));
    for (int i = 0; i < 24; ++i) (void)g.add_node("a" + std::to_string(i), props({{"type", Value("Arg")}}));
    for (int i = 0; i < 24; ++i)
      (void)g.add_edge("a" + std::to_string(i), "a" + std::to_string((i + 1) % 24),
                       props({{"relationship_type", Value("ATTACKS")}}));
    ov::core::mark_graph_changed(g);
  }

  ov::server::transport::Response ask(const Method& m) {
    return *q::try_handle_query({m, graph, std::nullopt, 1, state});
  }
};

Fixture& fixture(std::int64_t nodes) {
  static std::unique_ptr<Fixture> small, large;
  auto& f = nodes <= 10000 ? small : large;
  if (!f) f = std::make_unique<Fixture>(nodes);
  return *f;
}

Method text_query(std::string text) {
  return Method::make_UnifiedQueryText({.text = std::move(text), .reorder_filter_selectivity = std::nullopt});
}

void BM_UnifiedQueryHit(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  const Method m = text_query("MATCH (:Doc) |> LIMIT 10");
  if (f.ask(m).error) state.SkipWithError("query failed");
  for (auto _ : state) benchmark::DoNotOptimize(f.ask(m));
}

void BM_UnifiedQueryMiss(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  const Method m = text_query("MATCH (:Doc) |> LIMIT 10");
  for (auto _ : state) {
    state.PauseTiming();
    ov::core::mark_graph_changed(*f.graph.graph);  // a write: the next query misses
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.ask(m));
  }
}

void BM_UnifiedQueryRankText(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  const Method m = text_query("MATCH (:Doc) |> TEXT \"word7\" |> LIMIT 10");
  for (auto _ : state) {
    state.PauseTiming();
    ov::core::mark_graph_changed(*f.graph.graph);
    state.ResumeTiming();
    auto r = f.ask(m);
    if (r.error) state.SkipWithError(r.error->c_str());
  }
}

void BM_GraphCopy(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ov::core::build_graph_view(*f.graph.graph));
}

void BM_DoxalStatus(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  const Method m = Method::make_DoxalStatus({.node_id = "claim"});
  for (auto _ : state) benchmark::DoNotOptimize(f.ask(m));
}

void BM_ResolveConflictPreferred(benchmark::State& state) {
  auto& f = fixture(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) ids.push_back("a" + std::to_string(i));
  const Method m = Method::make_ResolveConflict({.node_ids = ids, .semantics = "preferred"});
  for (auto _ : state) {
    auto r = f.ask(m);
    if (r.error) state.SkipWithError(r.error->c_str());
  }
}

}  // namespace

BENCHMARK(BM_GraphCopy)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnifiedQueryHit)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnifiedQueryMiss)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnifiedQueryRankText)->Arg(10000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoxalStatus)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveConflictPreferred)->Arg(10000)->Unit(benchmark::kMillisecond);
