#include "ov/geo/wkt.hpp"

#include "ov/util/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ov::geo {

namespace {

using std::string_view;

// Length in bytes of the Unicode White_Space character starting at s[i],
// or 0 when none starts there.
std::size_t ws_len_at(string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i >= n) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && i + 1 < n) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && i + 2 < n) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
      return 0;
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

string_view trim_start(string_view s) {
  std::size_t i = 0;
  while (std::size_t k = ws_len_at(s, i)) i += k;
  return s.substr(i);
}

string_view trim(string_view s) { return ov::util::trim_unicode_ws(s); }

std::vector<string_view> split_ws(string_view s) {
  std::vector<string_view> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (std::size_t k = ws_len_at(s, i)) {
      i += k;
      continue;
    }
    const std::size_t start = i;
    while (i < n && ws_len_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool ieq(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal float literal: optional sign, then inf/infinity/nan in any
// case, or digits with an optional point (at least one digit) and an optional
// exponent. Out-of-range magnitudes saturate to infinity or zero.
std::optional<double> read_float(string_view tok) {
  bool neg = false;
  string_view body = tok;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return neg ? -nan : nan;
  }
  // Validate the whole token before handing it to the converter.
  std::size_t i = 0;
  const std::size_t n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  // Decimal position of the leading significant digit (value ~ 0.d x 10^lead_pos);
  // it tells overflow from underflow when the converter reports out of range.
  long long lead_pos = 0;
  bool seen_nonzero = false;
  while (i < n && is_digit(body[i])) {
    if (seen_nonzero) {
      ++lead_pos;
    } else if (body[i] != '0') {
      seen_nonzero = true;
      lead_pos = 1;
    }
    ++int_digits;
    ++i;
  }
  if (i < n && body[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < n && is_digit(body[i])) {
      if (!seen_nonzero) {
        if (body[i] == '0') {
          ++zeros;
        } else {
          seen_nonzero = true;
          lead_pos = -zeros;
        }
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exp10 = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) {
      eneg = body[i] == '-';
      ++i;
    }
    std::size_t edigits = 0;
    while (i < n && is_digit(body[i])) {
      if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (body[i] - '0');
      ++edigits;
      ++i;
    }
    if (edigits == 0) return std::nullopt;
    if (eneg) exp10 = -exp10;
  }
  if (i != n) return std::nullopt;

  double v = 0.0;
  const auto r = std::from_chars(body.data(), body.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    v = (lead_pos + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + n) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

constexpr const char* kInvalidFloat = "invalid float literal";

Result<string_view> paren_body_view(string_view text) {
  const std::size_t open = text.find('(');
  if (open == string_view::npos) return Error("WKT: missing '(' in " + std::string(text));
  const std::size_t close = text.rfind(')');
  if (close == string_view::npos) return Error("WKT: missing ')' in " + std::string(text));
  if (close < open) return Error("WKT: unbalanced parens in " + std::string(text));
  return text.substr(open + 1, close - open - 1);
}

std::vector<string_view> split_top_level_view(string_view text) {
  std::vector<string_view> out;
  long long depth = 0;
  std::size_t start = 0;
  auto finish = [&](std::size_t end) {
    string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      finish(i);
      start = i + 1;
    }
  }
  finish(text.size());
  return out;
}

Result<CoordList> parse_coord_list_view(string_view text) {
  CoordList out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == string_view::npos) comma = text.size();
    const string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!piece.empty()) {
      const std::vector<string_view> toks = split_ws(piece);
      // A non-empty trimmed piece always has a first token.
      const auto x = read_float(toks[0]);
      if (!x) return Error("WKT: bad x '" + std::string(piece) + "': " + kInvalidFloat);
      if (toks.size() < 2) return Error("WKT: missing y in '" + std::string(piece) + "'");
      const auto y = read_float(toks[1]);
      if (!y) return Error("WKT: bad y '" + std::string(piece) + "': " + kInvalidFloat);
      out.push_back(Coord{*x, *y});
    }
    if (comma == text.size()) break;
  }
  if (out.empty()) return Error("WKT: empty coordinate list");
  return out;
}

Result<Polygon> parse_polygon_body_view(string_view text) {
  const std::vector<string_view> pieces = split_top_level_view(text);
  if (pieces.empty()) return Error("POLYGON expects >= 1 ring");
  Polygon poly;
  bool first = true;
  for (string_view piece : pieces) {
    OV_ASSIGN_OR_RETURN(string_view body, paren_body_view(trim(piece)));
    OV_ASSIGN_OR_RETURN(CoordList ring, parse_coord_list_view(body));
    if (ring.size() < 3) return Error("POLYGON ring expects >= 3 coordinates");
    if (first) {
      poly.exterior = std::move(ring);
      first = false;
    } else {
      poly.holes.push_back(std::move(ring));
    }
  }
  return poly;
}

struct Keyword {
  string_view word;
  GeometryKind kind;
};

constexpr Keyword kKeywords[] = {
    {"MULTIPOLYGON", GeometryKind::MultiPolygon},
    {"MULTILINESTRING", GeometryKind::MultiLineString},
    {"MULTIPOINT", GeometryKind::MultiPoint},
    {"GEOMETRYCOLLECTION", GeometryKind::GeometryCollection},
    {"POLYGON", GeometryKind::Polygon},
    {"LINESTRING", GeometryKind::LineString},
    {"POINT", GeometryKind::Point},
};

bool starts_with_upper(string_view text, string_view upper_word) {
  if (text.size() < upper_word.size()) return false;
  for (std::size_t i = 0; i < upper_word.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_word[i]) return false;
  }
  return true;
}

