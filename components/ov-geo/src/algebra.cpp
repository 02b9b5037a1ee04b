#include "ov/geo/algebra.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ov/geo/predicates.hpp"

namespace ov::geo {

namespace {

// Positive when o -> a -> p turns left.
double cross3(const Coord& o, const Coord& a, const Coord& p) {
  return (a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x);
}

bool same(const Coord& a, const Coord& b) { return a.x == b.x && a.y == b.y; }

struct RingSums {
  double a = 0.0;
  double sx = 0.0;
  double sy = 0.0;
};

// Shoelace sums over the ring as stored, wrapping from the last coordinate to
// the first (a closed ring adds a zero term).
RingSums ring_sums(const CoordList& r) {
  RingSums s;
  const std::size_t n = r.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Coord& p = r[i];
    const Coord& q = r[i + 1 == n ? 0 : i + 1];
    const double ai = p.x * q.y - q.x * p.y;
    s.a += ai;
    s.sx += (p.x + q.x) * ai;
    s.sy += (p.y + q.y) * ai;
  }
  return s;
}

std::optional<Coord> area_centroid(const std::vector<GeometryPart>& parts) {
  double sum_x = 0.0, sum_y = 0.0, total = 0.0;
  for (const GeometryPart& part : parts) {
    if (part.kind != PartKind::Polygon) continue;
    const Polygon& poly = *part.polygon;
    if (poly.exterior.size() < 3) continue;
    const RingSums ext = ring_sums(poly.exterior);
    if (std::fabs(ext.a) < POLY_EPSILON) continue;
    double area = std::fabs(ext.a * 0.5);
    double wx = area * (ext.sx / (3.0 * ext.a));
    double wy = area * (ext.sy / (3.0 * ext.a));
    for (const CoordList& hole : poly.holes) {
      if (hole.size() < 3) continue;
      const RingSums h = ring_sums(hole);
      if (std::fabs(h.a) < POLY_EPSILON) continue;
      const double ha = std::fabs(h.a * 0.5);
      area -= ha;
      wx -= ha * (h.sx / (3.0 * h.a));
      wy -= ha * (h.sy / (3.0 * h.a));
    }
    if (area > 0.0) {
      sum_x += (wx / area) * area;
      sum_y += (wy / area) * area;
      total += area;
    }
  }
  if (total > 0.0) return Coord{sum_x / total, sum_y / total};
  return std::nullopt;
}

std::optional<Coord> length_centroid(const std::vector<GeometryPart>& parts) {
  double sum_x = 0.0, sum_y = 0.0, total = 0.0;
  for (const GeometryPart& part : parts) {
    if (part.kind != PartKind::Line) continue;
    const CoordList& l = *part.line;
    for (std::size_t i = 0; i + 1 < l.size(); ++i) {
      const Coord& p = l[i];
      const Coord& q = l[i + 1];
      const double len = std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y));
      sum_x += len * (p.x + q.x) * 0.5;
      sum_y += len * (p.y + q.y) * 0.5;
      total += len;
    }
  }
  if (total > 0.0) return Coord{sum_x / total, sum_y / total};
  return std::nullopt;
}

// Ring coordinates without a closing duplicate of the first.
CoordList open_ring(CoordList r) {
  if (r.size() >= 2 && same(r.front(), r.back())) r.pop_back();
  return r;
}

Coord clip_crossing(const Coord& e, const Coord& f, const Coord& prev, const Coord& cur) {
  const double a1 = f.y - e.y;
  const double b1 = e.x - f.x;
  const double c1 = a1 * e.x + b1 * e.y;
  const double a2 = cur.y - prev.y;
  const double b2 = prev.x - cur.x;
  const double c2 = a2 * prev.x + b2 * prev.y;
  const double det = a1 * b2 - a2 * b1;
  if (std::fabs(det) < POLY_EPSILON) return cur;
  return Coord{(b2 * c1 - b1 * c2) / det, (a1 * c2 - a2 * c1) / det};
}

}  // namespace

