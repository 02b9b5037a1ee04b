// R-tree build and window-query throughput on random boxes, plus a few of
// the geometry operations the query engines run per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ov/geo/algebra.hpp"
#include "ov/geo/predicates.hpp"
#include "ov/geo/rtree.hpp"
#include "ov/geo/wkt.hpp"

namespace {

using namespace ov::geo;

std::vector<RTreeEntry> random_boxes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> pos(0.0, 1000.0);
  std::uniform_real_distribution<double> size(0.0, 1.0);
  std::vector<RTreeEntry> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pos(rng), y = pos(rng);
    out[i] = {i, {x, y, x + size(rng), y + size(rng)}};
  }
  return out;
}

void BM_RTreeBuild(benchmark::State& state) {
  const auto entries = random_boxes(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    RTree t = rtree_bulk_load(entries, 16);
    benchmark::DoNotOptimize(t.boxes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RTreeBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Window queries of side range(1)/10 over a 1000 x 1000 world of 1M boxes.
void BM_RTreeWindowQuery(benchmark::State& state) {
  static const RTree tree = rtree_bulk_load(random_boxes(1000000, 1), 16);
  const double side = static_cast<double>(state.range(0)) / 10.0;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(0.0, 1000.0 - side);
  std::size_t hits = 0;
  for (auto _ : state) {
    const double x = pos(rng), y = pos(rng);
    auto r = rtree_search_bbox(tree, BBox{x, y, x + side, y + side});
    hits += r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["hits_per_query"] =
      benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RTreeWindowQuery)->Arg(10)->Arg(100)->Arg(1000);

// The same windows answered by a full scan, for comparison.
void BM_BruteForceWindowQuery(benchmark::State& state) {
  static const auto entries = random_boxes(1000000, 1);
  const double side = static_cast<double>(state.range(0)) / 10.0;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(0.0, 1000.0 - side);
  for (auto _ : state) {
    const double x = pos(rng), y = pos(rng);
    const BBox q{x, y, x + side, y + side};
    std::vector<std::uint64_t> r;
    for (const auto& e : entries) {
      if (q.max_x >= e.bbox.min_x && e.bbox.max_x >= q.min_x && q.max_y >= e.bbox.min_y &&
          e.bbox.max_y >= q.min_y) {
        r.push_back(e.id);
      }
    }
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteForceWindowQuery)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_ParseWktPolygon(benchmark::State& state) {
  const std::string wkt = "SRID=4326;POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))";
  for (auto _ : state) {
    auto g = parse_ewkt_geometry(wkt);
    benchmark::DoNotOptimize(g.ok());
  }
}
BENCHMARK(BM_ParseWktPolygon);

void BM_PolygonIntersectsPolygon(benchmark::State& state) {
  const Geometry a = parse_wkt_geometry("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))").value();
  const Geometry b = parse_wkt_geometry("POLYGON ((5 5, 15 5, 15 15, 5 15, 5 5))").value();
  for (auto _ : state) benchmark::DoNotOptimize(geometry_intersects(a, b));
}
BENCHMARK(BM_PolygonIntersectsPolygon);

void BM_BufferLine(benchmark::State& state) {
  LineString l;
  for (int i = 0; i < 100; ++i) l.coords.push_back({static_cast<double>(i), static_cast<double>(i % 7)});
  const Geometry g(l);
  for (auto _ : state) {
    Geometry b = geometry_buffer(g, 1.0);
    benchmark::DoNotOptimize(&b);
  }
}
BENCHMARK(BM_BufferLine);

}  // namespace
