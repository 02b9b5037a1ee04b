#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ov/geo/rtree.hpp"

namespace ov::geo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<RTreeEntry> random_entries(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> pos(-500.0, 500.0);
  std::uniform_real_distribution<double> size(0.0, 5.0);
  std::uniform_int_distribution<int> kind(0, 9);
  std::vector<RTreeEntry> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pos(rng), y = pos(rng);
    switch (kind(rng)) {
      case 0:  // a point
        out[i] = {i, {x, y, x, y}};
        break;
      case 1:  // a horizontal segment
        out[i] = {i, {x, y, x + size(rng), y}};
        break;
      default:
        out[i] = {i, {x, y, x + size(rng), y + size(rng)}};
    }
  }
  return out;
}

bool hits(const BBox& q, const BBox& b) {
  return q.max_x >= b.min_x && b.max_x >= q.min_x && q.max_y >= b.min_y && b.max_y >= q.min_y;
}

// Checks the packing invariants: level sizes, child runs and node boxes.
void check_structure(const RTree& t) {
  ASSERT_FALSE(t.level_ends.empty());
  ASSERT_EQ(t.level_ends.front(), t.item_count);
  ASSERT_EQ(t.level_ends.back(), t.boxes.size());
  ASSERT_EQ(t.ids.size(), t.boxes.size());
  ASSERT_EQ(t.level_ends.back() - t.level_ends[t.level_ends.size() - 2], 1u);
  for (std::size_t k = 0; k + 1 < t.level_ends.size(); ++k) {
    const std::size_t begin = k == 0 ? 0 : t.level_ends[k - 1];
    const std::size_t size = t.level_ends[k] - begin;
    const std::size_t nodes = t.level_ends[k + 1] - t.level_ends[k];
    ASSERT_EQ(nodes, (size + t.node_capacity - 1) / t.node_capacity);
    for (std::size_t r = 0; r < nodes; ++r) {
      const std::size_t pos = t.level_ends[k] + r;
      const std::size_t first = begin + r * t.node_capacity;
      ASSERT_EQ(t.ids[pos], first);
      const std::size_t last = std::min(first + t.node_capacity, t.level_ends[k]);
      BBox u = t.boxes[first];
      for (std::size_t c = first + 1; c < last; ++c) {
        u.min_x = std::fmin(u.min_x, t.boxes[c].min_x);
        u.min_y = std::fmin(u.min_y, t.boxes[c].min_y);
        u.max_x = std::fmax(u.max_x, t.boxes[c].max_x);
        u.max_y = std::fmax(u.max_y, t.boxes[c].max_y);
      }
      ASSERT_EQ(t.boxes[pos], u);
    }
  }
}

