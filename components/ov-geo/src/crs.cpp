#include "ov/geo/crs.hpp"

#include <cmath>
#include <string>

namespace ov::geo {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.0066943799901413165;
constexpr double kEp2 = 0.006739496742276434;
constexpr double kK0 = 0.9996;
constexpr double kFalseEasting = 500000.0;
constexpr double kFalseNorthingSouth = 10000000.0;
constexpr double kM1 = 0.9983242984527954;
constexpr double kM2 = -0.002514607060518705;
constexpr double kM3 = 2.6390465943376213e-06;
constexpr double kM4 = -3.4180460865957878e-09;
constexpr double kArcDivisor = 6367449.145960817;
constexpr double kF1 = 0.002518826584390675;
constexpr double kF2 = 3.7009490356204945e-06;
constexpr double kF3 = 7.447813767503831e-09;
constexpr double kF4 = 1.703599323859595e-11;
constexpr double kAOneMinusE2 = 6335439.3272928195;
constexpr double kEp2x8 = 0.05391597393821147;
constexpr double kEp2x9 = 0.060655470680487905;
constexpr double kEp2x58 = 0.39089081105203316;
constexpr double kEp2x252 = 1.6983531790536615;
constexpr double kEp2x330 = 2.224033924951223;

enum class Sys { Geographic, WebMercator, UtmNorth, UtmSouth, Unsupported };

struct CrsInfo {
  Sys sys;
  unsigned zone;
};

CrsInfo classify(std::uint32_t code) {
  if (code == 4326) return {Sys::Geographic, 0};
  if (code == 3857) return {Sys::WebMercator, 0};
  if (code >= 32601 && code <= 32660) return {Sys::UtmNorth, code - 32600};
  if (code >= 32701 && code <= 32760) return {Sys::UtmSouth, code - 32700};
  return {Sys::Unsupported, 0};
}

double central_meridian_rad(unsigned zone) {
  return (static_cast<double>(zone) * 6.0 - 183.0) * kDegToRad;
}

Result<CoordList> transform_list(const CoordList& in, std::uint32_t from, std::uint32_t to) {
  CoordList out;
  out.reserve(in.size());
  for (const Coord& c : in) {
    OV_ASSIGN_OR_RETURN(Coord t, transform_coord(from, to, c));
    out.push_back(t);
  }
  return out;
}

Result<Polygon> transform_polygon(const Polygon& p, std::uint32_t from, std::uint32_t to) {
  Polygon out;
  OV_ASSIGN_OR_RETURN(out.exterior, transform_list(p.exterior, from, to));
  out.holes.reserve(p.holes.size());
  for (const CoordList& h : p.holes) {
    OV_ASSIGN_OR_RETURN(CoordList t, transform_list(h, from, to));
    out.holes.push_back(std::move(t));
  }
  return out;
}

Result<Geometry> transform_geometry(const Geometry& g, std::uint32_t from, std::uint32_t to) {
  switch (g.kind()) {
    case GeometryKind::Point: {
      OV_ASSIGN_OR_RETURN(Coord c, transform_coord(from, to, g.as<Point>().coord));
      return Geometry(Point{c});
    }
    case GeometryKind::LineString: {
      OV_ASSIGN_OR_RETURN(CoordList l, transform_list(g.as<LineString>().coords, from, to));
      return Geometry(LineString{std::move(l)});
    }
    case GeometryKind::Polygon: {
      OV_ASSIGN_OR_RETURN(Polygon p, transform_polygon(g.as<Polygon>(), from, to));
      return Geometry(std::move(p));
    }
    case GeometryKind::MultiPoint: {
      OV_ASSIGN_OR_RETURN(CoordList l, transform_list(g.as<MultiPoint>().points, from, to));
      return Geometry(MultiPoint{std::move(l)});
    }
    case GeometryKind::MultiLineString: {
      MultiLineString out;
      for (const CoordList& line : g.as<MultiLineString>().lines) {
        OV_ASSIGN_OR_RETURN(CoordList l, transform_list(line, from, to));
        out.lines.push_back(std::move(l));
      }
      return Geometry(std::move(out));
    }
    case GeometryKind::MultiPolygon: {
      MultiPolygon out;
      for (const Polygon& poly : g.as<MultiPolygon>().polygons) {
        OV_ASSIGN_OR_RETURN(Polygon p, transform_polygon(poly, from, to));
        out.polygons.push_back(std::move(p));
      }
      return Geometry(std::move(out));
    }
    case GeometryKind::GeometryCollection: {
      GeometryCollection out;
      for (const Geometry& m : g.as<GeometryCollection>().members) {
        OV_ASSIGN_OR_RETURN(Geometry t, transform_geometry(m, from, to));
        out.members.push_back(std::move(t));
      }
      return Geometry(std::move(out));
    }
  }
  return g;
}

}  // namespace

bool crs_supported(std::uint32_t epsg) { return classify(epsg).sys != Sys::Unsupported; }

Result<Geometry> geometry_transform(const Geometry& g, std::uint32_t from, std::uint32_t to) {
  if (from == to) return g;
  if (!crs_supported(from)) return Error("unsupported source CRS EPSG:" + std::to_string(from));
  if (!crs_supported(to)) return Error("unsupported target CRS EPSG:" + std::to_string(to));
  return transform_geometry(g, from, to);
}

