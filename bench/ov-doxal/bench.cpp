// Belief model costs: index build, grounded extension, posterior, claim
// status (with its flip-set search), admissible-set search, causal observe.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/doxal/belief.hpp"
#include "ov/doxal/causal.hpp"

using namespace ov::doxal;

namespace {

ov::core::Bytes props(const ov::types::Object& o) { return ov::core::encode_value(ov::types::Value(o)).value(); }

// n nodes; each node gets `fan` incoming relations from random earlier nodes.
ov::core::GraphView random_view(int n, int fan, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> conf(0.2, 1.0);
  std::uniform_int_distribution<int> kind(0, 9);
  ov::core::GraphView v;
  for (int i = 0; i < n; ++i) {
    ov::types::Object o;
    o.emplace("confidence", ov::types::Value::f64(conf(rng)));
    v.view_add_node("n" + std::to_string(i), props(o));
  }
  for (int i = 1; i < n; ++i) {
    std::uniform_int_distribution<int> pick(0, i - 1);
    for (int k = 0; k < fan; ++k) {
      const int r = kind(rng);
      ov::types::Object o;
      o.emplace("relationship_type", ov::types::Value(r < 7 ? "SUPPORTS" : (r < 9 ? "REFUTES" : "ATTACKS")));
      v.view_add_edge("n" + std::to_string(pick(rng)), "n" + std::to_string(i), props(o));
    }
  }
  return v;
}

void BM_IndexBuild(benchmark::State& st) {
  auto v = random_view(static_cast<int>(st.range(0)), 3, 1);
  for (auto _ : st) benchmark::DoNotOptimize(provenance_from_properties(v));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_IndexBuild)->Arg(1000)->Arg(10000);

void BM_Grounded(benchmark::State& st) {
  auto idx = provenance_from_properties(random_view(static_cast<int>(st.range(0)), 2, 2));
  for (auto _ : st) benchmark::DoNotOptimize(grounded_extension(idx));
}
BENCHMARK(BM_Grounded)->Arg(200)->Arg(2000);

void BM_Posterior(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto idx = provenance_from_properties(random_view(n, 3, 3));
  const std::string claim = "n" + std::to_string(n - 1);
  for (auto _ : st) benchmark::DoNotOptimize(belief_posterior(idx, claim, AuthorityWeights{}));
}
BENCHMARK(BM_Posterior)->Arg(1000)->Arg(10000);

void BM_ClaimStatus(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  auto idx = provenance_from_properties(random_view(n, 2, 4));
  const std::string claim = "n" + std::to_string(n - 1);
  for (auto _ : st) benchmark::DoNotOptimize(claim_status(idx, claim, AuthorityWeights{}));
}
BENCHMARK(BM_ClaimStatus)->Arg(12)->Arg(40)->Unit(benchmark::kMillisecond);

void BM_Preferred(benchmark::State& st) {
  auto idx = provenance_from_properties(random_view(static_cast<int>(st.range(0)), 1, 5));
  for (auto _ : st) benchmark::DoNotOptimize(preferred_extensions(idx));
}
BENCHMARK(BM_Preferred)->Arg(12)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_CausalObserve(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  CausalModel m;
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<std::string, double>> parents;
    if (i > 0) parents.emplace_back("v" + std::to_string(i - 1), 0.9);
    if (i > 1) parents.emplace_back("v" + std::to_string(i / 2), 0.3);
    (void)add_variable(m, "v" + std::to_string(i), parents, 0.1, 1.0);
  }
  ValueMap ev;
  for (int i = 0; i < n; i += 10) ev["v" + std::to_string(i)] = 1.0;
  for (auto _ : st) benchmark::DoNotOptimize(observe(m, ev));
}
BENCHMARK(BM_CausalObserve)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
