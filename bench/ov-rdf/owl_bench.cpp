// EL classification of generated ontologies. No packaged OWL reasoner to set
// beside it: the figures stand alone (time, passes, peak resident memory of
// the process so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "ov/rdf/owl/classifier.hpp"

namespace {

using ov::rdf::owl::ClassExpr;
using ov::rdf::owl::OwlOntology;

std::string cls(int i) { return "<urn:c:C" + std::to_string(i) + ">"; }

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void run(benchmark::State& st, const OwlOntology& o) {
  std::size_t passes = 0;
  for (auto _ : st) {
    auto c = ov::rdf::owl::new_el_classifier(o);
    c.track_confidence = true;
    c.max_stored = SIZE_MAX;  // the large chains store far more than the server's default cap
    ov::rdf::owl::init_el_classifier(c);
    passes = ov::rdf::owl::saturate_el_classifier(c);
    benchmark::DoNotOptimize(ov::rdf::owl::collect_el_taxonomy(c));
  }
  st.counters["passes"] = double(passes);
  st.counters["peak_rss_MiB"] = peak_rss_mib();
}

// C0 ⊑ C1 ⊑ ... ⊑ Cn: n passes, n²/2 subsumptions.
void BM_ElSubclassChain(benchmark::State& st) {
  OwlOntology o;
  for (int i = 0; i < st.range(0); ++i)
    push_subclass_axiom(o, {ClassExpr::named(cls(i))}, ClassExpr::named(cls(i + 1)), "chain", 1.0);
  run(st, o);
}
BENCHMARK(BM_ElSubclassChain)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

// n classes in a shallow tree with existentials on a transitive role,
// existential conditions and two-class conjunctions.
void BM_ElMixed(benchmark::State& st) {
  OwlOntology o;
  const std::string part = "<urn:c:partOf>";
  const int n = int(st.range(0));
  for (int i = 1; i < n; ++i) {
    push_subclass_axiom(o, {ClassExpr::named(cls(i))}, ClassExpr::named(cls(i / 8)), "tree", 1.0);
    if (i % 3 == 0)
      push_subclass_axiom(o, {ClassExpr::named(cls(i))}, ClassExpr::exists(part, ClassExpr::named(cls(i / 3))),
                          "part", 0.9);
    if (i % 50 == 0)
      push_subclass_axiom(o, {ClassExpr::exists(part, ClassExpr::named(cls(i)))}, ClassExpr::named(cls(n + i)),
                          "whole", 1.0);
    if (i % 7 == 0)
      push_subclass_axiom(o, {ClassExpr::named(cls(i)), ClassExpr::named(cls(i / 2))}, ClassExpr::named(cls(2 * n + i)),
                          "both", 0.8);
  }
  o.property_chain_axioms.push_back({{part, part}, part, "transitive", 1.0});
  run(st, o);
}
BENCHMARK(BM_ElMixed)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
