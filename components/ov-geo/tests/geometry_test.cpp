#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/geo/geometry.hpp"
#include "ov/geo/wkt.hpp"

namespace ov::geo {
namespace {

const CoordList kSquareClosed{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
const CoordList kSquareOpen{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

Geometry wkt(const char* text) { return parse_wkt_geometry(text).value(); }

TEST(GeoGeometry, RingSegmentsCloseOpenRingsOnly) {
  const Polygon closed{kSquareClosed, {}};
  const Polygon open{kSquareOpen, {}};
  const auto sc = part_segments(GeometryPart::of_polygon(closed));
  const auto so = part_segments(GeometryPart::of_polygon(open));
  ASSERT_EQ(sc.size(), 4u);
  ASSERT_EQ(so.size(), 4u);
  EXPECT_EQ(sc, so);
  EXPECT_EQ(so.back(), (Segment{{0, 1}, {0, 0}}));

  // Two coordinates: one edge, never closed, and no point is inside.
  const Polygon two{{{0, 0}, {1, 0}}, {}};
  EXPECT_EQ(part_segments(GeometryPart::of_polygon(two)).size(), 1u);
  for (bool flag : {true, false}) {
    EXPECT_FALSE(point_in_ring(two.exterior, {0.5, 0}, flag));
    EXPECT_FALSE(point_in_ring(two.exterior, {0.5, 0.5}, flag));
  }

  // Holes contribute their edges after the exterior.
  const Polygon holed{kSquareClosed, {{{0.2, 0.2}, {0.4, 0.2}, {0.4, 0.4}}}};
  const auto sh = part_segments(GeometryPart::of_polygon(holed));
  ASSERT_EQ(sh.size(), 7u);
  EXPECT_EQ(sh.back(), (Segment{{0.4, 0.4}, {0.2, 0.2}}));

  // A NaN first ordinate makes the ring count as open.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Polygon nan_ring{{{nan, 0}, {1, 0}, {1, 1}, {nan, 0}}, {}};
  EXPECT_EQ(part_segments(GeometryPart::of_polygon(nan_ring)).size(), 4u);
}

TEST(GeoGeometry, LinePartsAndVertices) {
  const LineString one{{{1, 1}}};
  const GeometryPart p1 = GeometryPart::of_line(one.coords);
  EXPECT_EQ(part_vertices(p1).size(), 1u);
  EXPECT_TRUE(part_segments(p1).empty());

  const Geometry empty_line(LineString{});
  std::vector<GeometryPart> parts;
  geometry_parts(empty_line, parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].kind, PartKind::Line);
  EXPECT_TRUE(part_vertices(parts[0]).empty());
  EXPECT_TRUE(part_segments(parts[0]).empty());
  EXPECT_FALSE(geometry_bbox(empty_line).has_value());

  // Polygon vertices: exterior then holes, closing duplicates kept.
  const Polygon holed{kSquareClosed, {{{0.2, 0.2}, {0.4, 0.2}, {0.4, 0.4}, {0.2, 0.2}}}};
  EXPECT_EQ(polygon_vertices(holed).size(), 9u);
  EXPECT_EQ(part_vertices(GeometryPart::of_polygon(holed)), polygon_vertices(holed));
}

TEST(GeoGeometry, PartsFlattenDepthFirstAndKeepEmptyMembers) {
  const Geometry nested = wkt(
      "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)), POLYGON ((0 0, 1 0, 1 1, 0 0)))");
  std::vector<GeometryPart> parts;
  geometry_parts(nested, parts);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].kind, PartKind::Point);
  EXPECT_EQ(*parts[0].point, (Coord{1, 2}));
  EXPECT_EQ(parts[1].kind, PartKind::Line);
  EXPECT_EQ(parts[2].kind, PartKind::Polygon);

