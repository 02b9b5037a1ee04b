// Spatial predicates and distance between two geometries. They are fast,
// approximate tests on the flattened parts: exact orientation signs plus the
// GEOM_EPSILON point-on-segment tolerance, not a full topological relate.
#pragma once

#include "ov/geo/geometry.hpp"

namespace ov::geo {

bool geometry_intersects(const Geometry& a, const Geometry& b);
// a within b: every vertex of a lies in some part of b.
bool geometry_within(const Geometry& a, const Geometry& b);
// a contains b.
bool geometry_contains(const Geometry& a, const Geometry& b);
bool geometry_equals(const Geometry& a, const Geometry& b);
bool geometry_touches(const Geometry& a, const Geometry& b);
bool geometry_crosses(const Geometry& a, const Geometry& b);
bool geometry_overlaps(const Geometry& a, const Geometry& b);
bool geometry_meets_boundary(const Geometry& a, const Geometry& b);
// In coordinate units; +infinity when no pair of parts gives a finite distance.
double geometry_distance(const Geometry& a, const Geometry& b);
bool interiors_intersect(const Geometry& a, const Geometry& b);

bool point_in_part(Coord p, const GeometryPart& part);
double point_part_distance(Coord p, const GeometryPart& part);
bool segments_intersect(const Segment& p, const Segment& q);
bool point_in_polygon_interior(Coord p, const Polygon& poly);

}  // namespace ov::geo
