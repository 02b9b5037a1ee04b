// Plan execution over generated graphs: a Scan -> Traverse {1..3} -> Limit
// pipeline on 1M nodes / 5M edges, and RANK BY over 100k embeddings.
// OV_PLAN_BENCH_NODES scales the graph down for quick runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "ov/core/value_codec.hpp"
#include "ov/plan/exec.hpp"
#include "ov/plan/uql.hpp"

namespace {

using namespace ov::plan;
using ov::types::Value;

std::size_t env_size(const char* name, std::size_t def) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : def;
}

struct BigGraph {
  ov::core::GraphView view;
  ov::core::SemanticStore store;
};

// Every 1000th node is a Seed; the others are Person. Five KNOWS edges per node.
const BigGraph& big_graph() {
  static std::unique_ptr<BigGraph> g = [] {
    auto out = std::make_unique<BigGraph>();
    const std::size_t n = env_size("OV_PLAN_BENCH_NODES", 1000000);
    auto seed = ov::core::make_buf(*ov::core::encode_value(Value(ov::types::Object{{"type", Value("Seed")}})));
    auto person = ov::core::make_buf(*ov::core::encode_value(Value(ov::types::Object{{"type", Value("Person")}})));
    auto knows = *ov::core::encode_value(Value(ov::types::Object{{"type", Value("KNOWS")}}));
    auto knows_buf = ov::core::make_buf(knows);
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = "n" + std::to_string(i);
      auto idx = out->view.graph.add_node(id);
      out->view.node_map.emplace(id, idx);
      out->view.node_properties.emplace(std::move(id), i % 1000 == 0 ? seed : person);
    }
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 5; ++k) {
        std::size_t j = rng() % n;
        std::string a = "n" + std::to_string(i), b = "n" + std::to_string(j);
        auto& list = out->view.edge_properties[ov::core::EdgeKey{a, b}];
        list.push_back(knows_buf);
        out->view.graph.add_edge(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), a + ":" + b);
      }
    }
    return out;
  }();
  return *g;
}

void BM_ScanTraverseLimit(benchmark::State& state) {
  const auto& g = big_graph();
  PlanCtx ctx;
  ctx.graph = &g.view;
  ctx.embeddings = &g.store;
  Plan plan{{Op::make_Scan({"Seed"}), Op::make_Traverse({"KNOWS", 1, 3}), Op::make_Limit({100})}};
  setenv("ORVANE_COST_OPT", "0", 1);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = run_plan(plan, ctx);
    rows = r->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["nodes"] = static_cast<double>(g.view.node_properties.size());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScanTraverseLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RankExact(benchmark::State& state) {
  const std::size_t n = 100000, dim = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::string> ids;
  std::vector<float> data;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back("e" + std::to_string(i));
    for (std::size_t d = 0; d < dim; ++d) data.push_back(u(rng));
  }
  ov::core::SemanticStore store = ov::core::semantic_store_from_parts(dim, ids, data);
  ov::core::GraphView view;
  PlanCtx ctx;
  ctx.graph = &view;
  ctx.embeddings = &store;
  std::vector<float> q(dim);
  for (auto& x : q) x = u(rng);
  Rows cand = ids_to_rows(ids);
  for (auto _ : state) {
    auto r = execute_op(Op::make_Rank({q}), cand, ctx);
    benchmark::DoNotOptimize(r->size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RankExact)->Arg(64)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_ParseUql(benchmark::State& state) {
  const std::string q = "MATCH (:Doc) WHERE year > 2020 AND lang = 'en' |> RANK BY ~'cats' |> "
                        "FUSE [TEXT \"a\" |> LIMIT 5] [TRAVERSE -[:CITES]-> {1..3}] |> LIMIT 5";
  for (auto _ : state) benchmark::DoNotOptimize(parse_uql(q).index());
}
BENCHMARK(BM_ParseUql);

}  // namespace