  const Geometry ml(MultiLineString{{{}, {{0, 0}, {1, 1}}}});
  const Geometry mpoly(MultiPolygon{{Polygon{}, Polygon{kSquareOpen, {}}}});
  const Geometry empties(GeometryCollection{{Geometry(MultiPoint{}), Geometry(MultiLineString{}),
                                             Geometry(MultiPolygon{}), Geometry(GeometryCollection{})}});
  struct Case {
    const Geometry* g;
    std::size_t parts;
    std::size_t vertices;
  } cases[] = {{&ml, 2, 2}, {&mpoly, 2, 4}, {&empties, 0, 0}};
  for (const Case& c : cases) {
    std::vector<GeometryPart> out;
    geometry_parts(*c.g, out);
    EXPECT_EQ(out.size(), c.parts);
    EXPECT_EQ(geometry_vertices(*c.g).size(), c.vertices);
  }
  // Parts are appended, not replacing what the list holds.
  std::vector<GeometryPart> acc;
  geometry_parts(ml, acc);
  geometry_parts(mpoly, acc);
  EXPECT_EQ(acc.size(), 4u);
}

TEST(GeoGeometry, BoundingBoxes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Geometry g;
    std::optional<BBox> box;
  };
  const Case cases[] = {
      {Geometry(Point{{3, 4}}), BBox{3, 4, 3, 4}},
      {wkt("LINESTRING (0 5, -2 1, 3 2)"), BBox{-2, 1, 3, 5}},
      // A hole reaching outside the exterior does not widen the box.
      {Geometry(Polygon{kSquareClosed, {{{-5, -5}, {0.5, 0.5}, {9, 0.2}}}}), BBox{0, 0, 1, 1}},
      {Geometry(Polygon{}), std::nullopt},
      {Geometry(MultiPoint{}), std::nullopt},
      {Geometry(MultiLineString{{{}, {{2, 2}}, {{-1, 7}}}}), BBox{-1, 2, 2, 7}},
      {Geometry(MultiLineString{{{}, {}}}), std::nullopt},
      {wkt("MULTIPOLYGON (((0 0, 1 0, 1 1)), ((5 5, 6 5, 6 7), (100 100, 101 100, 101 101)))"), BBox{0, 0, 6, 7}},
      {Geometry(GeometryCollection{{Geometry(MultiPoint{}), Geometry(Point{{3, 4}})}}), BBox{3, 4, 3, 4}},
      {Geometry(GeometryCollection{}), std::nullopt},
      // NaN only reaches the box when the whole axis is NaN.
      {Geometry(LineString{{{nan, 1}, {2, nan}, {4, 3}}}), BBox{2, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(geometry_to_wkt(c.g));
    EXPECT_EQ(geometry_bbox(c.g), c.box);
  }
  const auto all_nan = geometry_bbox(Geometry(LineString{{{nan, 1}, {nan, 2}}}));
  ASSERT_TRUE(all_nan.has_value());
  EXPECT_TRUE(std::isnan(all_nan->min_x));
  EXPECT_TRUE(std::isnan(all_nan->max_x));
  EXPECT_EQ(all_nan->min_y, 1);
  EXPECT_EQ(all_nan->max_y, 2);
}

TEST(GeoGeometry, PointSegmentDistance) {
  EXPECT_DOUBLE_EQ(point_segment_distance({5, 5}, {{1, 1}, {1, 1}}), std::sqrt(32.0));
  EXPECT_DOUBLE_EQ(point_segment_distance({2, 1}, {{0, 0}, {1, 0}}), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(point_segment_distance({-3, 4}, {{0, 0}, {1, 0}}), 5.0);
  EXPECT_DOUBLE_EQ(point_segment_distance({0.5, 2}, {{0, 0}, {1, 0}}), 2.0);
}

TEST(GeoGeometry, PointInRing) {
  struct Case {
    Coord p;
    bool closed_flag;  // result with the boundary counting as inside
    bool open_flag;    // result with it outside
  } cases[] = {
      {{0.5, 0.5}, true, true},
      {{0, 0.5}, true, false},
      {{1e-10, 0.5}, true, false},  // within the tolerance of the edge
      {{-1e-10, 0.5}, true, false},
      {{1e-8, 0.5}, true, true},    // beyond the tolerance, inside
      {{-1e-8, 0.5}, false, false},
      {{2, 0.5}, false, false},
      {{1, 1}, true, false},        // a corner
  };
  for (const CoordList* ring : {&kSquareClosed, &kSquareOpen}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y << " ring of " << ring->size());
      EXPECT_EQ(point_in_ring(*ring, c.p, true), c.closed_flag);
      EXPECT_EQ(point_in_ring(*ring, c.p, false), c.open_flag);
    }
  }
  // Concave ring: the notch of a U is outside.
  const CoordList u{{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  EXPECT_FALSE(point_in_ring(u, {1.5, 2}, true));
  EXPECT_TRUE(point_in_ring(u, {0.5, 2}, false));
  EXPECT_TRUE(point_in_ring(u, {1.5, 0.5}, false));
}

TEST(GeoGeometry, CopiesAreDeep) {
  Geometry copy;
  {
    Geometry src = wkt("GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))");
    copy = src;
    src.as<GeometryCollection>().members.clear();
  }
  EXPECT_EQ(geometry_to_wkt(copy), "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))");
}

}  // namespace
}  // namespace ov::geo
