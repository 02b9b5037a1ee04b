#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ov/geo/crs.hpp"
#include "ov/geo/wkt.hpp"

namespace ov::geo {
namespace {

constexpr double kPi = 3.141592653589793;

Coord tc(std::uint32_t from, std::uint32_t to, Coord c) {
  auto r = transform_coord(from, to, c);
  EXPECT_TRUE(r.ok()) << from << "->" << to << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? r.value() : Coord{NAN, NAN};
}

TEST(GeoCrs, SupportedCodesAndErrors) {
  const Geometry p(Point{{1, 2}});
  // Same code: an equal copy, even for an unsupported code.
  for (std::uint32_t code : {4326u, 9999u}) {
    auto r = geometry_transform(p, code, code);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), p);
  }
  struct Case {
    std::uint32_t from, to;
    const char* message;  // nullptr: succeeds
  } cases[] = {
      {9999, 4326, "unsupported source CRS EPSG:9999"},
      {4326, 9999, "unsupported target CRS EPSG:9999"},
      {9999, 8888, "unsupported source CRS EPSG:9999"},
      {4326, 32600, "unsupported target CRS EPSG:32600"},
      {4326, 32661, "unsupported target CRS EPSG:32661"},
      {4326, 32700, "unsupported target CRS EPSG:32700"},
      {4326, 32761, "unsupported target CRS EPSG:32761"},
      {32600, 4326, "unsupported source CRS EPSG:32600"},
      {0, 4326, "unsupported source CRS EPSG:0"},
      {4326, 32601, nullptr},
      {4326, 32660, nullptr},
      {4326, 32701, nullptr},
      {4326, 32760, nullptr},
      {32760, 3857, nullptr},
      {3857, 4326, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to);
    auto r = geometry_transform(p, c.from, c.to);
    auto rc = transform_coord(c.from, c.to, {1, 2});
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok());
      EXPECT_TRUE(rc.ok());
      EXPECT_EQ(crs_supported(c.from) && crs_supported(c.to), true);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.message);
      ASSERT_FALSE(rc.ok());
      EXPECT_EQ(rc.message(), c.message);
    }
  }
}

TEST(GeoCrs, WebMercatorKnownValues) {
  const Coord edge = tc(4326, 3857, {180, 0});
  EXPECT_DOUBLE_EQ(edge.x, kPi * 6378137.0);
  EXPECT_NEAR(edge.y, 0.0, 1e-9);
  const Coord m = tc(4326, 3857, {10, 50});
  const Coord back = tc(3857, 4326, m);
  EXPECT_NEAR(back.x, 10, 1e-12);
  EXPECT_NEAR(back.y, 50, 1e-12);
  // Numeric trouble is not an error.
  const Coord pole = tc(4326, 3857, {0, 90});
  EXPECT_TRUE(!std::isfinite(pole.y) || std::fabs(pole.y) > 1e8);
}

TEST(GeoCrs, UtmKnownValues) {
  struct Case {
    Coord lonlat;
    std::uint32_t code;
    Coord expect;
    double tol;
  } cases[] = {
      {{15, 0}, 32633, {500000, 0}, 1e-9},
      {{15, 0}, 32733, {500000, 10000000}, 1e-9},
      {{-177, 0}, 32601, {500000, 0}, 1e-9},
      {{177, 0}, 32660, {500000, 0}, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Coord r = tc(4326, c.code, c.lonlat);
    EXPECT_NEAR(r.x, c.expect.x, c.tol);
    EXPECT_NEAR(r.y, c.expect.y, c.tol);
  }
  const Coord on_cm = tc(4326, 32633, {15, 45});
  EXPECT_EQ(on_cm.x, 500000.0);
  const Coord east = tc(4326, 32633, {16, 45});
  EXPECT_GT(east.x, 500000.0);
  EXPECT_GT(east.y, on_cm.y);

  const Coord origin = tc(32633, 4326, {500000, 0});
  EXPECT_NEAR(origin.x, 15, 1e-12);
  EXPECT_NEAR(origin.y, 0, 1e-12);
  const Coord rt = tc(32633, 4326, east);
  EXPECT_NEAR(rt.x, 16, 2e-9);
  EXPECT_NEAR(rt.y, 45, 2e-9);
}

TEST(GeoCrs, RoundTripsAcrossZonesAndEdges) {
  // Zone edges, both hemispheres, through UTM and Web Mercator.
  for (unsigned zone : {1u, 2u, 30u, 31u, 59u, 60u}) {
    const double cm = zone * 6.0 - 183.0;
    for (double dlon : {-3.0, -1.5, 0.0, 2.0, 3.0}) {
      for (double lat : {-79.0, -45.0, -0.5, 0.5, 30.0, 60.0, 83.5}) {
        const std::uint32_t code = (lat >= 0 ? 32600 : 32700) + zone;
        const Coord ll{cm + dlon, lat};
        const Coord back = tc(code, 4326, tc(4326, code, ll));
        EXPECT_NEAR(back.x, ll.x, 1e-7) << zone << " " << dlon << " " << lat;
        EXPECT_NEAR(back.y, ll.y, 1e-7) << zone << " " << dlon << " " << lat;
        const Coord via = tc(3857, 4326, tc(code, 3857, tc(4326, code, ll)));
        EXPECT_NEAR(via.x, ll.x, 1e-7);
        EXPECT_NEAR(via.y, ll.y, 1e-7);
      }
    }
  }
}

TEST(GeoCrs, GeometryKeepsItsStructure) {
  const Geometry g =
      parse_wkt_geometry(
          "GEOMETRYCOLLECTION (POLYGON ((10 50, 11 50, 11 51, 10 50), (10.2 50.2, 10.4 50.2, 10.4 50.4)), "
          "MULTILINESTRING ((10 50, 11 51), (12 52)), MULTIPOINT (1 2, 3 4), GEOMETRYCOLLECTION (), "
          "MULTIPOLYGON (((0 0, 1 0, 1 1))))")
          .value();
  auto r = geometry_transform(g, 4326, 32632);
  ASSERT_TRUE(r.ok());
  const auto& members = r.value().as<GeometryCollection>().members;
  ASSERT_EQ(members.size(), 5u);
  const Polygon& poly = members[0].as<Polygon>();
  EXPECT_EQ(poly.exterior.size(), 4u);
  ASSERT_EQ(poly.holes.size(), 1u);
  EXPECT_EQ(poly.holes[0].size(), 3u);
  EXPECT_EQ(members[1].as<MultiLineString>().lines[1].size(), 1u);
  EXPECT_EQ(members[2].as<MultiPoint>().points.size(), 2u);
  EXPECT_TRUE(members[3].as<GeometryCollection>().members.empty());
  EXPECT_EQ(members[4].as<MultiPolygon>().polygons[0].exterior.size(), 3u);
  // Each coordinate is transformed like a bare one.
  EXPECT_EQ(poly.holes[0][2], tc(4326, 32632, {10.4, 50.4}));
  auto back = geometry_transform(r.value(), 32632, 4326);
  ASSERT_TRUE(back.ok());
  const Coord p = back.value().as<GeometryCollection>().members[0].as<Polygon>().exterior[1];
  EXPECT_NEAR(p.x, 11, 1e-8);
  EXPECT_NEAR(p.y, 50, 1e-8);
}

// ---- cross-check against PROJ's cs2cs when it is installed ----

bool have_cs2cs() { return std::system("command -v cs2cs >/dev/null 2>&1") == 0; }

// Runs cs2cs over the points and returns its (x, y) output per point.
std::vector<Coord> run_cs2cs(const std::string& args, const std::vector<Coord>& pts) {
  char path[] = "/tmp/ov_geo_cs2cs_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream in(path);
    in.precision(17);
    for (const Coord& p : pts) in << p.x << ' ' << p.y << '\n';
  }
  const std::string cmd = "cs2cs -f %.10f " + args + " < " + path;
  std::vector<Coord> out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::istringstream ls(line);
      Coord c;
      if (ls >> c.x >> c.y) out.push_back(c);
    }
    pclose(f);
  }
  std::remove(path);
  return out;
}