TEST(GeoRTree, EmptyAndSingleEntry) {
  const RTree empty = rtree_bulk_load({}, 16);
  EXPECT_TRUE(empty.boxes.empty());
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_TRUE(empty.level_ends.empty());
  EXPECT_EQ(empty.item_count, 0u);
  EXPECT_EQ(empty.node_capacity, 16u);
  EXPECT_TRUE(rtree_search_bbox(empty, {-1e300, -1e300, 1e300, 1e300}).empty());

  const RTree one = rtree_bulk_load({{42, {0, 0, 1, 1}}}, 16);
  ASSERT_EQ(one.boxes.size(), 2u);
  EXPECT_EQ(one.boxes[0], (BBox{0, 0, 1, 1}));
  EXPECT_EQ(one.boxes[1], (BBox{0, 0, 1, 1}));
  EXPECT_EQ(one.ids, (std::vector<std::uint64_t>{42, 0}));
  EXPECT_EQ(one.level_ends, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(rtree_search_bbox(one, {1, 1, 2, 2}), (std::vector<std::uint64_t>{42}));
  EXPECT_TRUE(rtree_search_bbox(one, {1.0000001, 1, 2, 2}).empty());
}

TEST(GeoRTree, CapacityAndLevels) {
  const auto entries = random_entries(5, 3);
  const RTree t2 = rtree_bulk_load(entries, 2);
  EXPECT_EQ(t2.level_ends, (std::vector<std::size_t>{5, 8, 10, 11}));
  for (std::size_t requested : {0u, 1u}) {
    const RTree t = rtree_bulk_load(entries, requested);
    EXPECT_EQ(t.node_capacity, 2u);
    EXPECT_EQ(t.boxes, t2.boxes);
    EXPECT_EQ(t.ids, t2.ids);
    EXPECT_EQ(t.level_ends, t2.level_ends);
  }
  EXPECT_EQ(rtree_bulk_load(entries, 3).node_capacity, 3u);
  // Exactly one full node: a single root above the items.
  EXPECT_EQ(rtree_bulk_load(random_entries(16, 4), 16).level_ends, (std::vector<std::size_t>{16, 17}));
  EXPECT_EQ(rtree_bulk_load(random_entries(17, 4), 16).level_ends, (std::vector<std::size_t>{17, 19, 20}));
  // A capacity beyond any count: one root over all items.
  const RTree wide = rtree_bulk_load(random_entries(40, 6), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(wide.level_ends, (std::vector<std::size_t>{40, 41}));
  EXPECT_EQ(rtree_search_bbox(wide, {-1e9, -1e9, 1e9, 1e9}).size(), 40u);
}

TEST(GeoRTree, HilbertKeysAndOrder) {
  const BBox extent{0, 0, 1, 1};
  struct Case {
    Coord centre;
    std::uint32_t key;
  } cases[] = {
      {{0, 0}, 0u},
      {{1, 0}, 4294967295u},
      {{0, 1}, 1431655765u},
      {{1, 1}, 2863311530u},
      {{-5, 1}, 1431655765u},  // below the grid: clamped to 0
      {{kNaN, 0}, 0u},
  };
  for (const Case& c : cases) {
    const RTreeEntry e{0, {c.centre.x, c.centre.y, c.centre.x, c.centre.y}};
    EXPECT_EQ(rtree_hilbert_key(e, extent, 1, 1), c.key) << c.centre.x << "," << c.centre.y;
  }

  // Equal centres give equal keys and keep their input order.
  const std::vector<RTreeEntry> same_centre{
      {7, {0, 0, 2, 2}}, {3, {10, 10, 11, 11}}, {5, {0.5, 0.5, 1.5, 1.5}}, {1, {1, 1, 1, 1}}};
  const RTree t = rtree_bulk_load(same_centre, 16);
  std::vector<std::uint64_t> packed(t.ids.begin(), t.ids.begin() + 4);
  EXPECT_EQ(packed, (std::vector<std::uint64_t>{7, 5, 1, 3}));

  // One vertical line: the packed order is by increasing centre y.
  const std::vector<RTreeEntry> column{{0, {3, 9, 3, 9}}, {1, {3, -2, 3, -1}}, {2, {3, 4, 3, 4}}, {3, {3, 0, 3, 0}}};
  const RTree c = rtree_bulk_load(column, 2);
  EXPECT_EQ(std::vector<std::uint64_t>(c.ids.begin(), c.ids.begin() + 4), (std::vector<std::uint64_t>{1, 3, 2, 0}));
  check_structure(c);
}

TEST(GeoRTree, SearchOrderAndNaN) {
  const auto entries = random_entries(300, 5);
  const RTree t = rtree_bulk_load(entries, 4);
  const auto all = rtree_search_bbox(t, {-1e9, -1e9, 1e9, 1e9});
  // Every entry once, the entry packed last first.
  std::vector<std::uint64_t> expect(t.ids.begin(), t.ids.begin() + entries.size());
  std::reverse(expect.begin(), expect.end());
  EXPECT_EQ(all, expect);

  for (const BBox& q : {BBox{kNaN, -1e9, 1e9, 1e9}, BBox{-1e9, -1e9, 1e9, kNaN}, BBox{kNaN, kNaN, kNaN, kNaN}}) {
    EXPECT_TRUE(rtree_search_bbox(t, q).empty());
  }
  // An entry with a NaN box is stored but never matched.
  std::vector<RTreeEntry> with_nan = entries;
  with_nan.push_back({999, {kNaN, kNaN, kNaN, kNaN}});
  with_nan.push_back({1000, {kNaN, 0, 1, 1}});
  const RTree tn = rtree_bulk_load(with_nan, 4);
  check_structure(tn);
  const auto found = rtree_search_bbox(tn, {-1e9, -1e9, 1e9, 1e9});
  EXPECT_EQ(found.size(), entries.size());
  EXPECT_EQ(std::count(found.begin(), found.end(), 999u), 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), 1000u), 0);
}

// Cross-check against a full scan on 100k random boxes.
TEST(GeoRTree, MatchesBruteForce) {
  const auto entries = random_entries(100000, 11);
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> pos(-520.0, 520.0);
  std::uniform_real_distribution<double> side(0.0, 40.0);
  for (std::size_t cap : {2u, 16u, 37u}) {
    SCOPED_TRACE(cap);
    const RTree t = rtree_bulk_load(entries, cap);
    check_structure(t);
    std::vector<std::size_t> packed_pos(entries.size());
    for (std::size_t p = 0; p < entries.size(); ++p) packed_pos[t.ids[p]] = p;
    for (int q = 0; q < 60; ++q) {
      const double x = pos(rng), y = pos(rng);
      const BBox query = q % 10 == 0 ? BBox{x, y, x, y} : BBox{x, y, x + side(rng), y + side(rng)};
      const auto got = rtree_search_bbox(t, query);
      for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GT(packed_pos[got[i - 1]], packed_pos[got[i]]);
      std::vector<std::uint64_t> want;
      for (const RTreeEntry& e : entries) {
        if (hits(query, e.bbox)) want.push_back(e.id);
      }
      std::vector<std::uint64_t> sorted = got;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(sorted, want);
    }
  }
}

}  // namespace
}  // namespace ov::geo
