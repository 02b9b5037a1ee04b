// Geometries computed from one or two geometries: buffer, convex hull,
// simplification, centroid, union, intersection and difference. Buffer and
// union are convex hulls; intersection clips one ring by another; difference
// keeps or drops its first operand whole.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ov/geo/geometry.hpp"

namespace ov::geo {

inline constexpr int BUFFER_SEGMENTS = 16;
inline constexpr double POLY_EPSILON = 1e-12;

// The operation of a plan's spatial operator.
struct SpatialOpBuffer {
  double distance = 0.0;
  bool operator==(const SpatialOpBuffer&) const = default;
};
struct SpatialOpConvexHull {
  bool operator==(const SpatialOpConvexHull&) const = default;
};
struct SpatialOpSimplify {
  double tolerance = 0.0;
  bool operator==(const SpatialOpSimplify&) const = default;
};
struct SpatialOpCentroid {
  bool operator==(const SpatialOpCentroid&) const = default;
};
struct SpatialOpUnion {
  std::string wkt;
  bool operator==(const SpatialOpUnion&) const = default;
};
struct SpatialOpIntersection {
  std::string wkt;
  bool operator==(const SpatialOpIntersection&) const = default;
};
struct SpatialOpDifference {
  std::string wkt;
  bool operator==(const SpatialOpDifference&) const = default;
};
using SpatialOpKind = std::variant<SpatialOpBuffer, SpatialOpConvexHull, SpatialOpSimplify, SpatialOpCentroid,
                                   SpatialOpUnion, SpatialOpIntersection, SpatialOpDifference>;

Geometry geometry_buffer(const Geometry& g, double distance);
Geometry geometry_convex_hull(const Geometry& g);
// A negative tolerance is treated as zero.
Geometry geometry_simplify(const Geometry& g, double tolerance);
std::optional<Coord> geometry_centroid(const Geometry& g);
Geometry geometry_union(const Geometry& a, const Geometry& b);
std::optional<Geometry> geometry_intersection(const Geometry& a, const Geometry& b);
std::optional<Geometry> geometry_difference(const Geometry& a, const Geometry& b);

// Monotone-chain hull: open, counter-clockwise, starting at the least point.
CoordList convex_hull_points(CoordList points);
Geometry hull_to_geometry(CoordList hull);
CoordList simplify_coords(const CoordList& coords, double tolerance);
Polygon simplify_polygon(const Polygon& p, double tolerance);
std::optional<CoordList> first_polygon_exterior(const Geometry& g);

}  // namespace ov::geo
