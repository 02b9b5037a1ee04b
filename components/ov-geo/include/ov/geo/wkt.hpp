// Reading and writing geometries as WKT, with the optional EWKT SRID prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/geo/geometry.hpp"
#include "ov/util/result.hpp"

namespace ov::geo {

// Deepest nesting of GEOMETRYCOLLECTION the reader accepts; deeper texts are
// refused so that hostile input cannot exhaust the stack.
inline constexpr std::size_t WKT_MAX_NESTING = 64;

struct EwktSplit {
  std::optional<std::uint32_t> srid;
  std::string rest;
};

// Splits an optional "SRID=n;" prefix off the text. Never fails.
EwktSplit parse_ewkt(std::string_view text);
Result<Geometry> parse_wkt_geometry(std::string_view text);
// Trim, split the SRID prefix (discarded), trim, parse.
Result<Geometry> parse_ewkt_geometry(std::string_view text);
std::string geometry_to_wkt(const Geometry& g);

// Steps of the reader and writer.
Result<std::string> paren_body(std::string_view text);
std::vector<std::string> split_top_level(std::string_view text);
Result<CoordList> parse_coord_list(std::string_view text);
Result<Polygon> parse_polygon_body(std::string_view text);
std::string format_wkt_number(double v);
std::string format_wkt_coord(const Coord& c);
std::string format_wkt_coord_list(const CoordList& coords);
std::string format_wkt_rings(const Polygon& p);

// Unicode White_Space trimming over UTF-8 text.
std::string_view trim_unicode_ws(std::string_view text);

}  // namespace ov::geo
