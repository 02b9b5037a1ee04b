#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <string>

#include "ov/geo/wkt.hpp"

namespace ov::geo {
namespace {

Geometry parse_ok(const std::string& text) {
  auto r = parse_wkt_geometry(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? std::move(r).value() : Geometry();
}

TEST(GeoWkt, ReadsEachTypeAndRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"point(1 2)", "POINT (1 2)"},
      {"  POINT (1 2)\n", "POINT (1 2)"},
      {"\u00a0\u3000POINT (1 2)\u2029", "POINT (1 2)"},
      {"POINT (1 2 3)", "POINT (1 2)"},
      {"POINT ZM (1 2 3 4)", "POINT (1 2)"},
      {"POINTM(1 2)", "POINT (1 2)"},
      {"POINT (1e3 -2.5E-1)", "POINT (1000 -0.25)"},
      {"POINT (+.5 7.)", "POINT (0.5 7)"},
      {"POINT (1 2) trailing words", "POINT (1 2)"},
      {"POINT (1\t2\u00a0)", "POINT (1 2)"},
      {"LINESTRING (0 0, , 1 1)", "LINESTRING (0 0, 1 1)"},
      {"POLYGON ((0 0, 1 0, 1 1))", "POLYGON ((0 0, 1 0, 1 1))"},
      {"POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))", "POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))"},
      {"MULTIPOINT (1 2, 3 4)", "MULTIPOINT (1 2, 3 4)"},
      {"MULTIPOINT ((1 2), 3 4)", "MULTIPOINT (1 2, 3 4)"},
      {"MULTILINESTRING ((0 0))", "MULTILINESTRING ((0 0))"},
      {"MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))", "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))"},
      {"MULTILINESTRING ()", "MULTILINESTRING ()"},
      {"MULTIPOLYGON ()", "MULTIPOLYGON ()"},
      {"MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5), (5.1 5.1, 5.2 5.1, 5.2 5.2)))",
       "MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5), (5.1 5.1, 5.2 5.1, 5.2 5.2)))"},
      {"GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))",
       "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))"},
      {"GEOMETRYCOLLECTION ()", "GEOMETRYCOLLECTION ()"},
      {"geometrycollection (point (1 2),, )", "GEOMETRYCOLLECTION (POINT (1 2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Geometry g = parse_ok(c.in);
    const std::string w = geometry_to_wkt(g);
    EXPECT_EQ(w, c.out);
    EXPECT_EQ(parse_ok(w), g);
  }
  const Geometry nested = parse_ok("GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)))");
  const auto& gc = nested.as<GeometryCollection>();
  ASSERT_EQ(gc.members.size(), 2u);
  EXPECT_TRUE(gc.members[1].is<GeometryCollection>());
  EXPECT_TRUE(parse_ok("MULTIPOLYGON ()").as<MultiPolygon>().polygons.empty());
  // Rings are kept open as written.
  EXPECT_EQ(parse_ok("POLYGON ((0 0, 1 0, 1 1))").as<Polygon>().exterior.size(), 3u);
}

TEST(GeoWkt, SpecialNumbers) {
  const Geometry g = parse_ok("POINT (nan INF)");
  EXPECT_TRUE(std::isnan(g.as<Point>().coord.x));
  EXPECT_EQ(g.as<Point>().coord.y, std::numeric_limits<double>::infinity());
  EXPECT_EQ(geometry_to_wkt(g), "POINT (NaN inf)");

  const Geometry h = parse_ok("POINT (-Infinity 1e400)");
  EXPECT_EQ(h.as<Point>().coord.x, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.as<Point>().coord.y, std::numeric_limits<double>::infinity());
  const Geometry z = parse_ok("POINT (1e-400 -1e-400)");
  EXPECT_EQ(z.as<Point>().coord.x, 0.0);
  EXPECT_EQ(z.as<Point>().coord.y, 0.0);
  EXPECT_TRUE(std::signbit(z.as<Point>().coord.y));
  const Geometry big = parse_ok("POINT (0.00000000000000000000000000001e-300 123456789e301)");
  EXPECT_EQ(big.as<Point>().coord.x, 0.0);
  EXPECT_EQ(big.as<Point>().coord.y, std::numeric_limits<double>::infinity());
}

TEST(GeoWkt, ParseErrorsCarryExactTexts) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "unsupported or malformed WKT: "},
      {" \t\u2003 ", "unsupported or malformed WKT: "},
      {"  CIRCLE (1 2) ", "unsupported or malformed WKT: CIRCLE (1 2)"},
      {"POINT EMPTY", "WKT: missing '(' in EMPTY"},
      {"POINT (1 2", "WKT: missing ')' in (1 2"},
      {"POINT )1 2(", "WKT: unbalanced parens in )1 2("},
      {"POINT ()", "WKT: empty coordinate list"},
      {"POINT ( , )", "WKT: empty coordinate list"},
      {"POINT (1 2, 3 4)", "POINT expects 1 coordinate, got 2"},
      {"POINT (1)", "WKT: missing y in '1'"},
      {"POINT (a 2)", "WKT: bad x 'a 2': invalid float literal"},
      {"POINT (1 b)", "WKT: bad y '1 b': invalid float literal"},
      {"POINT ((1 2))", "WKT: bad x '(1 2)': invalid float literal"},
      {"POINT (0x10 1)", "WKT: bad x '0x10 1': invalid float literal"},
      {"POINT (1_000 1)", "WKT: bad x '1_000 1': invalid float literal"},
      {"POINT (1.2.3 1)", "WKT: bad x '1.2.3 1': invalid float literal"},
      {"POINT (. 1)", "WKT: bad x '. 1': invalid float literal"},
      {"POINT (1e 1)", "WKT: bad x '1e 1': invalid float literal"},
      {"POINT (nan(1) 1)", "WKT: bad x 'nan(1) 1': invalid float literal"},
      {"POINT (1 --2)", "WKT: bad y '1 --2': invalid float literal"},
      {"LINESTRING (1 2)", "LINESTRING expects >= 2 coordinates"},
      {"POLYGON ((0 0, 1 0))", "POLYGON ring expects >= 3 coordinates"},
      {"POLYGON ((0 0, 1 0, 1 1), (0 0))", "POLYGON ring expects >= 3 coordinates"},
      {"POLYGON ()", "POLYGON expects >= 1 ring"},
      {"POLYGON (0 0, 1 0, 1 1)", "WKT: missing '(' in 0 0"},
      {"MULTIPOINT ((1 2, 3 4))", "MULTIPOINT part expects 1 coordinate: '(1 2, 3 4)'"},
      {"MULTIPOINT ()", "MULTIPOINT expects >= 1 coordinate"},
      {"MULTILINESTRING (0 0, 1 1)", "WKT: missing '(' in 0 0"},
      {"MULTIPOLYGON ((0 0, 1 0, 1 1))", "WKT: missing '(' in 0 0"},
      {"GEOMETRYCOLLECTION (POINT (1))", "WKT: missing y in '1'"},
      {"GEOMETRYCOLLECTION (POINT (1 2), BOX (1 2))", "unsupported or malformed WKT: BOX (1 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_wkt_geometry(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST(GeoWkt, NestingIsBounded) {
  auto nest = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "GEOMETRYCOLLECTION (";
    s += "POINT (1 2)";
    for (std::size_t i = 0; i < depth; ++i) s += ")";
    return s;
  };
  EXPECT_TRUE(parse_wkt_geometry(nest(WKT_MAX_NESTING)).ok());
  auto deep = parse_wkt_geometry(nest(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "WKT: geometry collections nested too deeply");
}

TEST(GeoWkt, EwktPrefix) {
  struct Case {
    const char* in;
    std::optional<std::uint32_t> srid;
    const char* rest;
  } cases[] = {
      {"SRID=4326;POINT(1 2)", 4326u, "POINT(1 2)"},
      {"srid=3857; POINT(1 2)", 3857u, "POINT(1 2)"},
      {"SrId= +32633 ;\u00a0POINT(1 2)", 32633u, "POINT(1 2)"},
      {"SRID=4294967295;POINT(1 2)", 4294967295u, "POINT(1 2)"},
      {"SRID=4294967296;POINT(1 2)", std::nullopt, "POINT(1 2)"},
      {"SRID=abc;POINT(1 2)", std::nullopt, "POINT(1 2)"},
      {"SRID=-1;POINT(1 2)", std::nullopt, "POINT(1 2)"},
      {"SRID=;POINT(1 2)", std::nullopt, "POINT(1 2)"},
      {"SRID=4326 POINT(1 2)", std::nullopt, "SRID=4326 POINT(1 2)"},
      {"\u00e9SRID=4326;POINT(1 2)", std::nullopt, "\u00e9SRID=4326;POINT(1 2)"},
      {"SRID", std::nullopt, "SRID"},
      {"POINT(1 2)", std::nullopt, "POINT(1 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const EwktSplit s = parse_ewkt(c.in);
    EXPECT_EQ(s.srid, c.srid);
    EXPECT_EQ(s.rest, c.rest);
  }
  auto g = parse_ewkt_geometry("  SRID=4326; POINT (1 2)  ");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value(), Geometry(Point{{1, 2}}));
  auto bad = parse_ewkt_geometry("SRID=4326 POINT(1 2)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "unsupported or malformed WKT: SRID=4326 POINT(1 2)");
}

TEST(GeoWkt, NumberFormatting) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1, "1"},
      {-0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {-3, "-3"},
      {1e-7, "0.0000001"},
      {-2.5e-5, "-0.000025"},
      {9007199254740993.0, "9007199254740992"},
      {1.8446744073709552e19, "18446744073709551616"},
      {std::ldexp(1.0, 70), "1180591620717411303424"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_wkt_number(c.v), c.text);
  }
  EXPECT_EQ(geometry_to_wkt(Geometry(Point{{1.5, -0.0}})), "POINT (1.5 0)");
  EXPECT_EQ(geometry_to_wkt(Geometry(Point{{0.1, 1e20}})), "POINT (0.1 100000000000000000000)");
  EXPECT_EQ(geometry_to_wkt(Geometry(Point{{-3, 1e-7}})), "POINT (-3 0.0000001)");
  EXPECT_EQ(geometry_to_wkt(Geometry(LineString{})), "LINESTRING ()");
  EXPECT_EQ(geometry_to_wkt(Geometry(Polygon{})), "POLYGON (())");
  EXPECT_EQ(geometry_to_wkt(Geometry(MultiLineString{{{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}}})),
            "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))");
}

