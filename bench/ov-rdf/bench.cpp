// RDF formats and quad store. The reader and writer figures are set beside
// serdi and rapper with farm-bench on the same generated documents (see the
// closing note); these cases time the library alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ov/core/value_codec.hpp"
#include "ov/kvs/kvs.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/quads.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace {

using ov::types::Object;
using ov::types::Value;

// n triples in Turtle: prefixed names, typed, tagged and plain literals.
std::string turtle_doc(int n) {
  std::string out = "@prefix ex: <http://example.org/> .\n@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n";
  for (int i = 0; i < n; ++i) {
    std::string s = "ex:s" + std::to_string(i / 4);
    switch (i % 4) {
      case 0: out += s + " ex:knows ex:s" + std::to_string((i * 7919) % (n / 4 + 1)) + " .\n"; break;
      case 1: out += s + " ex:name \"Name number " + std::to_string(i) + "\"@en .\n"; break;
      case 2: out += s + " ex:age " + std::to_string(i % 97) + " .\n"; break;
      default: out += s + " ex:note \"line\\nwith \\\"quotes\\\"\" .\n"; break;
    }
  }
  return out;
}

void BM_ParseTurtle(benchmark::State& st) {
  std::string doc = turtle_doc(int(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(ov::rdf::parse_turtle(doc));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ParseTurtle)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseNTriples(benchmark::State& st) {
  std::string doc = *ov::rdf::serialize_ntriples(*ov::rdf::parse_turtle(turtle_doc(int(st.range(0)))));
  for (auto _ : st) benchmark::DoNotOptimize(ov::rdf::parse_ntriples(doc));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ParseNTriples)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteNTriples(benchmark::State& st) {
  auto triples = *ov::rdf::parse_turtle(turtle_doc(int(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(ov::rdf::serialize_ntriples(triples));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_WriteNTriples)->Arg(100000)->Unit(benchmark::kMillisecond);

Value literal(int i) {
  Object o;
  o.emplace("datatype", Value("http://www.w3.org/2001/XMLSchema#string"));
  o.emplace("value", Value("value " + std::to_string(i)));
  return Value(std::move(o));
}

// Each put is one durable commit: the disk's fsync rate is the bound.
void BM_PutQuad(benchmark::State& st) {
  ov::util::testing::TempDir d("ov-rdf-bench");
  auto qs = *ov::rdf::open_quad_store((d.path / ov::rdf::kQuadStoreFile).string());
  int i = 0;
  for (auto _ : st) {
    auto r = ov::rdf::put_quad(qs, "g", "<http://example.org/s" + std::to_string(i % 64) + ">",
                               "http://example.org/p", literal(i));
    if (!r.ok()) st.SkipWithError(r.message().c_str());
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PutQuad)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_ScanGraph(benchmark::State& st) {
  ov::util::testing::TempDir d("ov-rdf-bench");
  std::string path = (d.path / ov::rdf::kQuadStoreFile).string();
  auto qs = *ov::rdf::open_quad_store(path);
  {
    // Filled in one transaction: the scan is what is timed.
    auto raw = *ov::kvs::Store::open(path);
    auto w = std::move(raw.begin_write()).value();
    auto t = *w.table(ov::rdf::kQuadTable);
    for (int i = 0; i < st.range(0); ++i) {
      std::string k = ov::kvs::key::Builder()
                          .str("g")
                          .str("<http://example.org/s" + std::to_string(i / 4) + ">")
                          .str("http://example.org/p")
                          .u32(std::uint32_t(i % 4))
                          .take();
      auto v = *ov::core::encode_value(literal(i));
      (void)w.put(t, k, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    (void)w.commit();
  }
  for (auto _ : st) benchmark::DoNotOptimize(ov::rdf::scan_graph_quads(qs, "g"));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ScanGraph)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