Result<Geometry> parse_wkt_at_depth(string_view input, std::size_t depth) {
  const string_view text = trim(input);
  const Keyword* kw = nullptr;
  if (!text.empty()) {
    for (const Keyword& k : kKeywords) {
      if (starts_with_upper(text, k.word)) {
        kw = &k;
        break;
      }
    }
  }
  if (kw == nullptr) return Error("unsupported or malformed WKT: " + std::string(text));
  const string_view rest = trim(text.substr(kw->word.size()));
  OV_ASSIGN_OR_RETURN(string_view body, paren_body_view(rest));

  switch (kw->kind) {
    case GeometryKind::Point: {
      OV_ASSIGN_OR_RETURN(CoordList coords, parse_coord_list_view(body));
      if (coords.size() != 1) {
        return Error("POINT expects 1 coordinate, got " + std::to_string(coords.size()));
      }
      return Geometry(Point{coords[0]});
    }
    case GeometryKind::LineString: {
      OV_ASSIGN_OR_RETURN(CoordList coords, parse_coord_list_view(body));
      if (coords.size() < 2) return Error("LINESTRING expects >= 2 coordinates");
      return Geometry(LineString{std::move(coords)});
    }
    case GeometryKind::Polygon: {
      OV_ASSIGN_OR_RETURN(Polygon poly, parse_polygon_body_view(body));
      return Geometry(std::move(poly));
    }
    case GeometryKind::MultiPoint: {
      const std::vector<string_view> pieces = split_top_level_view(body);
      if (pieces.empty()) return Error("MULTIPOINT expects >= 1 coordinate");
      MultiPoint mp;
      mp.points.reserve(pieces.size());
      for (string_view piece : pieces) {
        string_view inner = piece;
        if (piece.front() == '(') {
          OV_ASSIGN_OR_RETURN(string_view b, paren_body_view(piece));
          inner = b;
        }
        OV_ASSIGN_OR_RETURN(CoordList coords, parse_coord_list_view(inner));
        if (coords.size() != 1) {
          return Error("MULTIPOINT part expects 1 coordinate: '" + std::string(piece) + "'");
        }
        mp.points.push_back(coords[0]);
      }
      return Geometry(std::move(mp));
    }
    case GeometryKind::MultiLineString: {
      MultiLineString ml;
      for (string_view piece : split_top_level_view(body)) {
        OV_ASSIGN_OR_RETURN(string_view b, paren_body_view(piece));
        OV_ASSIGN_OR_RETURN(CoordList coords, parse_coord_list_view(b));
        ml.lines.push_back(std::move(coords));
      }
      return Geometry(std::move(ml));
    }
    case GeometryKind::MultiPolygon: {
      MultiPolygon mpoly;
      for (string_view piece : split_top_level_view(body)) {
        OV_ASSIGN_OR_RETURN(string_view b, paren_body_view(piece));
        OV_ASSIGN_OR_RETURN(Polygon poly, parse_polygon_body_view(b));
        mpoly.polygons.push_back(std::move(poly));
      }
      return Geometry(std::move(mpoly));
    }
    case GeometryKind::GeometryCollection: {
      if (depth >= WKT_MAX_NESTING) return Error("WKT: geometry collections nested too deeply");
      GeometryCollection gc;
      for (string_view piece : split_top_level_view(body)) {
        OV_ASSIGN_OR_RETURN(Geometry member, parse_wkt_at_depth(piece, depth + 1));
        gc.members.push_back(std::move(member));
      }
      return Geometry(std::move(gc));
    }
  }
  return Error("unsupported or malformed WKT: " + std::string(text));
}

