#include "ov/geo/predicates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ov::geo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// cross(B - A, P - A)
double orient(const Coord& a, const Coord& b, const Coord& p) {
  return cross(b.x - a.x, b.y - a.y, p.x - a.x, p.y - a.y);
}

bool on_segment(const Coord& p, const Segment& s) { return point_segment_distance(p, s) <= GEOM_EPSILON; }

bool on_line(const Coord& p, const CoordList& line) {
  if (line.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (on_segment(p, Segment{line[i], line[i + 1]})) return true;
  }
  return false;
}

bool in_line_interior(const Coord& p, const CoordList& line) {
  if (line.size() < 2) return false;
  if (p == line.front() || p == line.back()) return false;
  return on_line(p, line);
}

bool in_polygon(const Coord& p, const Polygon& poly) {
  if (!point_in_ring(poly.exterior, p, true)) return false;
  for (const CoordList& h : poly.holes) {
    if (point_in_ring(h, p, false)) return false;
  }
  return true;
}

bool cross_properly(const Segment& p, const Segment& q) {
  const double d1 = orient(q.start, q.end, p.start);
  const double d2 = orient(q.start, q.end, p.end);
  const double d3 = orient(p.start, p.end, q.start);
  const double d4 = orient(p.start, p.end, q.end);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

void append_ring_segments(const CoordList& ring, std::vector<Segment>& out) {
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(Segment{ring[i], ring[i + 1]});
  // An open ring gets its closing edge; a NaN ordinate counts as different.
  if (n >= 3 && !(ring.front().x == ring.back().x && ring.front().y == ring.back().y)) {
    out.push_back(Segment{ring.back(), ring.front()});
  }
}

// A flattened part with its vertex and edge lists built once, so the pair
// loops below do not rebuild them for every pair.
struct PreparedPart {
  GeometryPart part;
  CoordList vertices;
  std::vector<Segment> segments;
};

std::vector<PreparedPart> prepare(const Geometry& g) {
  std::vector<GeometryPart> parts;
  geometry_parts(g, parts);
  std::vector<PreparedPart> out;
  out.reserve(parts.size());
  for (const GeometryPart& p : parts) out.push_back(PreparedPart{p, part_vertices(p), part_segments(p)});
  return out;
}

bool any_segments_intersect(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (const Segment& s : a) {
    for (const Segment& t : b) {
      if (segments_intersect(s, t)) return true;
    }
  }
  return false;
}

bool any_cross_properly(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (const Segment& s : a) {
    for (const Segment& t : b) {
      if (cross_properly(s, t)) return true;
    }
  }
  return false;
}

bool in_polygon_interior(const Coord& p, const PreparedPart& g) {
  if (!in_polygon(p, *g.part.polygon)) return false;
  for (const Segment& s : g.segments) {
    if (on_segment(p, s)) return false;
  }
  return true;
}

bool line_line_interiors(const PreparedPart& l1, const PreparedPart& l2) {
  const CoordList& a = *l1.part.line;
  const CoordList& b = *l2.part.line;
  if (a.size() >= 2 && b.size() >= 2 && any_cross_properly(l1.segments, l2.segments)) return true;
  for (const Coord& v : a) {
    if (in_line_interior(v, b) && in_line_interior(v, a)) return true;
  }
  for (const Coord& v : b) {
    if (in_line_interior(v, a) && in_line_interior(v, b)) return true;
  }
  return false;
}

bool line_polygon_interiors(const PreparedPart& l, const PreparedPart& g) {
  const CoordList& line = *l.part.line;
  for (const Coord& v : line) {
    if (in_polygon_interior(v, g)) return true;
  }
  if (line.size() < 2) return false;
  for (const Segment& s : l.segments) {
    const Coord mid{(s.start.x + s.end.x) * 0.5, (s.start.y + s.end.y) * 0.5};
    if (in_polygon_interior(mid, g)) return true;
    for (const Segment& t : g.segments) {
      if (cross_properly(s, t)) return true;
    }
  }
  return false;
}

bool polygon_polygon_interiors(const PreparedPart& g1, const PreparedPart& g2) {
  for (const Coord& v : g1.vertices) {
    if (in_polygon_interior(v, g2)) return true;
  }
  for (const Coord& v : g2.vertices) {
    if (in_polygon_interior(v, g1)) return true;
  }
  return any_cross_properly(g1.segments, g2.segments);
}

bool pair_interiors_meet(const PreparedPart& pa, const PreparedPart& pb) {
  const PartKind ka = pa.part.kind;
  const PartKind kb = pb.part.kind;
  // Order the pair so that the lower dimension comes first; the mixed cases
  // are symmetric.
  if (static_cast<int>(ka) > static_cast<int>(kb)) return pair_interiors_meet(pb, pa);
  switch (ka) {
    case PartKind::Point:
      switch (kb) {
        case PartKind::Point:
          return *pa.part.point == *pb.part.point;
        case PartKind::Line:
          return in_line_interior(*pa.part.point, *pb.part.line);
        case PartKind::Polygon:
          return in_polygon_interior(*pa.part.point, pb);
      }
      return false;
    case PartKind::Line:
      if (kb == PartKind::Line) return line_line_interiors(pa, pb);
      return line_polygon_interiors(pa, pb);
    case PartKind::Polygon:
      return polygon_polygon_interiors(pa, pb);
  }
  return false;
}

double prepared_point_distance(const Coord& p, const PreparedPart& part) {
  switch (part.part.kind) {
    case PartKind::Point:
      return std::sqrt((p.x - part.part.point->x) * (p.x - part.part.point->x) +
                       (p.y - part.part.point->y) * (p.y - part.part.point->y));
    case PartKind::Line: {
      double best = kInf;
      for (const Segment& s : part.segments) best = std::fmin(best, point_segment_distance(p, s));
      return best;
    }
    case PartKind::Polygon: {
      if (in_polygon(p, *part.part.polygon)) return 0.0;
      double best = kInf;
      for (const Segment& s : part.segments) best = std::fmin(best, point_segment_distance(p, s));
      return best;
    }
  }
  return kInf;
}

bool point_in_prepared(const Coord& p, const PreparedPart& part) {
  switch (part.part.kind) {
    case PartKind::Point:
      return *part.part.point == p;
    case PartKind::Line:
      return on_line(p, *part.part.line);
    case PartKind::Polygon:
      return in_polygon(p, *part.part.polygon);
  }
  return false;
}

int dimension(const std::vector<PreparedPart>& parts) {
  int d = -1;
  for (const PreparedPart& p : parts) d = std::max(d, static_cast<int>(p.part.kind));
  return d;
}

bool boxes_overlap(const BBox& a, const BBox& b) {
  return b.max_x >= a.min_x && a.max_x >= b.min_x && b.max_y >= a.min_y && a.max_y >= b.min_y;
}

bool collinear_lines_share_length(const PreparedPart& la, const PreparedPart& lb) {
  for (const Segment& p : la.segments) {
    for (const Segment& q : lb.segments) {
      if (orient(p.start, p.end, q.start) != 0.0 || orient(p.start, p.end, q.end) != 0.0) continue;
      const bool along_x = std::fabs(p.end.x - p.start.x) >= std::fabs(p.end.y - p.start.y);
      const double p1 = along_x ? p.start.x : p.start.y;
      const double p2 = along_x ? p.end.x : p.end.y;
      const double q1 = along_x ? q.start.x : q.start.y;
      const double q2 = along_x ? q.end.x : q.end.y;
      const double lo1 = std::min(p1, p2), hi1 = std::max(p1, p2);
      const double lo2 = std::min(q1, q2), hi2 = std::max(q1, q2);
      if (std::max(lo1, lo2) - std::min(hi1, hi2) < -GEOM_EPSILON) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Segment> part_segments(const GeometryPart& part) {
  std::vector<Segment> out;
  switch (part.kind) {
    case PartKind::Point:
      break;
    case PartKind::Line: {
      const CoordList& l = *part.line;
      if (l.size() >= 2) {
        out.reserve(l.size() - 1);
        for (std::size_t i = 0; i + 1 < l.size(); ++i) out.push_back(Segment{l[i], l[i + 1]});
      }
      break;
    }
    case PartKind::Polygon:
      append_ring_segments(part.polygon->exterior, out);
      for (const CoordList& h : part.polygon->holes) append_ring_segments(h, out);
      break;
  }
  return out;
}

bool point_in_part(Coord p, const GeometryPart& part) {
  switch (part.kind) {
    case PartKind::Point:
      return *part.point == p;
    case PartKind::Line:
      return on_line(p, *part.line);
    case PartKind::Polygon:
      return in_polygon(p, *part.polygon);
  }
  return false;
}

double point_part_distance(Coord p, const GeometryPart& part) {
  return prepared_point_distance(p, PreparedPart{part, {}, part_segments(part)});
}

bool segments_intersect(const Segment& p, const Segment& q) {
  const double d1 = orient(q.start, q.end, p.start);
  const double d2 = orient(q.start, q.end, p.end);
  const double d3 = orient(p.start, p.end, q.start);
  const double d4 = orient(p.start, p.end, q.end);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  if (d1 == 0.0 && on_segment(p.start, q)) return true;
  if (d2 == 0.0 && on_segment(p.end, q)) return true;
  if (d3 == 0.0 && on_segment(q.start, p)) return true;
  if (d4 == 0.0 && on_segment(q.end, p)) return true;
  return false;
}

bool point_in_polygon_interior(Coord p, const Polygon& poly) {
  return in_polygon_interior(p, PreparedPart{GeometryPart::of_polygon(poly), {}, part_segments(GeometryPart::of_polygon(poly))});
}

bool geometry_intersects(const Geometry& a, const Geometry& b) {
  // The box test rejects distant pairs before anything is flattened.
  const auto ba = geometry_bbox(a);
  const auto bb = geometry_bbox(b);
  if (!ba || !bb || !boxes_overlap(*ba, *bb)) return false;
  const std::vector<PreparedPart> pa = prepare(a);
  const std::vector<PreparedPart> pb = prepare(b);
  for (const PreparedPart& x : pa) {
    for (const PreparedPart& y : pb) {
      for (const Coord& v : x.vertices) {
        if (point_in_prepared(v, y)) return true;
      }
      for (const Coord& v : y.vertices) {
        if (point_in_prepared(v, x)) return true;
      }
      if (any_segments_intersect(x.segments, y.segments)) return true;
    }
  }
  return false;
}

bool geometry_within(const Geometry& a, const Geometry& b) {
  std::vector<GeometryPart> parts_b;
  geometry_parts(b, parts_b);
  if (parts_b.empty()) return false;
  const CoordList va = geometry_vertices(a);
  if (va.empty()) return false;
  for (const Coord& v : va) {
    bool covered = false;
    for (const GeometryPart& p : parts_b) {
      if (point_in_part(v, p)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

bool geometry_equals(const Geometry& a, const Geometry& b) {
  return geometry_within(a, b) && geometry_within(b, a);
}

bool interiors_intersect(const Geometry& a, const Geometry& b) {
  const std::vector<PreparedPart> pa = prepare(a);
  if (pa.empty()) return false;
  const std::vector<PreparedPart> pb = prepare(b);
  for (const PreparedPart& x : pa) {
    for (const PreparedPart& y : pb) {
      if (pair_interiors_meet(x, y)) return true;
    }
  }
  return false;
}

bool geometry_contains(const Geometry& a, const Geometry& b) {
  return geometry_within(b, a) && interiors_intersect(a, b);
}

bool geometry_touches(const Geometry& a, const Geometry& b) {
  return geometry_intersects(a, b) && !interiors_intersect(a, b);
}

bool geometry_overlaps(const Geometry& a, const Geometry& b) {
  const std::vector<PreparedPart> pa = prepare(a);
  const std::vector<PreparedPart> pb = prepare(b);
  const int da = dimension(pa);
  if (da < 1 || da != dimension(pb)) return false;
  if (geometry_within(b, a) || geometry_within(a, b)) return false;
  if (da == 2) return interiors_intersect(a, b);
  for (const PreparedPart& x : pa) {
    if (x.part.kind != PartKind::Line || x.part.line->size() < 2) continue;
    for (const PreparedPart& y : pb) {
      if (y.part.kind != PartKind::Line || y.part.line->size() < 2) continue;
      if (collinear_lines_share_length(x, y)) return true;
    }
  }
  return false;
}

bool geometry_crosses(const Geometry& a, const Geometry& b) {
  if (!interiors_intersect(a, b)) return false;
  if (geometry_within(b, a) || geometry_within(a, b)) return false;
  return !geometry_overlaps(a, b);
}

bool geometry_meets_boundary(const Geometry& a, const Geometry& b) {
  const std::vector<PreparedPart> pa = prepare(a);
  if (pa.empty()) return false;
  const std::vector<PreparedPart> pb = prepare(b);
  for (const PreparedPart& x : pa) {
    for (const PreparedPart& y : pb) {
      if (any_segments_intersect(x.segments, y.segments)) return true;
    }
  }
  return false;
}

double geometry_distance(const Geometry& a, const Geometry& b) {
  if (geometry_intersects(a, b)) return 0.0;
  const std::vector<PreparedPart> pa = prepare(a);
  const std::vector<PreparedPart> pb = prepare(b);
  double best = kInf;
  for (const PreparedPart& x : pa) {
    for (const PreparedPart& y : pb) {
      double t = kInf;
      for (const Coord& v : x.vertices) t = std::fmin(t, prepared_point_distance(v, y));
      for (const Coord& v : y.vertices) t = std::fmin(t, prepared_point_distance(v, x));
      best = std::fmin(best, t);
      if (best == 0.0) return 0.0;
    }
  }
  return best;
}

}  // namespace ov::geo
