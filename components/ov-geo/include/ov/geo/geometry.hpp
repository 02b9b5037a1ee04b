// Planar two-dimensional geometries and the small operations the rest of the
// geospatial library is built on. A geometry carries no reference system;
// its EPSG code travels beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ov::geo {

struct Coord {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Coord&) const = default;
};

using CoordList = std::vector<Coord>;

struct Polygon {
  CoordList exterior;
  std::vector<CoordList> holes;
  bool operator==(const Polygon&) const = default;
};

struct Point {
  Coord coord;
  bool operator==(const Point&) const = default;
};
struct LineString {
  CoordList coords;
  bool operator==(const LineString&) const = default;
};
struct MultiPoint {
  CoordList points;
  bool operator==(const MultiPoint&) const = default;
};
struct MultiLineString {
  std::vector<CoordList> lines;
  bool operator==(const MultiLineString&) const = default;
};
struct MultiPolygon {
  std::vector<Polygon> polygons;
  bool operator==(const MultiPolygon&) const = default;
};

struct Geometry;
struct GeometryCollection {
  std::vector<Geometry> members;
  bool operator==(const GeometryCollection&) const;
};

// The variant order is part of the model: Point, LineString, Polygon,
// MultiPoint, MultiLineString, MultiPolygon, GeometryCollection.
using GeometryVariant = std::variant<Point, LineString, Polygon, MultiPoint, MultiLineString,
                                     MultiPolygon, GeometryCollection>;

enum class GeometryKind : std::uint8_t {
  Point = 0,
  LineString = 1,
  Polygon = 2,
  MultiPoint = 3,
  MultiLineString = 4,
  MultiPolygon = 5,
  GeometryCollection = 6,
};

struct Geometry {
  GeometryVariant value;

  Geometry() : value(GeometryCollection{}) {}
  Geometry(Point p) : value(std::move(p)) {}
  Geometry(LineString l) : value(std::move(l)) {}
  Geometry(Polygon p) : value(std::move(p)) {}
  Geometry(MultiPoint m) : value(std::move(m)) {}
  Geometry(MultiLineString m) : value(std::move(m)) {}
  Geometry(MultiPolygon m) : value(std::move(m)) {}
  Geometry(GeometryCollection c) : value(std::move(c)) {}

  GeometryKind kind() const { return static_cast<GeometryKind>(value.index()); }
  template <class T> bool is() const { return std::holds_alternative<T>(value); }
  template <class T> const T& as() const { return std::get<T>(value); }
  template <class T> T& as() { return std::get<T>(value); }

  bool operator==(const Geometry& o) const { return value == o.value; }
};

inline bool GeometryCollection::operator==(const GeometryCollection& o) const {
  return members == o.members;
}

struct BBox {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
  bool operator==(const BBox&) const = default;
};

// The number of a kind is its topological dimension.
enum class PartKind : std::uint8_t { Point = 0, Line = 1, Polygon = 2 };

// A simple part of a flattened geometry. It is a view into the geometry it
// came from and is valid only while that geometry lives.
struct GeometryPart {
  PartKind kind = PartKind::Point;
  const Coord* point = nullptr;       // kind Point
  const CoordList* line = nullptr;    // kind Line
  const Polygon* polygon = nullptr;   // kind Polygon

  static GeometryPart of_point(const Coord& c) { return {PartKind::Point, &c, nullptr, nullptr}; }
  static GeometryPart of_line(const CoordList& l) { return {PartKind::Line, nullptr, &l, nullptr}; }
  static GeometryPart of_polygon(const Polygon& p) { return {PartKind::Polygon, nullptr, nullptr, &p}; }
};

struct Segment {
  Coord start;
  Coord end;
  bool operator==(const Segment&) const = default;
};

// Tolerance of every point-on-segment test, in coordinate units (inclusive).
inline constexpr double GEOM_EPSILON = 1e-9;

void geometry_parts(const Geometry& g, std::vector<GeometryPart>& out);
CoordList geometry_vertices(const Geometry& g);
CoordList part_vertices(const GeometryPart& part);
CoordList polygon_vertices(const Polygon& p);
std::vector<Segment> part_segments(const GeometryPart& part);
std::optional<BBox> geometry_bbox(const Geometry& g);
double point_segment_distance(Coord p, const Segment& s);
bool point_in_ring(const CoordList& ring, Coord p, bool boundary_inside);

}  // namespace ov::geo
