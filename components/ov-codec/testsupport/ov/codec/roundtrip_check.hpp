// Round trip of every type of a generated vocabulary, for the tests of any
// component with definitions: fill a value, write it named and compact, read
// it back directly and buffered, and check it equals; JSON and rendering
// must be deterministic. Catches definition typos and engine asymmetries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ov/codec/engine.hpp"

namespace ov::codec::testing {

// Fills a value of type t with data derived from seed; enumerations pick
// variant seed % count, optionals are present for odd seeds or when
// all_present (compact records leave out absent omit-fields, shifting later
// positions, so values meant for the compact form hold every optional).
inline void fill(const TypeDesc& t, void* v, unsigned seed, int depth, bool all_present = false) {
  auto inner = [&](const TypeDesc& it, void* p, unsigned s) { fill(it, p, s, depth + 1, all_present); };
  switch (t.kind) {
    case Kind::Str: *static_cast<std::string*>(v) = "s" + std::to_string(seed) + "\xc3\xa9\"\n"; break;
    case Kind::Bytes: *static_cast<Bytes*>(v) = {std::uint8_t(seed), 0x80, 0xff}; break;
    case Kind::Bool: *static_cast<bool*>(v) = seed % 2; break;
    case Kind::U8: *static_cast<std::uint8_t*>(v) = std::uint8_t(200 + seed); break;
    case Kind::U16: *static_cast<std::uint16_t*>(v) = std::uint16_t(60000 + seed); break;
    case Kind::U32: *static_cast<std::uint32_t*>(v) = 4000000000u + seed; break;
    case Kind::U64: case Kind::Usize: *static_cast<std::uint64_t*>(v) = ~0ull - seed; break;
    case Kind::I32: *static_cast<std::int32_t*>(v) = seed % 2 ? -2000000000 - int(seed) : int(seed); break;
    case Kind::I64: *static_cast<std::int64_t*>(v) = seed % 2 ? INT64_MIN + seed : -1; break;
    case Kind::F32: *static_cast<float*>(v) = 0.1f * float(seed + 1); break;
    case Kind::F64: *static_cast<double*>(v) = seed % 2 ? -2.0 : 1e300 / (seed + 1); break;
    case Kind::Json: {
      Json::Object o;
      o["n"] = Json::integer(-5);
      o["a"] = Json::array({Json::number(1.5), Json::uint(seed), Json::string("x"), Json()});
      *static_cast<Json*>(v) = Json::object(std::move(o));
      break;
    }
    case Kind::Bridged: t.bridge->from_json(Json::uint(seed), v); break;
    case Kind::List: {
      unsigned n = depth > 3 ? 0 : 1 + seed % 3;
      for (unsigned i = 0; i < n; ++i) inner(*t.inner[0], t.list->push(v), seed + i);
      break;
    }
    case Kind::Opt:
      if (seed % 2 || all_present) inner(*t.inner[0], t.opt->emplace(v), seed);
      else t.opt->reset(v);
      break;
    case Kind::Tuple:
      for (int i = 0; i < t.arity; ++i) inner(*t.inner[i], t.tuple->mut_at(v, i), seed + i);
      break;
    case Kind::Array:
      for (std::uint32_t i = 0; i < t.length; ++i) inner(*t.inner[0], t.array->mut_at(v, i), seed + i);
      break;
    case Kind::Map:
      inner(*t.inner[0], t.map->slot(v, "b" + std::to_string(seed)), seed);
      inner(*t.inner[0], t.map->slot(v, "a"), seed + 1);
      break;
    case Kind::Record:
      for (std::uint32_t i = 0; i < t.record->nfields; ++i) {
        const FieldDesc& f = t.record->fields[i];
        inner(*f.type, f.get(v), seed + i);
      }
      break;
    case Kind::Enum: {
      const EnumDesc& e = *t.enm;
      std::uint32_t i = depth > 3 ? 0 : seed % e.nvariants;
      void* p = e.emplace(v, i);
      const VariantDesc& vd = e.variants[i];
      if (vd.shape == Shape::Newtype || vd.shape == Shape::Struct) inner(*vd.payload, p, seed + 1);
      break;
    }
  }
}

// A value of a generated type behind a type-erased owner.
struct Obj {
  const TypeDesc* t;
  void* p;
  explicit Obj(const TypeDesc& td) : t(&td), p(td.create()) {}
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj() { t->destroy(p); }
};

inline std::string type_name(const TypeDesc& t) {
  if (t.kind == Kind::Record) return std::string(t.record->name);
  if (t.kind == Kind::Enum) return std::string(t.enm->name);
  return "?";
}

// One type, one seed; failures are reported through gtest.
inline void check_one(const TypeDesc& t, unsigned seed) {
  std::string w = type_name(t) + " seed " + std::to_string(seed);
  // An untagged value reads back as the first variant that accepts it, so
  // only its own cases check equality.
  if (t.kind == Kind::Enum && t.enm->tagging == Tagging::Untagged) return;
  Obj v(t);
  fill(t, v.p, seed, 0);
  // Named form, read directly and through the buffered tree.
  Writer named;
  encode(named, t, v.p, true);
  ASSERT_TRUE(named.ok()) << w;
  {
    Obj back(t);
    Reader r{ByteView(named.bytes())};
    auto s = decode(r, t, back.p);
    ASSERT_TRUE(s.ok()) << w << ": " << s.message() << "\n" << render(t, v.p);
    EXPECT_TRUE(r.at_end()) << w;
    EXPECT_TRUE(equal(t, v.p, back.p)) << w << "\n" << render(t, v.p) << "\n" << render(t, back.p);
  }
  {
    Reader r{ByteView(named.bytes())};
    auto val = buffer_msgpack_value(r);
    ASSERT_TRUE(val.ok()) << w;
    Obj back(t);
    auto s = decode_buffered(std::move(*val), t, back.p);
    ASSERT_TRUE(s.ok()) << w << ": " << s.message();
    EXPECT_TRUE(equal(t, v.p, back.p)) << w;
  }
  // Compact form (map-only params have no positional reading).
  bool map_only = t.kind == Kind::Enum && t.enm->struct_map_only;
  if (!map_only) {
    Obj full(t);
    fill(t, full.p, seed, 0, true);
    Writer compact;
    encode(compact, t, full.p, false);
    Obj back(t);
    Reader r{ByteView(compact.bytes())};
    auto s = decode(r, t, back.p);
    ASSERT_TRUE(s.ok()) << w << ": " << s.message() << "\n" << render(t, full.p);
    EXPECT_TRUE(equal(t, full.p, back.p)) << w << "\n" << render(t, full.p) << "\n" << render(t, back.p);
  }
  // JSON text and rendering are deterministic and survive a re-parse.
  std::string text = to_json_text(to_json(t, v.p));
  auto parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.ok()) << w << ": " << text;
  EXPECT_EQ(to_json_text(*parsed), text) << w;
  EXPECT_EQ(render(t, v.p), render(t, v.p)) << w;
  EXPECT_EQ(render(t, v.p).find('\n'), std::string::npos) << w;
}

// Every type of a generated list (kAllTypes, kAllTypesCount), each with two
// seeds per enumeration variant so every variant is written both ways.
inline void check_every_type(const TypeDesc* const* types, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const TypeDesc& t = *types[k];
    unsigned variants = t.kind == Kind::Enum ? t.enm->nvariants : 1;
    for (unsigned seed = 0; seed < 2 * variants; ++seed) check_one(t, seed);
  }
}

}  // namespace ov::codec::testing