Result<Coord> transform_coord(std::uint32_t from, std::uint32_t to, Coord c) {
  const CrsInfo src = classify(from);
  double lon = 0.0, lat = 0.0;
  switch (src.sys) {
    case Sys::WebMercator:
      lon = c.x / kA * kRadToDeg;
      lat = (2.0 * std::atan(std::exp(c.y / kA)) - kHalfPi) * kRadToDeg;
      break;
    case Sys::Geographic:
      lon = c.x;
      lat = c.y;
      break;
    case Sys::UtmNorth:
    case Sys::UtmSouth: {
      const LonLat ll = utm_inverse(c, src.zone, src.sys == Sys::UtmNorth);
      lon = ll.lon;
      lat = ll.lat;
      break;
    }
    case Sys::Unsupported:
      return Error("unsupported source CRS EPSG:" + std::to_string(from));
  }
  const CrsInfo dst = classify(to);
  switch (dst.sys) {
    case Sys::WebMercator:
      return Coord{lon * kDegToRad * kA, std::log(std::tan(lat * kDegToRad * 0.5 + kQuarterPi)) * kA};
    case Sys::Geographic:
      return Coord{lon, lat};
    case Sys::UtmNorth:
    case Sys::UtmSouth:
      return utm_forward(lon, lat, dst.zone, dst.sys == Sys::UtmNorth);
    case Sys::Unsupported:
      break;
  }
  return Error("unsupported target CRS EPSG:" + std::to_string(to));
}

Coord utm_forward(double lon_deg, double lat_deg, unsigned zone, bool north) {
  const double phi = lat_deg * kDegToRad;
  const double lam = lon_deg * kDegToRad;
  const double lam0 = central_meridian_rad(zone);
  const double s = std::sin(phi);
  const double c = std::cos(phi);
  const double t = std::tan(phi);
  const double A = (lam - lam0) * c;
  const double N = kA / std::sqrt(1.0 - kE2 * s * s);
  const double M = kA * (kM1 * phi + kM2 * std::sin(2.0 * phi) + kM3 * std::sin(4.0 * phi) +
                         kM4 * std::sin(6.0 * phi));
  const double T = t * t;
  const double C = kEp2 * c * c;
  const double A2 = A * A;
  const double A3 = A2 * A;
  const double A4 = A3 * A;
  const double A5 = A4 * A;
  const double A6 = A5 * A;
  const double easting =
      kK0 * N * (A + (1.0 - T + C) * A3 / 6.0 + (5.0 - 18.0 * T + T * T + 72.0 * C - kEp2x58) * A5 / 120.0) +
      kFalseEasting;
  double northing =
      kK0 * (M + N * t *
                     (A2 / 2.0 + (5.0 - T + 9.0 * C + 4.0 * C * C) * A4 / 24.0 +
                      (61.0 - 58.0 * T + T * T + 600.0 * C - kEp2x330) * A6 / 720.0));
  if (!north) northing += kFalseNorthingSouth;
  return Coord{easting, northing};
}

LonLat utm_inverse(Coord en, unsigned zone, bool north) {
  const double x = en.x - kFalseEasting;
  const double y = north ? en.y : en.y - kFalseNorthingSouth;
  const double lam0 = central_meridian_rad(zone);
  const double mu = y / kK0 / kArcDivisor;
  const double phi1 = mu + kF1 * std::sin(2.0 * mu) + kF2 * std::sin(4.0 * mu) + kF3 * std::sin(6.0 * mu) +
                      kF4 * std::sin(8.0 * mu);
  const double s = std::sin(phi1);
  const double c = std::cos(phi1);
  const double t = std::tan(phi1);
  const double w = 1.0 - kE2 * s * s;
  const double N1 = kA / std::sqrt(w);
  const double R1 = kAOneMinusE2 / std::pow(w, 1.5);
  const double D = x / (kK0 * N1);
  const double T1 = t * t;
  const double C1 = kEp2 * c * c;
  const double D2 = D * D;
  const double D3 = D2 * D;
  const double D4 = D3 * D;
  const double D5 = D4 * D;
  const double D6 = D5 * D;
  const double lat =
      (phi1 - (N1 * t / R1) *
                  (D2 / 2.0 - (5.0 + 3.0 * T1 + 10.0 * C1 - 4.0 * C1 * C1 - kEp2x9) * D4 / 24.0 +
                   (61.0 + 90.0 * T1 + 298.0 * C1 + 45.0 * T1 * T1 - kEp2x252 - 3.0 * C1 * C1) * D6 / 720.0)) *
      kRadToDeg;
  const double lon =
      ((D - (1.0 + 2.0 * T1 + C1) * D3 / 6.0 +
        (5.0 - 2.0 * C1 + 28.0 * T1 - 3.0 * C1 * C1 + kEp2x8 + 24.0 * T1 * T1) * D5 / 120.0) /
           c +
       lam0) *
      kRadToDeg;
  return LonLat{lon, lat};
}

}  // namespace ov::geo