CoordList convex_hull_points(CoordList pts) {
  if (pts.size() <= 1) return pts;
  // A NaN on either side of a comparison counts as equal and passes on.
  std::stable_sort(pts.begin(), pts.end(), [](const Coord& a, const Coord& b) {
    if (a.x < b.x) return true;
    if (b.x < a.x) return false;
    return a.y < b.y;
  });
  CoordList uniq;
  uniq.reserve(pts.size());
  for (const Coord& p : pts) {
    if (!uniq.empty() && same(uniq.back(), p)) continue;
    uniq.push_back(p);
  }
  if (uniq.size() <= 2) return uniq;

  CoordList lower;
  for (const Coord& p : uniq) {
    while (lower.size() >= 2 && cross3(lower[lower.size() - 2], lower.back(), p) <= 0) lower.pop_back();
    lower.push_back(p);
  }
  CoordList upper;
  for (auto it = uniq.rbegin(); it != uniq.rend(); ++it) {
    while (upper.size() >= 2 && cross3(upper[upper.size() - 2], upper.back(), *it) <= 0) upper.pop_back();
    upper.push_back(*it);
  }
  lower.pop_back();
  upper.pop_back();
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

Geometry hull_to_geometry(CoordList hull) {
  switch (hull.size()) {
    case 0:
      return Geometry(GeometryCollection{});
    case 1:
      return Geometry(Point{hull[0]});
    case 2:
      return Geometry(LineString{std::move(hull)});
    default: {
      const Coord first = hull.front();
      hull.push_back(first);
      return Geometry(Polygon{std::move(hull), {}});
    }
  }
}

Geometry geometry_convex_hull(const Geometry& g) {
  return hull_to_geometry(convex_hull_points(geometry_vertices(g)));
}

Geometry geometry_union(const Geometry& a, const Geometry& b) {
  CoordList pts = geometry_vertices(a);
  const CoordList vb = geometry_vertices(b);
  pts.insert(pts.end(), vb.begin(), vb.end());
  return hull_to_geometry(convex_hull_points(std::move(pts)));
}

Geometry geometry_buffer(const Geometry& g, double distance) {
  if (distance <= 0.0) return geometry_convex_hull(g);
  const CoordList verts = geometry_vertices(g);
  CoordList pts;
  pts.reserve(verts.size() * BUFFER_SEGMENTS);
  for (const Coord& v : verts) {
    for (int j = 0; j < BUFFER_SEGMENTS; ++j) {
      const double a = (static_cast<double>(j) * 6.283185307179586) * 0.0625;
      pts.push_back(Coord{v.x + std::cos(a) * distance, v.y + std::sin(a) * distance});
    }
  }
  return hull_to_geometry(convex_hull_points(std::move(pts)));
}

CoordList simplify_coords(const CoordList& c, double tolerance) {
  const std::size_t n = c.size();
  if (n <= 2) return c;
  // Below zero every split would find nothing farther than the tolerance to
  // stop on; zero keeps every point off the chord.
  if (tolerance < 0.0) tolerance = 0.0;
  // Douglas-Peucker with an explicit stack of index ranges, so long lines
  // cannot exhaust the call stack; the kept points are those the recursive
  // form keeps, in order.
  std::vector<char> keep(n, 0);
  keep[0] = 1;
  keep[n - 1] = 1;
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(0, n - 1);
  while (!stack.empty()) {
    const auto [lo, hi] = stack.back();
    stack.pop_back();
    if (hi - lo < 2) continue;
    const Coord& first = c[lo];
    const Coord& last = c[hi];
    const double dx = last.x - first.x;
    const double dy = last.y - first.y;
    const double len2 = dx * dx + dy * dy;
    double best = 0.0;
    std::size_t f = lo;
    for (std::size_t i = lo + 1; i < hi; ++i) {
      double px = c[i].x - first.x;
      double py = c[i].y - first.y;
      double d;
      if (len2 != 0.0) {
        double t = (px * dx + py * dy) / len2;
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
        const double ex = c[i].x - (first.x + t * dx);
        const double ey = c[i].y - (first.y + t * dy);
        d = std::sqrt(ex * ex + ey * ey);
      } else {
        d = std::sqrt(px * px + py * py);
      }
      if (d > best) {
        best = d;
        f = i;
      }
    }
    if (best > tolerance && f != lo) {
      keep[f] = 1;
      stack.emplace_back(f, hi);
      stack.emplace_back(lo, f);
    }
  }
  CoordList out;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) out.push_back(c[i]);
  }
  return out;
}

Polygon simplify_polygon(const Polygon& p, double tolerance) {
  Polygon out;
  out.exterior = simplify_coords(p.exterior, tolerance);
  out.holes.reserve(p.holes.size());
  for (const CoordList& h : p.holes) out.holes.push_back(simplify_coords(h, tolerance));
  return out;
}

