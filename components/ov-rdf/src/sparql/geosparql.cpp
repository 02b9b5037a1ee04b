#include "ov/rdf/sparql/geosparql.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ov/geo/algebra.hpp"
#include "ov/geo/predicates.hpp"
#include "ov/geo/wkt.hpp"

namespace ov::rdf::sparql {

using ov::geo::Geometry;

std::optional<Geometry> parse_geometry_literal(std::string_view text) {
  text = ov::geo::trim_unicode_ws(text);
  if (!text.empty() && text.front() == '<') {
    auto close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    text = ov::geo::trim_unicode_ws(text.substr(close + 1));
  }
  auto g = ov::geo::parse_ewkt_geometry(text);
  if (!g.ok()) return std::nullopt;
  return std::move(g).value();
}

bool geometry_tpp(const Geometry& x, const Geometry& y) {
  return ov::geo::geometry_within(x, y) && !ov::geo::geometry_within(y, x) && ov::geo::geometry_meets_boundary(x, y);
}

bool geometry_ntpp(const Geometry& x, const Geometry& y) {
  return ov::geo::geometry_within(x, y) && !ov::geo::geometry_within(y, x) && !ov::geo::geometry_meets_boundary(x, y);
}

namespace {

enum class Rel { Equals, Disjoint, Intersects, Touches, Crosses, Within, Contains, Overlaps, TppAB, TppBA, NtppAB, NtppBA };

struct RelationName {
  std::string_view name;
  Rel rel;
};

constexpr RelationName kRelations[] = {
    {"sfEquals", Rel::Equals},     {"sfDisjoint", Rel::Disjoint},   {"sfIntersects", Rel::Intersects},
    {"sfTouches", Rel::Touches},   {"sfCrosses", Rel::Crosses},     {"sfWithin", Rel::Within},
    {"sfContains", Rel::Contains}, {"sfOverlaps", Rel::Overlaps},   {"ehEquals", Rel::Equals},
    {"ehDisjoint", Rel::Disjoint}, {"ehMeet", Rel::Touches},        {"ehOverlap", Rel::Overlaps},
    {"ehCovers", Rel::TppBA},      {"ehCoveredBy", Rel::TppAB},     {"ehInside", Rel::NtppAB},
    {"ehContains", Rel::NtppBA},   {"rcc8eq", Rel::Equals},         {"rcc8dc", Rel::Disjoint},
    {"rcc8ec", Rel::Touches},      {"rcc8po", Rel::Overlaps},       {"rcc8tpp", Rel::TppAB},
    {"rcc8tppi", Rel::TppBA},      {"rcc8ntpp", Rel::NtppAB},       {"rcc8ntppi", Rel::NtppBA},
};

bool apply(Rel r, const Geometry& a, const Geometry& b) {
  using namespace ov::geo;
  switch (r) {
    case Rel::Equals: return geometry_equals(a, b);
    case Rel::Disjoint: return !geometry_intersects(a, b);
    case Rel::Intersects: return geometry_intersects(a, b);
    case Rel::Touches: return geometry_touches(a, b);
    case Rel::Crosses: return geometry_crosses(a, b);
    case Rel::Within: return geometry_within(a, b);
    case Rel::Contains: return geometry_contains(a, b);
    case Rel::Overlaps: return geometry_overlaps(a, b);
    case Rel::TppAB: return geometry_tpp(a, b);
    case Rel::TppBA: return geometry_tpp(b, a);
    case Rel::NtppAB: return geometry_ntpp(a, b);
    case Rel::NtppBA: return geometry_ntpp(b, a);
  }
  return false;
}

constexpr double kEarthRadiusMetres = 6371008.771415059;

}  // namespace

std::optional<bool> geof_relation(std::string_view name, std::string_view a_text, std::string_view b_text) {
  auto a = parse_geometry_literal(a_text);
  if (!a) return std::nullopt;
  auto b = parse_geometry_literal(b_text);
  if (!b) return std::nullopt;
  auto it = std::find_if(std::begin(kRelations), std::end(kRelations), [&](const RelationName& r) { return r.name == name; });
  if (it == std::end(kRelations)) return std::nullopt;
  return apply(it->rel, *a, *b);
}

std::optional<double> geof_distance(std::string_view a_text, std::string_view b_text, std::string_view units) {
  auto a = parse_geometry_literal(a_text);
  if (!a) return std::nullopt;
  auto b = parse_geometry_literal(b_text);
  if (!b) return std::nullopt;
  std::string lower(units);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower.find("met") == std::string::npos) return ov::geo::geometry_distance(*a, *b);
  auto ca = ov::geo::geometry_centroid(*a);
  auto cb = ov::geo::geometry_centroid(*b);
  if (!ca || !cb) return std::nullopt;
  constexpr double k = std::numbers::pi / 180.0;
  double dlat = (cb->y - ca->y) * k;
  double dlon = (cb->x - ca->x) * k;
  double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
             std::cos(ca->y * k) * std::cos(cb->y * k) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * std::asin(std::min(1.0, std::sqrt(h))) * kEarthRadiusMetres;
}

std::optional<std::string> geof_buffer(std::string_view geometry, double radius) {
  auto g = parse_geometry_literal(geometry);
  if (!g) return std::nullopt;
  return ov::geo::geometry_to_wkt(ov::geo::geometry_buffer(*g, radius));
}

}  // namespace ov::rdf::sparql
