#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ov/geo/predicates.hpp"
#include "ov/geo/wkt.hpp"

namespace ov::geo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Geometry W(const std::string& text) {
  auto r = parse_wkt_geometry(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Geometry();
}

const char* kSquare = "POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))";
const char* kHoled = "POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (4 4, 6 4, 6 6, 4 6, 4 4))";

// Expected answers of every predicate for one ordered pair (a, b).
struct Relation {
  const char* a;
  const char* b;
  bool intersects, within, contains, equals, touches, crosses, overlaps, meets, interiors;
};

TEST(GeoPredicates, RelationTable) {
  const Relation cases[] = {
      //                                                  int    within contain equals touch  cross  overlap meets  interiors
      {kSquare, "POINT (0.5 0.5)",                        true,  false, true,  false, false, false, false, false, true},
      {kSquare, "POINT (1 0.5)",                          true,  false, false, false, true,  false, false, false, false},
      {"POINT (1 0.5)", kSquare,                          true,  true,  false, false, true,  false, false, false, false},
      {kSquare, "POINT (2 2)",                            false, false, false, false, false, false, false, false, false},
      {kSquare, "GEOMETRYCOLLECTION ()",                  false, false, false, false, false, false, false, false, false},
      {"GEOMETRYCOLLECTION ()", kSquare,                  false, false, false, false, false, false, false, false, false},
      // Within the tolerance of the edge but outside the box.
      {"POINT (1.0000000005 0.5)", kSquare,               false, true,  false, false, false, false, false, false, false},
      {"LINESTRING (0 0, 2 2)", "LINESTRING (0 2, 2 0)",  true,  false, false, false, false, true,  false, true,  true},
      {"LINESTRING (0 0, 1 0)", "LINESTRING (1 0, 2 0)",  true,  false, false, false, true,  false, false, true,  false},
      // Collinear overlap: each shared vertex is an end of one line, so the
      // sampled interiors do not meet and the pair also "touches".
      {"LINESTRING (0 0, 2 0)", "LINESTRING (1 0, 3 0)",  true,  false, false, false, true,  false, true,  true,  false},
      {"LINESTRING (0 0, 1 1)", "LINESTRING (1 1, 0 0)",  true,  true,  false, true,  true,  false, false, true,  false},
      {kSquare, "POLYGON ((0.25 0.25, 0.75 0.25, 0.75 0.75, 0.25 0.75, 0.25 0.25))",
                                                          true,  false, true,  false, false, false, false, false, true},
      {kSquare, "POLYGON ((0.5 0.5, 2 0.5, 2 2, 0.5 2, 0.5 0.5))",
                                                          true,  false, false, false, false, false, true,  true,  true},
      {kSquare, "POLYGON ((1 0, 2 0, 2 1, 1 1, 1 0))",    true,  false, false, false, true,  false, false, true,  false},
      {"LINESTRING (-1 0.5, 0.5 0.5)", kSquare,           true,  false, false, false, false, true,  false, true,  true},
      {kSquare, "LINESTRING (1 0.5, 2 0.5)",              true,  false, false, false, true,  false, false, true,  false},
      // Points never overlap, so a shared point that leaves both partly outside crosses.
      {"MULTIPOINT (0 0, 5 5)", "MULTIPOINT (5 5, 7 7)",  true,  false, false, false, false, true,  false, false, true},
      {"POINT (5 5)", kHoled,                             false, false, false, false, false, false, false, false, false},
      {"POINT (5 4)", kHoled,                             true,  true,  false, false, true,  false, false, false, false},
      {"POINT (2 2)", kHoled,                             true,  true,  false, false, false, false, false, false, true},
      // The U: the line's vertices are in the arms, its middle over the gap.
      {"LINESTRING (0.5 2, 2.5 2)", "POLYGON ((0 0, 3 0, 3 3, 2 3, 2 1, 1 1, 1 3, 0 3, 0 0))",
                                                          true,  true,  false, false, false, false, false, true,  true},
  };
  for (const Relation& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    const Geometry a = W(c.a), b = W(c.b);
    EXPECT_EQ(geometry_intersects(a, b), c.intersects);
    EXPECT_EQ(geometry_within(a, b), c.within);
    EXPECT_EQ(geometry_contains(a, b), c.contains);
    EXPECT_EQ(geometry_equals(a, b), c.equals);
    EXPECT_EQ(geometry_touches(a, b), c.touches);
    EXPECT_EQ(geometry_crosses(a, b), c.crosses);
    EXPECT_EQ(geometry_overlaps(a, b), c.overlaps);
    EXPECT_EQ(geometry_meets_boundary(a, b), c.meets);
    EXPECT_EQ(interiors_intersect(a, b), c.interiors);
    // The symmetric predicates give the same answer with the operands swapped.
    EXPECT_EQ(geometry_intersects(b, a), c.intersects);
    EXPECT_EQ(geometry_equals(b, a), c.equals);
    EXPECT_EQ(geometry_touches(b, a), c.touches);
    EXPECT_EQ(interiors_intersect(b, a), c.interiors);
  }
}

TEST(GeoPredicates, OverlapsNeedsEqualDimensionAboveZero) {
  EXPECT_FALSE(geometry_overlaps(W("MULTIPOINT (0 0, 1 1)"), W("MULTIPOINT (1 1, 2 2)")));
  EXPECT_FALSE(geometry_overlaps(W(kSquare), W("LINESTRING (0.5 0.5, 3 3)")));
  // Collinear pieces sharing only a tolerance's worth of length do not overlap.
  EXPECT_FALSE(geometry_overlaps(W("LINESTRING (0 0, 1 0)"), W("LINESTRING (0.9999999999 0, 2 0)")));
  EXPECT_TRUE(geometry_overlaps(W("LINESTRING (0 0, 1 0)"), W("LINESTRING (0.99 0, 2 0)")));
  // Mostly vertical segments are projected on y.
  EXPECT_TRUE(geometry_overlaps(W("LINESTRING (0 0, 0 2)"), W("LINESTRING (0 1, 0 3)")));
  // Parallel but not collinear.
  EXPECT_FALSE(geometry_overlaps(W("LINESTRING (0 0, 2 0)"), W("LINESTRING (1 1, 3 1)")));
}

TEST(GeoPredicates, SegmentIntersectionUsesExactOrientation) {
  struct Case {
    Segment p, q;
    bool hit;
  } cases[] = {
      {{{0, 0}, {2, 2}}, {{0, 2}, {2, 0}}, true},       // proper crossing
      {{{0, 0}, {1, 0}}, {{1, 0}, {2, 0}}, true},       // shared end
      {{{0, 0}, {2, 0}}, {{1, 0}, {1, 5}}, true},       // T junction
      {{{0, 0}, {2, 0}}, {{1, 0}, {3, 0}}, true},       // collinear overlap
      {{{0, 0}, {1, 0}}, {{2, 0}, {3, 0}}, false},      // collinear, apart
      {{{0, 0}, {2, 0}}, {{1, 1e-10}, {1, 5}}, false},  // near miss: orientation not zero
      {{{0, 0}, {1, 1}}, {{0, 1}, {0.4, 0.6}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segments_intersect(c.p, c.q), c.hit);
    EXPECT_EQ(segments_intersect(c.q, c.p), c.hit);
  }
}

TEST(GeoPredicates, Distances) {
  struct Case {
    const char* a;
    const char* b;
    double d;
  } cases[] = {
      {"POINT (0 0)", "POINT (3 4)", 5},
      {"POINT (2 0.5)", kSquare, 1},
      {"POINT (5 5.9)", kHoled, 0.1},
      {"POINT (0.5 0.5)", kSquare, 0},
      {"LINESTRING (0 0, 2 2)", "LINESTRING (0 2, 2 0)", 0},
      {"POINT (0 0)", "MULTILINESTRING ((1 1))", std::sqrt(2.0)},  // one line of one coordinate
      {"LINESTRING (0 3, 4 3)", "POLYGON ((0 0, 4 0, 2 1, 0 0))", 2},
      {"MULTIPOINT (10 10, 3 0)", "GEOMETRYCOLLECTION (POINT (100 100), LINESTRING (0 0, 0 5))", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    const Geometry a = W(c.a), b = W(c.b);
    EXPECT_NEAR(geometry_distance(a, b), c.d, 1e-12);
    EXPECT_NEAR(geometry_distance(b, a), c.d, 1e-12);
  }
  EXPECT_EQ(geometry_distance(W(kSquare), W("GEOMETRYCOLLECTION ()")), kInf);
  EXPECT_EQ(geometry_distance(W("GEOMETRYCOLLECTION ()"), W("POINT (1 1)")), kInf);

  const Geometry one(LineString{{{1, 1}}});
  std::vector<GeometryPart> parts;
  geometry_parts(one, parts);
  EXPECT_EQ(point_part_distance({0, 0}, parts[0]), kInf);
  const Polygon empty_poly;
  EXPECT_EQ(point_part_distance({0, 0}, GeometryPart::of_polygon(empty_poly)), kInf);
}

TEST(GeoPredicates, PointHelpers) {
  const Geometry holed = W(kHoled);
  const Polygon& p = holed.as<Polygon>();
  struct Case {
    Coord c;
    bool in_part, interior;
  } cases[] = {
      {{2, 2}, true, true},
      {{0, 5}, true, false},    // exterior boundary
      {{4, 5}, true, false},    // hole boundary
      {{5, 5}, false, false},   // inside the hole
      {{11, 5}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_in_part(c.c, GeometryPart::of_polygon(p)), c.in_part);
    EXPECT_EQ(point_in_polygon_interior(c.c, p), c.interior);
  }
  const CoordList line{{0, 0}, {2, 0}};
  EXPECT_TRUE(point_in_part({1, 1e-10}, GeometryPart::of_line(line)));
  EXPECT_FALSE(point_in_part({1, 1e-8}, GeometryPart::of_line(line)));
  const Coord pt{1, 2};
  EXPECT_TRUE(point_in_part({1, 2}, GeometryPart::of_point(pt)));
  EXPECT_FALSE(point_in_part({1, 2 + 1e-12}, GeometryPart::of_point(pt)));
}

}  // namespace
}  // namespace ov::geo