Geometry geometry_simplify(const Geometry& g, double tolerance) {
  switch (g.kind()) {
    case GeometryKind::Point:
    case GeometryKind::MultiPoint:
      return g;
    case GeometryKind::LineString:
      return Geometry(LineString{simplify_coords(g.as<LineString>().coords, tolerance)});
    case GeometryKind::Polygon:
      return Geometry(simplify_polygon(g.as<Polygon>(), tolerance));
    case GeometryKind::MultiLineString: {
      MultiLineString out;
      for (const CoordList& l : g.as<MultiLineString>().lines) out.lines.push_back(simplify_coords(l, tolerance));
      return Geometry(std::move(out));
    }
    case GeometryKind::MultiPolygon: {
      MultiPolygon out;
      for (const Polygon& p : g.as<MultiPolygon>().polygons) out.polygons.push_back(simplify_polygon(p, tolerance));
      return Geometry(std::move(out));
    }
    case GeometryKind::GeometryCollection: {
      GeometryCollection out;
      for (const Geometry& m : g.as<GeometryCollection>().members) out.members.push_back(geometry_simplify(m, tolerance));
      return Geometry(std::move(out));
    }
  }
  return g;
}

std::optional<Coord> geometry_centroid(const Geometry& g) {
  std::vector<GeometryPart> parts;
  geometry_parts(g, parts);
  if (auto c = area_centroid(parts)) return c;
  if (auto c = length_centroid(parts)) return c;
  const CoordList verts = geometry_vertices(g);
  if (verts.empty()) return std::nullopt;
  double sx = 0.0, sy = 0.0;
  for (const Coord& v : verts) {
    sx += v.x;
    sy += v.y;
  }
  const double n = static_cast<double>(verts.size());
  return Coord{sx / n, sy / n};
}

std::optional<CoordList> first_polygon_exterior(const Geometry& g) {
  switch (g.kind()) {
    case GeometryKind::Polygon:
      return g.as<Polygon>().exterior;
    case GeometryKind::MultiPolygon: {
      const auto& polys = g.as<MultiPolygon>().polygons;
      if (polys.empty()) return std::nullopt;
      return polys.front().exterior;
    }
    case GeometryKind::GeometryCollection:
      for (const Geometry& m : g.as<GeometryCollection>().members) {
        if (auto r = first_polygon_exterior(m)) return r;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Geometry> geometry_intersection(const Geometry& a, const Geometry& b) {
  auto subject_ring = first_polygon_exterior(a);
  auto clip_ring = first_polygon_exterior(b);
  if (!subject_ring || !clip_ring) return std::nullopt;

  CoordList clip = open_ring(std::move(*clip_ring));
  const std::size_t m = clip.size();
  if (m > 2 && 0.5 * ring_sums(clip).a < 0.0) std::reverse(clip.begin(), clip.end());

  CoordList subject = open_ring(std::move(*subject_ring));
  if (m != 0) {
    if (subject.empty()) return std::nullopt;
    for (std::size_t i = 1; i <= m && !subject.empty(); ++i) {
      const Coord& e = clip[i - 1];
      const Coord& f = clip[i == m ? 0 : i];
      CoordList next;
      next.reserve(subject.size() + 2);
      Coord prev = subject.back();
      bool prev_in = cross3(e, f, prev) >= 0;
      for (const Coord& cur : subject) {
        const bool cur_in = cross3(e, f, cur) >= 0;
        if (cur_in) {
          if (!prev_in) next.push_back(clip_crossing(e, f, prev, cur));
          next.push_back(cur);
        } else if (prev_in) {
          next.push_back(clip_crossing(e, f, prev, cur));
        }
        prev = cur;
        prev_in = cur_in;
      }
      subject = std::move(next);
    }
  }
  if (subject.size() < 3) return std::nullopt;
  if (!same(subject.back(), subject.front())) {
    const Coord first = subject.front();
    subject.push_back(first);
  }
  return Geometry(Polygon{std::move(subject), {}});
}

std::optional<Geometry> geometry_difference(const Geometry& a, const Geometry& b) {
  if (geometry_intersects(a, b) && geometry_within(a, b)) return std::nullopt;
  return a;
}

}  // namespace ov::geo
