#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>

#include "ov/geo/algebra.hpp"
#include "ov/geo/wkt.hpp"

namespace ov::geo {
namespace {

Geometry W(const std::string& text) {
  auto r = parse_wkt_geometry(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Geometry();
}

std::string S(const Geometry& g) { return geometry_to_wkt(g); }

double signed_area(const CoordList& r) {
  double a = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Coord& p = r[i];
    const Coord& q = r[(i + 1) % r.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a * 0.5;
}

TEST(GeoAlgebra, ConvexHullAndUnion) {
  struct Case {
    const char* in;
    const char* hull;
  } cases[] = {
      {"MULTIPOINT (0 0, 2 0, 1 0, 2 2, 0 2, 0 0)", "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))"},
      {"MULTIPOINT (0 0, 1 1, 2 2)", "LINESTRING (0 0, 2 2)"},
      {"MULTIPOINT (3 3, 3 3)", "POINT (3 3)"},
      {"GEOMETRYCOLLECTION ()", "GEOMETRYCOLLECTION ()"},
      {"POLYGON ((0 0, 3 0, 3 3, 2 3, 2 1, 1 1, 1 3, 0 3, 0 0))", "POLYGON ((0 0, 3 0, 3 3, 0 3, 0 0))"},
      {"LINESTRING (5 1, 0 0)", "LINESTRING (0 0, 5 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(geometry_convex_hull(W(c.in))), c.hull);
  }
  EXPECT_EQ(S(geometry_union(W("POINT (1 1)"), W("POINT (0 5)"))), "LINESTRING (0 5, 1 1)");
  // The gap between disjoint inputs is filled.
  EXPECT_EQ(S(geometry_union(W("POLYGON ((0 0, 1 0, 1 1, 0 0))"), W("POINT (5 0)"))),
            "POLYGON ((0 0, 5 0, 1 1, 0 0))");
  EXPECT_EQ(S(geometry_union(W("GEOMETRYCOLLECTION ()"), W("GEOMETRYCOLLECTION ()"))), "GEOMETRYCOLLECTION ()");

  // Random clouds: the hull is counter-clockwise, strictly convex, starts at
  // the least point, and every input point lies inside or on it.
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> coord(-20, 20);
  for (int round = 0; round < 50; ++round) {
    CoordList pts;
    for (int i = 0; i < 40; ++i) pts.push_back({double(coord(rng)), double(coord(rng))});
    const CoordList hull = convex_hull_points(pts);
    ASSERT_GE(hull.size(), 3u);
    const Coord least = *std::min_element(pts.begin(), pts.end(), [](const Coord& a, const Coord& b) {
      return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    EXPECT_EQ(hull.front(), least);
    for (std::size_t i = 0; i < hull.size(); ++i) {
      const Coord& o = hull[i];
      const Coord& a = hull[(i + 1) % hull.size()];
      const Coord& b = hull[(i + 2) % hull.size()];
      EXPECT_GT((a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x), 0);
      for (const Coord& p : pts) EXPECT_GE((a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x), 0);
    }
  }
}

TEST(GeoAlgebra, Buffer) {
  const Geometry b = geometry_buffer(W("POINT (0 0)"), 1);
  ASSERT_TRUE(b.is<Polygon>());
  const CoordList& ring = b.as<Polygon>().exterior;
  ASSERT_EQ(ring.size(), 17u);
  EXPECT_EQ(ring.front(), (Coord{-1, 1.2246467991473532e-16}));
  EXPECT_EQ(ring.back(), ring.front());
  EXPECT_GT(signed_area(CoordList(ring.begin(), ring.end() - 1)), 0);
  for (const Coord& c : ring) EXPECT_NEAR(std::hypot(c.x, c.y), 1.0, 1e-15);
  EXPECT_TRUE(b.as<Polygon>().holes.empty());

  EXPECT_EQ(S(geometry_buffer(W("POINT (0 0)"), 0)), "POINT (0 0)");
  EXPECT_EQ(S(geometry_buffer(W("POINT (0 0)"), -1)), "POINT (0 0)");
  EXPECT_EQ(S(geometry_buffer(W("MULTIPOINT (0 0, 2 2)"), 0)), "LINESTRING (0 0, 2 2)");

  const Geometry line = geometry_buffer(W("LINESTRING (0 0, 10 0)"), 1);
  const CoordList& lr = line.as<Polygon>().exterior;
  const std::set<std::pair<double, double>> distinct = [&] {
    std::set<std::pair<double, double>> s;
    for (const Coord& c : lr) s.insert({c.x, c.y});
    return s;
  }();
  EXPECT_EQ(distinct.size(), 18u);
  // No point between the two circles: every vertex is on the far half of one.
  for (const Coord& c : lr) EXPECT_TRUE(c.x <= 1e-12 || c.x >= 10 - 1e-12) << c.x;

  // A closed ring's repeated vertex adds nothing.
  EXPECT_EQ(geometry_buffer(W("POLYGON ((0 0, 4 0, 4 4, 0 0))"), 0.5),
            geometry_buffer(W("POLYGON ((0 0, 4 0, 4 4))"), 0.5));
  EXPECT_EQ(S(geometry_buffer(W("GEOMETRYCOLLECTION ()"), 2)), "GEOMETRYCOLLECTION ()");
}

// Straightforward recursive Douglas-Peucker as written, for comparison.
CoordList reference_simplify(const CoordList& c, double tol) {
  const std::size_t n = c.size();
  if (n <= 2) return c;
  const Coord first = c[0], last = c[n - 1];
  const double dx = last.x - first.x, dy = last.y - first.y, L = dx * dx + dy * dy;
  double best = 0;
  std::size_t f = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    double d;
    if (L != 0) {
      double t = ((c[i].x - first.x) * dx + (c[i].y - first.y) * dy) / L;
      t = std::min(std::max(t, 0.0), 1.0);
      d = std::hypot(c[i].x - (first.x + t * dx), c[i].y - (first.y + t * dy));
    } else {
      d = std::hypot(c[i].x - first.x, c[i].y - first.y);
    }
    if (d > best) {
      best = d;
      f = i;
    }
  }
  if (best > tol) {
    CoordList a = reference_simplify(CoordList(c.begin(), c.begin() + f + 1), tol);
    const CoordList b = reference_simplify(CoordList(c.begin() + f, c.end()), tol);
    a.pop_back();
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  return {first, last};
}

TEST(GeoAlgebra, Simplify) {
  const CoordList beyond{{0, 0}, {5, 0}, {4, 0}};
  EXPECT_EQ(simplify_coords(beyond, 0.5), beyond);
  const CoordList square{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}};
  EXPECT_EQ(simplify_coords(square, 1), square);
  EXPECT_EQ(simplify_coords(square, 10), (CoordList{{0, 0}, {0, 0}}));
  EXPECT_EQ(simplify_coords({{0, 0}, {1, 0.1}, {2, 0}}, 0.5), (CoordList{{0, 0}, {2, 0}}));
  // Among equal largest distances the lowest index is kept.
  EXPECT_EQ(simplify_coords({{0, 0}, {1, 1}, {2, 1}, {3, 0}}, 0.99), (CoordList{{0, 0}, {1, 1}, {3, 0}}));
  EXPECT_EQ(simplify_coords({{0, 0}}, 1), (CoordList{{0, 0}}));
  // A negative tolerance behaves as zero: only points on the chord go.
  EXPECT_EQ(simplify_coords({{0, 0}, {1, 0}, {2, 1}, {3, 1}}, -1), (CoordList{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
  EXPECT_EQ(simplify_coords({{0, 0}, {1, 0}, {2, 0}}, -1), (CoordList{{0, 0}, {2, 0}}));

  std::mt19937_64 rng(5);
  std::normal_distribution<double> step(0, 1);
  for (int round = 0; round < 40; ++round) {
    CoordList walk{{0, 0}};
    for (int i = 0; i < 300; ++i) walk.push_back({walk.back().x + step(rng), walk.back().y + step(rng)});
    if (round % 2) walk.push_back(walk.front());
    for (double tol : {0.0, 0.3, 2.0, 50.0}) EXPECT_EQ(simplify_coords(walk, tol), reference_simplify(walk, tol));
  }

  // A shrinking spiral splits next to an end every time; all points stay.
  CoordList spiral;
  for (int i = 0; i < 4000; ++i) {
    const double r = std::pow(0.995, i);
    spiral.push_back({r * std::cos(i * 0.5), r * std::sin(i * 0.5)});
  }
  spiral.push_back({0, 0});
  EXPECT_EQ(simplify_coords(spiral, 0).size(), spiral.size());

  // Variants: points untouched, holes kept however small they get.
  EXPECT_EQ(S(geometry_simplify(W("MULTIPOINT (0 0, 0.1 0, 0.2 0)"), 5)), "MULTIPOINT (0 0, 0.1 0, 0.2 0)");
  EXPECT_EQ(S(geometry_simplify(W("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (4 4, 4.1 4, 4.1 4.1, 4 4))"), 1)),
            "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (4 4, 4 4))");
  EXPECT_EQ(S(geometry_simplify(W("GEOMETRYCOLLECTION (MULTILINESTRING ((0 0, 1 0.01, 2 0)), "
                                  "MULTIPOLYGON (((0 0, 1 0.01, 2 0, 2 2))))"),
                                0.1)),
            "GEOMETRYCOLLECTION (MULTILINESTRING ((0 0, 2 0)), MULTIPOLYGON (((0 0, 2 0, 2 2))))");
}

TEST(GeoAlgebra, Centroid) {
  struct Case {
    const char* in;
    Coord c;
  } cases[] = {
      {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))", {5.083333333333333, 5.083333333333333}},
      {"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0))", {5, 5}},
      {"POLYGON ((0 0, 0 10, 10 10, 10 0))", {5, 5}},
      {"MULTIPOINT (0 0, 4 0, 2 6)", {2, 2}},
      {"POLYGON ((0 0, 1 0, 2 0, 0 0))", {0.75, 0}},
      {"LINESTRING (0 0, 10 0, 10 10)", {7.5, 2.5}},
      {"GEOMETRYCOLLECTION (POINT (100 100), LINESTRING (0 0, 2 0), POLYGON ((0 0, 2 0, 2 2, 0 2)))", {1, 1}},
      {"GEOMETRYCOLLECTION (POINT (100 100), LINESTRING (0 0, 2 0))", {1, 0}},
      {"MULTIPOLYGON (((0 0, 2 0, 2 2, 0 2)), ((10 0, 14 0, 14 2, 10 2)))", {25.0 / 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = geometry_centroid(W(c.in));
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->x, c.c.x);
    EXPECT_DOUBLE_EQ(got->y, c.c.y);
  }
  EXPECT_FALSE(geometry_centroid(W("GEOMETRYCOLLECTION ()")).has_value());
  EXPECT_FALSE(geometry_centroid(Geometry(LineString{})).has_value());
}

TEST(GeoAlgebra, Intersection) {
  const char* expect = "POLYGON ((1 1, 2 1, 2 2, 1 2, 1 1))";
  const Geometry a = W("POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))");
  auto r = geometry_intersection(a, W("POLYGON ((1 1, 3 1, 3 3, 1 3, 1 1))"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(S(*r), expect);
  auto cw = geometry_intersection(a, W("POLYGON ((1 1, 1 3, 3 3, 3 1, 1 1))"));
  ASSERT_TRUE(cw.has_value());
  EXPECT_EQ(S(*cw), expect);

  EXPECT_FALSE(geometry_intersection(a, W("POLYGON ((5 5, 6 5, 6 6, 5 6, 5 5))")).has_value());
  EXPECT_FALSE(geometry_intersection(a, W("POINT (1 1)")).has_value());
  EXPECT_FALSE(geometry_intersection(W("LINESTRING (0 0, 1 1)"), a).has_value());
  const char* tri = "POLYGON ((0.5 0.5, 1.5 0.5, 1 1.5, 0.5 0.5))";
  auto inside = geometry_intersection(W(tri), a);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(S(*inside), tri);
  // The first polygon of a multipolygon or collection is used; holes ignored.
  auto first = geometry_intersection(
      W("GEOMETRYCOLLECTION (POINT (9 9), MULTIPOLYGON (((0 0, 2 0, 2 2, 0 2), (0.5 0.5, 1 0.5, 1 1))))"),
      W("MULTIPOLYGON (((1 1, 3 1, 3 3, 1 3)), ((-9 -9, -8 -9, -8 -8)))"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(S(*first), expect);
  // An empty clip ring lets the subject through; an empty subject gives none.
  auto through = geometry_intersection(a, Geometry(Polygon{}));
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(S(*through), "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))");
  EXPECT_FALSE(geometry_intersection(Geometry(Polygon{}), a).has_value());

  EXPECT_FALSE(first_polygon_exterior(W("MULTIPOLYGON ()")).has_value());
  EXPECT_FALSE(first_polygon_exterior(W("GEOMETRYCOLLECTION (POINT (1 1), MULTIPOLYGON ())")).has_value());
  EXPECT_EQ(first_polygon_exterior(W("GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (POLYGON ((1 1, 2 1, 2 2))))")),
            (CoordList{{1, 1}, {2, 1}, {2, 2}}));
}

TEST(GeoAlgebra, Difference) {
  const Geometry small = W("POLYGON ((1 1, 2 1, 2 2, 1 2, 1 1))");
  const Geometry big = W("POLYGON ((0 0, 5 0, 5 5, 0 5, 0 0))");
  const Geometry partial = W("POLYGON ((1.5 1.5, 3 1.5, 3 3, 1.5 3, 1.5 1.5))");
  EXPECT_FALSE(geometry_difference(small, big).has_value());
  auto keep = geometry_difference(small, partial);
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(*keep, small);
  auto outer = geometry_difference(big, small);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, big);
  auto empty = geometry_difference(W("GEOMETRYCOLLECTION ()"), big);
  ASSERT_TRUE(empty.has_value());
}

}  // namespace
}  // namespace ov::geo
