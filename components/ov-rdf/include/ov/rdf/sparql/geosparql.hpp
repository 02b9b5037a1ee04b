// GeoSPARQL 1.0 functions over WKT / EWKT geometry literals. Every failure
// (unreadable geometry, unknown function name, no centroid) is no value;
// nothing here reports a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ov/geo/geometry.hpp"

namespace ov::rdf::sparql {

// The GeoSPARQL function namespace; a function IRI under it is handled here.
inline constexpr std::string_view GEOF_NAMESPACE = "http://www.opengis.net/def/function/geosparql/";

// Reads a geometry literal: optional leading CRS IRI in angle brackets, optional
// SRID=n; prefix (ignored), then WKT. None when any step fails.
std::optional<ov::geo::Geometry> parse_geometry_literal(std::string_view text);

// RCC8 tangential and non-tangential proper part of x in y.
bool geometry_tpp(const ov::geo::Geometry& x, const ov::geo::Geometry& y);
bool geometry_ntpp(const ov::geo::Geometry& x, const ov::geo::Geometry& y);

// The 24 Simple Features, Egenhofer and RCC8 relations by local name
// (exact case). None for an unknown name or an unreadable geometry.
std::optional<bool> geof_relation(std::string_view name, std::string_view a, std::string_view b);
// Euclidean distance in coordinate units, or the haversine distance between
// centroids in metres when the units text names metres.
std::optional<double> geof_distance(std::string_view a, std::string_view b, std::string_view units);
// WKT of the buffered geometry (radius always in coordinate units).
std::optional<std::string> geof_buffer(std::string_view geometry, double radius);

}  // namespace ov::rdf::sparql
