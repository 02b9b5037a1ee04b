// Forward chaining and mapping execution. The closure figures are set beside
// the EYE reasoner (npm eyereasoner) run as a whole process on the same
// chain (rules_run against node; see the closing figures).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ov/rdf/mapping/mapping.hpp"
#include "ov/rdf/rules/rules.hpp"

namespace {

// e(n0, n1) ... e(n{k-1}, nk) and the closure written as a linear recursion.
void BM_RulesTransitiveClosure(benchmark::State& st) {
  std::vector<ov::rdf::rules::RuleFact> facts;
  for (int i = 0; i < st.range(0); ++i) facts.push_back({"e", {"n" + std::to_string(i), "n" + std::to_string(i + 1)}, 1.0});
  ov::rdf::rules::RuleList rules;
  (void)ov::rdf::rules::add_rule(rules, "base: e(?x, ?y) -> path(?x, ?y)");
  (void)ov::rdf::rules::add_rule(rules, "step: path(?x, ?y), e(?y, ?z) -> path(?x, ?z)");
  std::size_t derived = 0, iterations = 0;
  for (auto _ : st) {
    auto r = ov::rdf::rules::run_forward_chaining({}, facts, rules);
    if (!r.ok()) {
      st.SkipWithError(r.message().c_str());
      return;
    }
    derived = r->derived.size();
    iterations = r->iterations;
  }
  st.counters["derived"] = double(derived);
  st.counters["iterations"] = double(iterations);
}
BENCHMARK(BM_RulesTransitiveClosure)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

// 100k rows through an OBDA-style map with a class, a literal and a template.
void BM_MappingExecution(benchmark::State& st) {
  using namespace ov::rdf::mapping;
  std::vector<Row> rows;
  for (int i = 0; i < st.range(0); ++i)
    rows.push_back({{"id", std::to_string(i)}, {"name", "Person " + std::to_string(i)}, {"dept", std::to_string(i % 50)}});
  auto src = std::make_shared<MemoryRowSource>(std::vector<std::string>{"id", "name", "dept"}, std::move(rows));
  Mapping m{{"emp", "urn:emp:{id}",
             {{"http://ex.org/o/name", ColumnLiteral{"name"}}, {"http://ex.org/o/dept", Template{"urn:dept:{dept}"}}},
             "http://ex.org/o/Emp"}};
  RowSources sources{{"emp", src}};
  for (auto _ : st) {
    auto t = execute_mapping(m, sources, std::nullopt);
    if (!t.ok()) st.SkipWithError(t.message().c_str());
    benchmark::DoNotOptimize(t);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MappingExecution)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
