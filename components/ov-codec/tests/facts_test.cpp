// A facts table declared beside an enumeration: one row per variant, in
// variant order, each fact as given or its declared default.
#include <gtest/gtest.h>

#include <string_view>

#include "ov/codec/facts_records.hpp"

namespace ov::codec::factsdefs {
enum class ShapeKind { Flat, Round, Square };
struct ShapeFacts {
  std::string_view label;
  bool closed = false;
  bool drawn = true;
  ShapeKind kind = ShapeKind::Flat;
};
#include "ov/codec/shape_facts.inc"
}  // namespace ov::codec::factsdefs

namespace {
using namespace ov::codec::factsdefs;

TEST(FactsTable, RowsFollowTheVariantsWithDefaults) {
  static_assert(kShapeCount == 4);
  struct Case {
    std::uint32_t variant;
    std::string_view label;
    bool closed, drawn;
    ShapeKind kind;
  };
  const Case cases[] = {
      {Shape::kDot, "dot", false, true, ShapeKind::Flat},
      {Shape::kRing, "ring", true, true, ShapeKind::Round},
      {Shape::kLine, "line", false, false, ShapeKind::Flat},
      {Shape::kBox, "box", true, true, ShapeKind::Square},
  };
  for (const auto& c : cases) {
    const ShapeFacts& f = kShapeFacts[c.variant];
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(f.label, c.label);
    EXPECT_EQ(f.closed, c.closed);
    EXPECT_EQ(f.drawn, c.drawn);
    EXPECT_EQ(f.kind, c.kind);
  }
}
}  // namespace
