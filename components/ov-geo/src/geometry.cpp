#include "ov/geo/geometry.hpp"

#include <cmath>

namespace ov::geo {

namespace {

// Box accumulator whose min and max ignore a NaN operand when the other is a
// number, so a NaN ordinate reaches the box only when a whole axis is NaN.
struct BoxAcc {
  bool any = false;
  BBox box;

  void add(const Coord& c) {
    if (!any) {
      box = {c.x, c.y, c.x, c.y};
      any = true;
      return;
    }
    box.min_x = std::fmin(box.min_x, c.x);
    box.min_y = std::fmin(box.min_y, c.y);
    box.max_x = std::fmax(box.max_x, c.x);
    box.max_y = std::fmax(box.max_y, c.y);
  }
  void add_list(const CoordList& l) {
    for (const Coord& c : l) add(c);
  }
  void add_box(const BBox& b) {
    if (!any) {
      box = b;
      any = true;
      return;
    }
    box.min_x = std::fmin(box.min_x, b.min_x);
    box.min_y = std::fmin(box.min_y, b.min_y);
    box.max_x = std::fmax(box.max_x, b.max_x);
    box.max_y = std::fmax(box.max_y, b.max_y);
  }
  std::optional<BBox> result() const {
    if (!any) return std::nullopt;
    return box;
  }
};

void append_vertices(const Geometry& g, CoordList& out);

void append_polygon_vertices(const Polygon& p, CoordList& out) {
  out.insert(out.end(), p.exterior.begin(), p.exterior.end());
  for (const CoordList& h : p.holes) out.insert(out.end(), h.begin(), h.end());
}

void append_vertices(const Geometry& g, CoordList& out) {
  switch (g.kind()) {
    case GeometryKind::Point:
      out.push_back(g.as<Point>().coord);
      break;
    case GeometryKind::LineString: {
      const CoordList& l = g.as<LineString>().coords;
      out.insert(out.end(), l.begin(), l.end());
      break;
    }
    case GeometryKind::Polygon:
      append_polygon_vertices(g.as<Polygon>(), out);
      break;
    case GeometryKind::MultiPoint: {
      const CoordList& l = g.as<MultiPoint>().points;
      out.insert(out.end(), l.begin(), l.end());
      break;
    }
    case GeometryKind::MultiLineString:
      for (const CoordList& l : g.as<MultiLineString>().lines) out.insert(out.end(), l.begin(), l.end());
      break;
    case GeometryKind::MultiPolygon:
      for (const Polygon& p : g.as<MultiPolygon>().polygons) append_polygon_vertices(p, out);
      break;
    case GeometryKind::GeometryCollection:
      for (const Geometry& m : g.as<GeometryCollection>().members) append_vertices(m, out);
      break;
  }
}

}  // namespace

void geometry_parts(const Geometry& g, std::vector<GeometryPart>& out) {
  switch (g.kind()) {
    case GeometryKind::Point:
      out.push_back(GeometryPart::of_point(g.as<Point>().coord));
      break;
    case GeometryKind::LineString:
      out.push_back(GeometryPart::of_line(g.as<LineString>().coords));
      break;
    case GeometryKind::Polygon:
      out.push_back(GeometryPart::of_polygon(g.as<Polygon>()));
      break;
    case GeometryKind::MultiPoint:
      for (const Coord& c : g.as<MultiPoint>().points) out.push_back(GeometryPart::of_point(c));
      break;
    case GeometryKind::MultiLineString:
      for (const CoordList& l : g.as<MultiLineString>().lines) out.push_back(GeometryPart::of_line(l));
      break;
    case GeometryKind::MultiPolygon:
      for (const Polygon& p : g.as<MultiPolygon>().polygons) out.push_back(GeometryPart::of_polygon(p));
      break;
    case GeometryKind::GeometryCollection:
      for (const Geometry& m : g.as<GeometryCollection>().members) geometry_parts(m, out);
      break;
  }
}

CoordList geometry_vertices(const Geometry& g) {
  CoordList out;
  append_vertices(g, out);
  return out;
}

CoordList polygon_vertices(const Polygon& p) {
  CoordList out;
  append_polygon_vertices(p, out);
  return out;
}

CoordList part_vertices(const GeometryPart& part) {
  switch (part.kind) {
    case PartKind::Point:
      return CoordList{*part.point};
    case PartKind::Line:
      return *part.line;
    case PartKind::Polygon:
      return polygon_vertices(*part.polygon);
  }
  return {};
}

std::optional<BBox> geometry_bbox(const Geometry& g) {
  BoxAcc acc;
  switch (g.kind()) {
    case GeometryKind::Point:
      acc.add(g.as<Point>().coord);
      break;
    case GeometryKind::LineString:
      acc.add_list(g.as<LineString>().coords);
      break;
    case GeometryKind::Polygon:
      // Holes lie inside the exterior in a valid polygon and never widen it.
      acc.add_list(g.as<Polygon>().exterior);
      break;
    case GeometryKind::MultiPoint:
      acc.add_list(g.as<MultiPoint>().points);
      break;
    case GeometryKind::MultiLineString:
      for (const CoordList& l : g.as<MultiLineString>().lines) acc.add_list(l);
      break;
    case GeometryKind::MultiPolygon:
      for (const Polygon& p : g.as<MultiPolygon>().polygons) acc.add_list(p.exterior);
      break;
    case GeometryKind::GeometryCollection:
      for (const Geometry& m : g.as<GeometryCollection>().members) {
        if (auto b = geometry_bbox(m)) acc.add_box(*b);
      }
      break;
  }
  return acc.result();
}

double point_segment_distance(Coord p, const Segment& s) {
  const double dx = s.end.x - s.start.x;
  const double dy = s.end.y - s.start.y;
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0.0) return std::sqrt((p.x - s.start.x) * (p.x - s.start.x) + (p.y - s.start.y) * (p.y - s.start.y));
  double t = ((p.x - s.start.x) * dx + (p.y - s.start.y) * dy) / len2;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  const double qx = s.start.x + t * dx;
  const double qy = s.start.y + t * dy;
  return std::sqrt((p.x - qx) * (p.x - qx) + (p.y - qy) * (p.y - qy));
}

bool point_in_ring(const CoordList& ring, Coord p, bool boundary_inside) {
  const std::size_t n = ring.size();
  if (n < 3) return false;
  // The wrap-around edge closes the ring even when it repeats its first point.
  for (std::size_t i = 1; i <= n; ++i) {
    const Segment edge{ring[i - 1], ring[i == n ? 0 : i]};
    if (point_segment_distance(p, edge) <= GEOM_EPSILON) return boundary_inside;
  }
  bool inside = false;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t k = j == 0 ? n - 1 : j - 1;
    const Coord& a = ring[j];
    const Coord& b = ring[k];
    if ((p.y < a.y) != (p.y < b.y) && p.x < (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

}  // namespace ov::geo
