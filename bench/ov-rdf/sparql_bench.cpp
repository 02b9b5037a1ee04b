// SPARQL evaluation on generated social data (sparql_peers.py builds the
// same data for rdflib and roqet; see the closing figures). The evaluator
// scans the whole graph for every pattern, so the figures at 10k and 100k
// triples show how cost grows with size.
#include <benchmark/benchmark.h>

#include <string>

#include "ov/core/graph_view.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/rdf/sparql/eval.hpp"
#include "ov/rdf/sparql/update.hpp"

namespace {

// About n triples: people with knows, name, age and city, cities with a
// label and a country. Matches social_turtle in sparql_peers.py.
std::string social_turtle(int n) {
  std::string out = "@prefix e: <urn:e:> .\n";
  int people = n / 5;
  int cities = people / 50 + 1;
  for (int c = 0; c < cities; ++c)
    out += "e:c" + std::to_string(c) + " e:label \"City " + std::to_string(c) + "\" .\n";
  for (int i = 0; i < people; ++i) {
    std::string s = "e:p" + std::to_string(i);
    out += s + " e:knows e:p" + std::to_string((i * 7919 + 1) % people) + " .\n";
    out += s + " e:name \"Person " + std::to_string(i) + "\" .\n";
    out += s + " e:age " + std::to_string(18 + i % 60) + " .\n";
    out += s + " e:city e:c" + std::to_string(i % cities) + " .\n";
    if (i % 3 == 0) out += s + " e:score " + std::to_string(i % 10) + " .\n";
  }
  return out;
}

// A chain n0 -> n1 -> ... of `n` edges. Matches chain_turtle in sparql_peers.py.
std::string chain_turtle(int n) {
  std::string out = "@prefix e: <urn:e:> .\n";
  for (int i = 0; i < n; ++i) out += "e:n" + std::to_string(i) + " e:next e:n" + std::to_string(i + 1) + " .\n";
  return out;
}

ov::core::GraphView view_of(const std::string& ttl) {
  ov::core::DoxalGraph g;
  (void)ov::rdf::add_triples_to_graph(g, *ov::rdf::parse_turtle(ttl));
  return ov::core::build_graph_view(g);
}

const char* const kQueries[] = {
    // three-pattern BGP
    "PREFIX e: <urn:e:> SELECT ?s ?l WHERE { ?s e:knows ?o . ?o e:city ?c . ?c e:label ?l }",
    // OPTIONAL
    "PREFIX e: <urn:e:> SELECT ?s ?x WHERE { ?s e:name ?n OPTIONAL { ?s e:score ?x } }",
    // GROUP BY with COUNT
    "PREFIX e: <urn:e:> SELECT ?c (COUNT(?s) AS ?k) WHERE { ?s e:city ?c } GROUP BY ?c",
};

void BM_SparqlQuery(benchmark::State& st) {
  auto view = view_of(social_turtle(int(st.range(1))));
  const char* q = kQueries[st.range(0)];
  for (auto _ : st) {
    auto r = ov::rdf::sparql::run_sparql_query(view, q, {});
    if (!r.ok()) st.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SparqlQuery)
    ->ArgNames({"query", "triples"})
    ->ArgsProduct({{0, 1, 2}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

void BM_SparqlPathPlus(benchmark::State& st) {
  auto view = view_of(chain_turtle(int(st.range(0))));
  for (auto _ : st) {
    auto r = ov::rdf::sparql::run_sparql_query(view, "PREFIX e: <urn:e:> SELECT ?o WHERE { e:n0 e:next+ ?o }", {});
    if (!r.ok()) st.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SparqlPathPlus)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// INSERT DATA of n triples applied to one graph, as ApplyMutation applies it.
void BM_SparqlInsertData(benchmark::State& st) {
  std::string text = "PREFIX e: <urn:e:> INSERT DATA {\n";
  for (int i = 0; i < st.range(0); ++i)
    text += i % 2 ? "e:s" + std::to_string(i / 2) + " e:name \"n" + std::to_string(i) + "\" .\n"
                  : "e:s" + std::to_string(i / 2) + " e:knows e:s" + std::to_string(i / 2 + 1) + " .\n";
  text += "}";
  for (auto _ : st) {
    auto g = ov::core::DoxalGraph::create();
    ov::rdf::sparql::SingleGraphRdfStore store(g);
    auto r = ov::rdf::sparql::apply_sparql_update(text, store, {});
    if (std::holds_alternative<ov::rdf::sparql::UpdateFailure>(r)) st.SkipWithError("update failed");
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_SparqlInsertData)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