const std::string kLonLat = "+proj=longlat +datum=WGS84";

TEST(GeoCrs, MatchesCs2csOnGrid) {
  if (!have_cs2cs()) GTEST_SKIP() << "cs2cs not installed";

  // Web Mercator over the usable latitude band.
  std::vector<Coord> ll;
  for (double lon = -180; lon <= 180; lon += 15) {
    for (double lat = -85; lat <= 85; lat += 8.5) ll.push_back({lon, lat});
  }
  const auto merc = run_cs2cs(kLonLat + " +to +proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 "
                                        "+k=1 +units=m +nadgrids=@null +no_defs",
                              ll);
  ASSERT_EQ(merc.size(), ll.size());
  for (std::size_t i = 0; i < ll.size(); ++i) {
    const Coord ours = tc(4326, 3857, ll[i]);
    EXPECT_NEAR(ours.x, merc[i].x, 1e-4) << ll[i].x << " " << ll[i].y;
    EXPECT_NEAR(ours.y, merc[i].y, 1e-4) << ll[i].x << " " << ll[i].y;
  }

  // UTM, forward and inverse, over each sampled zone's strip. The truncated
  // series and PROJ's exact algorithm agree to well under a centimetre there.
  for (unsigned zone : {1u, 17u, 33u, 60u}) {
    for (bool north : {true, false}) {
      const double cm = zone * 6.0 - 183.0;
      std::vector<Coord> pts;
      for (double dlon = -3; dlon <= 3; dlon += 0.75) {
        for (double lat = 0; lat <= 80; lat += 5) pts.push_back({cm + dlon, north ? lat : -lat});
      }
      const std::string utm =
          "+proj=utm +zone=" + std::to_string(zone) + (north ? "" : " +south") + " +datum=WGS84";
      const auto fwd = run_cs2cs(kLonLat + " +to " + utm, pts);
      ASSERT_EQ(fwd.size(), pts.size());
      const std::uint32_t code = (north ? 32600 : 32700) + zone;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const Coord ours = tc(4326, code, pts[i]);
        EXPECT_NEAR(ours.x, fwd[i].x, 5e-3) << code << " " << pts[i].x << " " << pts[i].y;
        EXPECT_NEAR(ours.y, fwd[i].y, 5e-3) << code << " " << pts[i].x << " " << pts[i].y;
      }
      const auto inv = run_cs2cs(utm + " +to " + kLonLat, fwd);
      ASSERT_EQ(inv.size(), fwd.size());
      for (std::size_t i = 0; i < fwd.size(); ++i) {
        const Coord ours = tc(code, 4326, fwd[i]);
        EXPECT_NEAR(ours.x, inv[i].x, 1e-7) << code << " " << pts[i].x << " " << pts[i].y;
        EXPECT_NEAR(ours.y, inv[i].y, 1e-7) << code << " " << pts[i].x << " " << pts[i].y;
      }
    }
  }
}

}  // namespace
}  // namespace ov::geo