void append_coord_list(std::string& out, const CoordList& coords) {
  bool first = true;
  for (const Coord& c : coords) {
    if (!first) out += ", ";
    first = false;
    out += format_wkt_coord(c);
  }
}

void append_rings(std::string& out, const Polygon& p) {
  out += '(';
  append_coord_list(out, p.exterior);
  out += ')';
  for (const CoordList& h : p.holes) {
    out += ", (";
    append_coord_list(out, h);
    out += ')';
  }
}

void append_wkt(std::string& out, const Geometry& g) {
  switch (g.kind()) {
    case GeometryKind::Point:
      out += "POINT (";
      out += format_wkt_coord(g.as<Point>().coord);
      out += ')';
      break;
    case GeometryKind::LineString:
      out += "LINESTRING (";
      append_coord_list(out, g.as<LineString>().coords);
      out += ')';
      break;
    case GeometryKind::Polygon:
      out += "POLYGON (";
      append_rings(out, g.as<Polygon>());
      out += ')';
      break;
    case GeometryKind::MultiPoint:
      out += "MULTIPOINT (";
      append_coord_list(out, g.as<MultiPoint>().points);
      out += ')';
      break;
    case GeometryKind::MultiLineString: {
      out += "MULTILINESTRING (";
      bool first = true;
      for (const CoordList& l : g.as<MultiLineString>().lines) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        append_coord_list(out, l);
        out += ')';
      }
      out += ')';
      break;
    }
    case GeometryKind::MultiPolygon: {
      out += "MULTIPOLYGON (";
      bool first = true;
      for (const Polygon& p : g.as<MultiPolygon>().polygons) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        append_rings(out, p);
        out += ')';
      }
      out += ')';
      break;
    }
    case GeometryKind::GeometryCollection: {
      out += "GEOMETRYCOLLECTION (";
      bool first = true;
      for (const Geometry& m : g.as<GeometryCollection>().members) {
        if (!first) out += ", ";
        first = false;
        append_wkt(out, m);
      }
      out += ')';
      break;
    }
  }
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) { return trim(text); }

EwktSplit parse_ewkt(std::string_view text) {
  if (text.size() >= 5 && starts_with_upper(text, "SRID=")) {
    const std::size_t semi = text.find(';');
    if (semi != string_view::npos) {
      EwktSplit out;
      string_view num = trim(text.substr(5, semi - 5));
      if (!num.empty() && num.front() == '+') num.remove_prefix(1);
      bool ok = !num.empty();
      std::uint64_t v = 0;
      for (char c : num) {
        if (!is_digit(c)) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFULL) {
          ok = false;
          break;
        }
      }
      if (ok) out.srid = static_cast<std::uint32_t>(v);
      out.rest = std::string(trim_start(text.substr(semi + 1)));
      return out;
    }
  }
  return EwktSplit{std::nullopt, std::string(text)};
}

Result<Geometry> parse_wkt_geometry(std::string_view text) { return parse_wkt_at_depth(text, 0); }

Result<Geometry> parse_ewkt_geometry(std::string_view text) {
  const EwktSplit split = parse_ewkt(trim(text));
  return parse_wkt_geometry(trim(split.rest));
}

std::string geometry_to_wkt(const Geometry& g) {
  std::string out;
  append_wkt(out, g);
  return out;
}

Result<std::string> paren_body(std::string_view text) {
  OV_ASSIGN_OR_RETURN(string_view body, paren_body_view(text));
  return std::string(body);
}

std::vector<std::string> split_top_level(std::string_view text) {
  std::vector<std::string> out;
  for (string_view p : split_top_level_view(text)) out.emplace_back(p);
  return out;
}

Result<CoordList> parse_coord_list(std::string_view text) { return parse_coord_list_view(text); }

Result<Polygon> parse_polygon_body(std::string_view text) { return parse_polygon_body_view(text); }

std::string format_wkt_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0.0) return "0";  // negative zero included
  // Whole numbers get their exact digits; 309 digits cover the f64 range.
  char buf[512];
  std::to_chars_result r;
  if (std::trunc(v) == v) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  } else {
    // Shortest text that reads back to the same value, never with an exponent.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

std::string format_wkt_coord(const Coord& c) {
  return format_wkt_number(c.x) + " " + format_wkt_number(c.y);
}

std::string format_wkt_coord_list(const CoordList& coords) {
  std::string out;
  append_coord_list(out, coords);
  return out;
}

std::string format_wkt_rings(const Polygon& p) {
  std::string out;
  append_rings(out, p);
  return out;
}

}  // namespace ov::geo
