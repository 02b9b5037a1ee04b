// Plan execution over generated graphs: a Scan -> Traverse {1..3} -> Limit
// pipeline on 1M nodes / 5M edges, and RANK BY over 100k embeddings through
// the exact scan and through the approximate index.
// OV_PLAN_BENCH_NODES scales the graph down for quick runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ov/core/registry/semantic.hpp"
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

// Plain mode runs the operators as written; adaptive mode adds the cost
// model's statistics (memoised on the view after the first run) and the
// re-planning after every operator.
void scan_traverse_limit(benchmark::State& state, const char* cost_opt) {
  const auto& g = big_graph();
  PlanCtx ctx;
  ctx.graph = &g.view;
  ctx.embeddings = &g.store;
  Plan plan{{Op::make_Scan({"Seed"}), Op::make_Traverse({"KNOWS", 1, 3}), Op::make_Limit({100})}};
  setenv("ORVANE_COST_OPT", cost_opt, 1);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = run_plan(plan, ctx);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    rows = r->size();
    benchmark::DoNotOptimize(rows);
  }
  unsetenv("ORVANE_COST_OPT");
  state.counters["nodes"] = static_cast<double>(g.view.node_properties.size());
  state.counters["edges"] = static_cast<double>(g.view.graph.edge_count());
  state.counters["rows"] = static_cast<double>(rows);
}
void BM_ScanTraverseLimit(benchmark::State& state) { scan_traverse_limit(state, "0"); }
void BM_ScanTraverseLimitAdaptive(benchmark::State& state) { scan_traverse_limit(state, "1"); }
BENCHMARK(BM_ScanTraverseLimit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanTraverseLimitAdaptive)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100k embeddings of one dimension around 1,000 random centres (uniform
// noise in high dimensions has no neighbours worth finding), once with the
// approximate index built and once as a plain copy (a copied store carries
// no index). The query lies near one of the rows.
struct Embeds {
  std::vector<std::string> ids;
  ov::core::SemanticStore indexed;
  ov::core::SemanticStore plain;
  std::vector<float> q;
};

const Embeds& embeds(std::size_t dim) {
  static std::map<std::size_t, std::unique_ptr<Embeds>> cache;
  auto& slot = cache[dim];
  if (slot) return *slot;
  slot = std::make_unique<Embeds>();
  const std::size_t n = 100000, centres = 1000;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> centre(centres * dim);
  for (auto& x : centre) x = u(rng);
  std::vector<float> data;
  data.reserve(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    slot->ids.push_back("e" + std::to_string(i));
    const float* c = centre.data() + (rng() % centres) * dim;
    for (std::size_t d = 0; d < dim; ++d) data.push_back(c[d] + 0.3f * u(rng));
  }
  slot->q.assign(data.begin() + static_cast<std::ptrdiff_t>(7 * dim), data.begin() + static_cast<std::ptrdiff_t>(8 * dim));
  for (auto& x : slot->q) x += 0.1f * u(rng);
  slot->plain = ov::core::semantic_store_from_parts(dim, slot->ids, data);
  slot->indexed = ov::core::semantic_store_from_parts(dim, slot->ids, std::move(data));
  ov::core::registry::ann_index_build(slot->indexed, "bench");
  return *slot;
}

// Candidates: the first `m` embedded ids (all of them for m = 100k).
Rows candidates(const Embeds& e, std::size_t m) {
  return ids_to_rows(std::vector<std::string>(e.ids.begin(), e.ids.begin() + static_cast<std::ptrdiff_t>(m)));
}

void rank_bench(benchmark::State& state, bool use_index) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const std::size_t m = static_cast<std::size_t>(state.range(1));
  const Embeds& e = embeds(dim);
  ov::core::GraphView view;
  PlanCtx ctx;
  ctx.graph = &view;
  ctx.embeddings = use_index ? &e.indexed : &e.plain;
  Rows cand = candidates(e, m);
  IdSet set = row_id_set(cand);
  if (search_candidates(*ctx.embeddings, e.q, 1, set).from_index != use_index) {
    state.SkipWithError("the store did not take the expected search path");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = execute_op(Op::make_Rank({e.q}), cand, ctx);
    rows = r->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  if (use_index) {
    // Share of the exact top 10 that the index path returns in its top 10.
    auto exact = search_candidates(e.plain, e.q, 10, set).hits;
    auto approx = search_candidates(e.indexed, e.q, 10, set).hits;
    std::size_t hit = 0;
    for (auto& [id, s] : exact)
      for (auto& [aid, as] : approx)
        if (id == aid) ++hit;
    state.counters["recall@10"] = exact.empty() ? 0.0 : static_cast<double>(hit) / static_cast<double>(exact.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
}

void BM_RankExact(benchmark::State& state) { rank_bench(state, false); }
void BM_RankAnn(benchmark::State& state) { rank_bench(state, true); }
BENCHMARK(BM_RankExact)->Args({64, 100000})->Args({384, 100000})->Args({64, 1000})->Args({384, 1000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankAnn)->Args({64, 100000})->Args({384, 100000})->Args({64, 1000})->Args({384, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_ParseUql(benchmark::State& state) {
  const std::string q = "MATCH (:Doc) WHERE year > 2020 AND lang = 'en' |> RANK BY ~'cats' |> "
                        "FUSE [TEXT \"a\" |> LIMIT 5] [TRAVERSE -[:CITES]-> {1..3}] |> LIMIT 5";
  for (auto _ : state) benchmark::DoNotOptimize(parse_uql(q).index());
}
BENCHMARK(BM_ParseUql);

}  // namespace
