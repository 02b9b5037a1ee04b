// Reprojection between EPSG 4326 (WGS 84 longitude/latitude), 3857 (spherical
// Web Mercator) and the UTM zones 32601-32660 / 32701-32760, by closed-form
// formulas. Every transformation passes through longitude/latitude in degrees.
#pragma once

#include <cstdint>

#include "ov/geo/geometry.hpp"
#include "ov/util/result.hpp"

namespace ov::geo {

bool crs_supported(std::uint32_t epsg);

// Same code on both sides copies the geometry unchanged, whatever the code.
Result<Geometry> geometry_transform(const Geometry& g, std::uint32_t from, std::uint32_t to);
Result<Coord> transform_coord(std::uint32_t from, std::uint32_t to, Coord c);

struct LonLat {
  double lon = 0.0;
  double lat = 0.0;
};

// Transverse Mercator series on the WGS 84 ellipsoid; zone 1-60.
LonLat utm_inverse(Coord en, unsigned zone, bool north);
Coord utm_forward(double lon_deg, double lat_deg, unsigned zone, bool north);

}  // namespace ov::geo