TEST(GeoWkt, WrittenNumbersReadBackExactly) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 2000; ++i) {
    double x, y;
    const std::uint64_t bx = bits(rng), by = bits(rng);
    std::memcpy(&x, &bx, sizeof x);
    std::memcpy(&y, &by, sizeof y);
    const Geometry g(Point{{x, y}});
    const std::string w = geometry_to_wkt(g);
    ASSERT_EQ(w.find('e'), std::string::npos) << w;
    auto back = parse_wkt_geometry(w);
    ASSERT_TRUE(back.ok()) << w;
    const Coord c = back.value().as<Point>().coord;
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(c.x)) << w;
    } else {
      EXPECT_EQ(c.x, x == 0 ? 0.0 : x) << w;
    }
    if (std::isnan(y)) {
      EXPECT_TRUE(std::isnan(c.y)) << w;
    } else {
      EXPECT_EQ(c.y, y == 0 ? 0.0 : y) << w;
    }
  }
}

// Random edits of valid texts must never crash; whatever still reads must
// write out and read back to the same geometry.
TEST(GeoWkt, MutatedTextsFailCleanly) {
  const std::string seeds[] = {
      "POINT (1 2)",
      "MULTIPOINT ((1 2), 3 4)",
      "POLYGON ((0 0, 4 0, 4 4, 0 0), (1 1, 2 1, 2 2, 1 1))",
      "MULTIPOLYGON (((0 0, 1 0, 1 1)), ((5 5, 6 5, 6 6)))",
      "GEOMETRYCOLLECTION (POINT (1 2), GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1)), MULTILINESTRING ((0 0)))",
      "SRID=4326;LINESTRING (0 0, 1e3 -2.5E-1, nan inf)",
  };
  const char alphabet[] = "(), .-+eE0123456789 PONITGLYMS\t\xc2\xa0";
  std::mt19937_64 rng(77);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        default:
          text[at] = alphabet[rng() % (sizeof alphabet - 1)];
      }
    }
    auto r = parse_ewkt_geometry(text);
    if (!r.ok()) {
      EXPECT_FALSE(r.message().empty()) << text;
      continue;
    }
    const std::string w = geometry_to_wkt(r.value());
    auto back = parse_wkt_geometry(w);
    ASSERT_TRUE(back.ok()) << text << " -> " << w;
    EXPECT_EQ(geometry_to_wkt(back.value()), w) << text;
  }
}

TEST(GeoWkt, Steps) {
  EXPECT_EQ(paren_body("abc ( 1 (2) ) x").value(), " 1 (2) ");
  EXPECT_EQ(split_top_level(" a , (b, c),, d(e,(f)) ,"), (std::vector<std::string>{"a", "(b, c)", "d(e,(f))"}));
  EXPECT_TRUE(split_top_level("  ").empty());
  // The depth may go negative; a comma then stays inside the piece.
  EXPECT_EQ(split_top_level("a), b"), (std::vector<std::string>{"a), b"}));
  EXPECT_EQ(format_wkt_rings(Polygon{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{{0.2, 0.1}, {0.5, 0.1}, {0.5, 0.4}}}}),
            "(0 0, 1 0, 1 1, 0 0), (0.2 0.1, 0.5 0.1, 0.5 0.4)");
}

}  // namespace
}  // namespace ov::geo
