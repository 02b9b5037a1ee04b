#include "ov/codec/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ov/util/float_text.hpp"

namespace ov::codec {

namespace {

template <class T>
const T& as(const void* p) { return *static_cast<const T*>(p); }
template <class T>
T& as(void* p) { return *static_cast<T*>(p); }

ov::Error type_error(const std::string& found, std::string_view expected) {
  return ov::Error("invalid type: " + found + ", expected " + std::string(expected));
}
ov::Error value_error(const std::string& found, std::string_view expected) {
  return ov::Error("invalid value: " + found + ", expected " + std::string(expected));
}
ov::Error length_error(std::size_t n, std::string_view expected) {
  return ov::Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
ov::Error array_length_error(std::size_t n) {
  return ov::Error("array had incorrect length, expected " + std::to_string(n));
}
ov::Error missing_field(std::string_view k) {
  return ov::Error("missing field `" + std::string(k) + "`");
}
ov::Error duplicate_field(std::string_view k) {
  return ov::Error("duplicate field `" + std::string(k) + "`");
}
std::string in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// The variant an accepted name selects: the names are ordered by length,
// then bytes, so a lookup costs the same whatever the variant's position.
std::optional<std::uint32_t> find_variant(const EnumDesc& e, std::string_view k) {
  const NameIndex* lo = e.names;
  const NameIndex* hi = e.names + e.nnames;
  while (lo < hi) {
    const NameIndex* mid = lo + (hi - lo) / 2;
    bool less = mid->name.size() != k.size() ? mid->name.size() < k.size() : mid->name < k;
    if (less) lo = mid + 1;
    else hi = mid;
  }
  if (lo != e.names + e.nnames && lo->name == k) return lo->variant;
  return std::nullopt;
}

ov::Error unknown_variant(const EnumDesc& e, ByteView name) {
  return ov::Error("unknown variant `" + lossy_text(name) + "`, expected " + std::string(e.expected_list));
}

// The expectation of a key of an adjacently tagged map.
std::string tag_content_keys(const EnumDesc& e) {
  return "\"" + std::string(e.tag_key) + "\", \"" + std::string(e.content_key) + "\", or other ignored fields";
}

std::string adjacent_expect(const EnumDesc& e) { return "adjacently tagged enum " + std::string(e.name); }

// A std::map node: its key, its value and the node's links and slack.
std::size_t map_node_cost(const TypeDesc& value, std::size_t key_len) {
  return value.size + sizeof(std::string) + key_len + 64;
}

std::size_t reserve_cap(const TypeDesc& elem) {
  switch (elem.kind) {
    case Kind::F32: return 262144;
    case Kind::U8: case Kind::Bool: return 1u << 20;
    case Kind::F64: case Kind::U64: case Kind::Usize: case Kind::I64: return 131072;
    case Kind::U16: case Kind::U32: case Kind::I32: return 262144;
    default: return 4096;
  }
}

// ------------------------------------------------------------ encoding

void enc(Writer& w, const TypeDesc& t, const void* v, bool named);

// The most a list of records reserves ahead of writing it.
constexpr std::size_t kListReserveCap = std::size_t(64) << 20;

// The common leaves written here without the full dispatch of enc (a record
// field is most often one of them); false for anything else.
inline bool enc_leaf(Writer& w, const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Str: w.write_str(as<std::string>(v)); return true;
    case Kind::Bytes: w.write_bin(ByteView(as<Bytes>(v))); return true;
    case Kind::Bool: w.write_bool(as<bool>(v)); return true;
    case Kind::U64: case Kind::Usize: w.write_uint(as<std::uint64_t>(v)); return true;
    case Kind::U32: w.write_uint(as<std::uint32_t>(v)); return true;
    case Kind::I64: w.write_int(as<std::int64_t>(v)); return true;
    case Kind::F64: w.write_f64(as<double>(v)); return true;
    default: return false;
  }
}

void enc_record(Writer& w, const RecordDesc& rd, const void* v, bool named) {
  std::size_t n = rd.nfields;
  for (std::uint32_t i = 0; i < rd.nfields; ++i) {
    const FieldDesc& f = rd.fields[i];
    if (f.presence == Presence::OptOmit && !f.type->opt->get(f.cget(v))) --n;
  }
  if (named) w.write_map_header(n); else w.write_array_header(n);
  for (std::uint32_t i = 0; i < rd.nfields; ++i) {
    const FieldDesc& f = rd.fields[i];
    const void* fv = f.cget(v);
    if (f.presence == Presence::OptOmit && !f.type->opt->get(fv)) continue;
    if (named) w.write_str(f.key);
    if (!enc_leaf(w, *f.type, fv)) enc(w, *f.type, fv, named);
  }
}

void enc_content(Writer& w, const VariantDesc& vd, const void* payload, bool named) {
  if (vd.shape == Shape::Struct) enc_record(w, *vd.payload->record, payload, named);
  else enc(w, *vd.payload, payload, named);
}

void enc_enum(Writer& w, const EnumDesc& e, const void* v, bool named) {
  std::uint32_t i = e.index(v);
  const VariantDesc& vd = e.variants[i];
  const void* payload = e.payload(v);
  if (e.tagging == Tagging::Untagged) {
    if (vd.shape == Shape::Unit) w.write_nil();
    else enc_content(w, vd, payload, named);
    return;
  }
  if (e.tagging == Tagging::Adjacent) {
    bool unit = vd.shape == Shape::Unit;
    std::size_t n = unit ? 1 : 2;
    if (named) {
      w.write_map_header(n);
      w.write_str(e.tag_key);
      w.write_str(vd.name);
      if (!unit) {
        w.write_str(e.content_key);
        enc_content(w, vd, payload, named);
      }
    } else {
      // The positional form always carries the content (nil for a unit
      // variant): its reader refuses a lone tag.
      w.write_array_header(2);
      w.write_str(vd.name);
      if (unit) w.write_nil();
      else enc_content(w, vd, payload, named);
    }
    return;
  }
  if (vd.shape == Shape::Unit) {
    w.write_str(vd.name);
    return;
  }
  w.write_map_header(1);
  w.write_str(vd.name);
  enc_content(w, vd, payload, named);
}

void enc(Writer& w, const TypeDesc& t, const void* v, bool named) {
  switch (t.kind) {
    case Kind::Str: w.write_str(as<std::string>(v)); break;
    case Kind::Bytes: w.write_bin(ByteView(as<Bytes>(v))); break;
    case Kind::Bool: w.write_bool(as<bool>(v)); break;
    case Kind::U8: w.write_uint(as<std::uint8_t>(v)); break;
    case Kind::U16: w.write_uint(as<std::uint16_t>(v)); break;
    case Kind::U32: w.write_uint(as<std::uint32_t>(v)); break;
    case Kind::U64: case Kind::Usize: w.write_uint(as<std::uint64_t>(v)); break;
    case Kind::I32: w.write_int(as<std::int32_t>(v)); break;
    case Kind::I64: w.write_int(as<std::int64_t>(v)); break;
    case Kind::F32: w.write_f32(as<float>(v)); break;
    case Kind::F64: w.write_f64(as<double>(v)); break;
    case Kind::Json: write_json(w, as<Json>(v)); break;
    case Kind::Bridged: write_json(w, t.bridge->to_json(v)); break;
    case Kind::List: {
      // Vectors of floats (embeddings, series) are written without the
      // per-element dispatch: they run to millions of values.
      if (t.inner[0]->kind == Kind::F32) {
        const auto& xs = as<std::vector<float>>(v);
        w.write_array_header(xs.size());
        for (float x : xs) w.write_f32(x);
        break;
      }
      if (t.inner[0]->kind == Kind::F64) {
        const auto& xs = as<std::vector<double>>(v);
        w.write_array_header(xs.size());
        for (double x : xs) w.write_f64(x);
        break;
      }
      std::size_t n = t.list->size(v);
      w.write_array_header(n);
      if (t.inner[0]->kind == Kind::Record && n > 0) {
        // Records sit side by side in the vector (replies of thousands).
        const auto* p = static_cast<const char*>(t.list->at(v, 0));
        const RecordDesc& rd = *t.inner[0]->record;
        std::size_t start = w.size();
        enc_record(w, rd, p, named);
        // The rest are judged the size of the first (with an eighth spare),
        // sparing the copies of a buffer regrown many times over.
        if (n > 1) w.reserve_more(std::min<std::size_t>((n - 1) * (w.size() - start) / 8 * 9, kListReserveCap));
        p += t.inner[0]->size;
        for (std::size_t i = 1; i < n && w.ok(); ++i, p += t.inner[0]->size) enc_record(w, rd, p, named);
        break;
      }
      for (std::size_t i = 0; i < n && w.ok(); ++i) enc(w, *t.inner[0], t.list->at(v, i), named);
      break;
    }
    case Kind::Opt: {
      const void* p = t.opt->get(v);
      if (p) enc(w, *t.inner[0], p, named); else w.write_nil();
      break;
    }
    case Kind::Tuple:
      w.write_array_header(t.arity);
      for (int i = 0; i < t.arity; ++i) enc(w, *t.inner[i], t.tuple->at(v, i), named);
      break;
    case Kind::Array:
      w.write_array_header(t.length);
      for (std::uint32_t i = 0; i < t.length; ++i) enc(w, *t.inner[0], t.array->at(v, i), named);
      break;
    case Kind::Map: {
      w.write_map_header(t.map->size(v));
      struct Ctx { Writer* w; const TypeDesc* t; bool named; } c{&w, t.inner[0], named};
      t.map->each(v, &c, [](void* cp, const std::string& k, const void* x) {
        auto& c = *static_cast<Ctx*>(cp);
        c.w->write_str(k);
        enc(*c.w, *c.t, x, c.named);
        return c.w->ok();
      });
      break;
    }
    case Kind::Record: enc_record(w, *t.record, v, named); break;
    case Kind::Enum: enc_enum(w, *t.enm, v, named); break;
  }
}

// ------------------------------------------------------------ direct reading

// What a buffered decode carries along: the budget it charges, and whether
// it may take text and bytes out of the tree (an untagged attempt may not:
// the next attempt reads the same tree).
struct BCtx {
  DecodeBudget& budget;
  bool consume = true;
};


ov::Status dec(Reader& r, const TypeDesc& t, void* out);

// Decodes one value of type t from a single byte presented as an unsigned
// integer (a bin read in place of an array).
ByteView byte_as_msgpack(std::uint8_t b, std::uint8_t (&tmp)[2]) {
  if (b < 0x80) {
    tmp[0] = b;
    return ByteView(tmp, 1);
  }
  tmp[0] = 0xcc;
  tmp[1] = b;
  return ByteView(tmp, 2);
}

ov::Status dec_byte(Reader& r, const TypeDesc& t, void* out, std::uint8_t b) {
  std::uint8_t tmp[2];
  Reader sub(byte_as_msgpack(b, tmp), r.depth_budget());
  return dec(sub, t, out);
}

struct Texts {
  std::string_view expecting;
  std::string_view expecting_len;
};

// Key of a record map: field index, nfields for "skip", or an error.
ov::Result<std::uint32_t> resolve_key(Reader& r, const RecordDesc& rd) {
  OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
  switch (kh.family) {
    case Family::Str:
    case Family::Bin: {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(kh.len));
      std::string_view k = as_text(b);
      for (std::uint32_t i = 0; i < rd.nfields; ++i)
        if (rd.fields[i].key == k) return i;
      return rd.nfields;
    }
    case Family::UInt:
      return kh.u < rd.nfields ? std::uint32_t(kh.u) : rd.nfields;
    default:
      return r.refuse(kh, "field identifier");
  }
}

void set_absent(const FieldDesc& f, void* rec) {
  void* fv = f.get(rec);
  if (f.presence == Presence::Default) f.set_default(fv);
  else if (f.presence != Presence::Required) f.type->opt->reset(fv);
}

ov::Status dec_record(Reader& r, const RecordDesc& rd, void* out, Texts tx, bool map_only) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family == Family::Map) {
    OV_TRY(r.enter());
    std::vector<bool> seen(rd.nfields, false);
    for (std::uint32_t k = 0; k < h.len; ++k) {
      OV_ASSIGN_OR_RETURN(std::uint32_t idx, resolve_key(r, rd));
      if (idx >= rd.nfields) {
        OV_TRY(r.skip());
        continue;
      }
      const FieldDesc& f = rd.fields[idx];
      if (seen[idx]) return duplicate_field(f.key);
      OV_TRY(dec(r, *f.type, f.get(out)));
      seen[idx] = true;
    }
    for (std::uint32_t i = 0; i < rd.nfields; ++i) {
      if (seen[i]) continue;
      const FieldDesc& f = rd.fields[i];
      if (f.presence == Presence::Required) return missing_field(f.key);
      set_absent(f, out);
    }
    r.leave();
    return {};
  }
  if (!map_only && (h.family == Family::Array || h.family == Family::Bin)) {
    bool bin = h.family == Family::Bin;
    ByteView bytes;
    if (bin) { OV_ASSIGN_OR_RETURN(bytes, r.read_body(h.len)); }
    else { OV_TRY(r.enter()); }
    for (std::uint32_t i = 0; i < rd.nfields; ++i) {
      const FieldDesc& f = rd.fields[i];
      if (i >= h.len) {
        if (f.presence != Presence::Required && f.presence != Presence::OptArrayNil) {
          set_absent(f, out);
          continue;
        }
        // The count is the position of the missing field: optional fields
        // past the end were taken as absent before it.
        return length_error(i, tx.expecting_len);
      }
      if (bin) { OV_TRY(dec_byte(r, *f.type, f.get(out), bytes[i])); }
      else { OV_TRY(dec(r, *f.type, f.get(out))); }
    }
    if (!bin) {
      if (h.len > rd.nfields) return array_length_error(rd.nfields);
      r.leave();
    }
    return {};
  }
  return r.refuse(h, tx.expecting);
}

// Variant identifier from a head already read.
ov::Result<std::uint32_t> resolve_variant(Reader& r, const EnumDesc& e, const Head& h) {
  switch (h.family) {
    case Family::Str:
    case Family::Bin: {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
      if (auto i = find_variant(e, as_text(b))) return *i;
      if (h.family == Family::Str)
        if (auto err = utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *err);
      return unknown_variant(e, b);
    }
    case Family::UInt:
      if (h.u < e.nvariants) return std::uint32_t(h.u);
      return value_error("integer `" + std::to_string(h.u) + "`",
                         "variant index 0 <= i < " + std::to_string(e.nvariants));
    default:
      return r.refuse(h, "variant identifier");
  }
}

// The content of variant i, the reader standing at it.
ov::Status dec_content(Reader& r, const EnumDesc& e, std::uint32_t i, void* out) {
  const VariantDesc& vd = e.variants[i];
  if (vd.payload) OV_TRY(r.budget().charge(vd.payload->size));
  void* payload = e.emplace(out, i);
  switch (vd.shape) {
    case Shape::Unit: {
      OV_ASSIGN_OR_RETURN(std::uint8_t m, r.read_marker());
      if (m == 0xc0) return {};
      if (e.tagging == Tagging::Adjacent) {
        OV_ASSIGN_OR_RETURN(Head h, r.head_from_marker(m));
        return r.refuse(h, "unit variant " + std::string(e.name) + "::" + std::string(vd.name));
      }
      // The content of a unit variant must be nil; nothing after the marker is read.
      return ov::Error("wrong msgpack marker " + marker_name(m));
    }
    case Shape::Newtype: return dec(r, *vd.payload, payload);
    case Shape::Struct:
      return dec_record(r, *vd.payload->record, payload, {vd.expecting, vd.expecting_len},
                        e.struct_map_only);
  }
  return {};
}

ov::Status dec_content_buffered(Value& v, const EnumDesc& e, std::uint32_t i, void* out, BCtx& c);

ov::Status dec_adjacent(Reader& r, const EnumDesc& e, void* out) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  std::string expect = adjacent_expect(e);
  if (h.family == Family::Array) {
    OV_TRY(r.enter());
    if (h.len == 0) return length_error(0, expect);
    OV_ASSIGN_OR_RETURN(Head th, r.read_head());
    OV_ASSIGN_OR_RETURN(std::uint32_t i, resolve_variant(r, e, th));
    // In this form the content is never left out, not even for a unit variant.
    if (h.len == 1) return length_error(1, expect);
    OV_TRY(dec_content(r, e, i, out));
    if (h.len > 2) return array_length_error(2);
    r.leave();
    return {};
  }
  if (h.family == Family::Bin) {
    // The bytes stand for an array of small integers: the first is the
    // variant's index, the second is offered as its content.
    OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
    if (b.empty()) return length_error(0, expect);
    Head index;
    index.family = Family::UInt;
    index.width = 8;
    index.u = b[0];
    OV_ASSIGN_OR_RETURN(std::uint32_t i, resolve_variant(r, e, index));
    if (b.size() == 1) return length_error(1, expect);
    std::uint8_t tmp[2];
    Reader sub(byte_as_msgpack(b[1], tmp), r.depth_budget());
    return dec_content(sub, e, i, out);
  }
  if (h.family != Family::Map) return r.refuse(h, expect);
  OV_TRY(r.enter());
  std::optional<std::uint32_t> variant;
  std::optional<Value> buffered;
  bool content_done = false;
  for (std::uint32_t k = 0; k < h.len; ++k) {
    OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
    int which = 2;  // 0 tag, 1 content, 2 other
    if (kh.family == Family::Str || kh.family == Family::Bin) {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(kh.len));
      std::string_view key = as_text(b);
      which = key == e.tag_key ? 0 : key == e.content_key ? 1 : 2;
    } else if (kh.family == Family::UInt) {
      which = kh.u == 0 ? 0 : kh.u == 1 ? 1 : 2;
    } else {
      return r.refuse(kh, tag_content_keys(e));
    }
    if (which == 2) {
      OV_TRY(r.skip());
    } else if (which == 0) {
      if (variant) return duplicate_field(e.tag_key);
      OV_ASSIGN_OR_RETURN(Head vh, r.read_head());
      OV_ASSIGN_OR_RETURN(std::uint32_t i, resolve_variant(r, e, vh));
      variant = i;
    } else {
      if (content_done || buffered) return duplicate_field(e.content_key);
      if (variant) {
        OV_TRY(dec_content(r, e, *variant, out));
        content_done = true;
      } else {
        // Content before tag: keep it until the variant is known.
        OV_ASSIGN_OR_RETURN(Value v, buffer_msgpack_value(r));
        buffered = std::move(v);
      }
    }
  }
  if (!variant) return missing_field(e.tag_key);
  if (buffered) {
    BCtx c{r.budget()};
    OV_TRY(dec_content_buffered(*buffered, e, *variant, out, c));
  } else if (!content_done) {
    if (e.variants[*variant].shape != Shape::Unit) return missing_field(e.content_key);
    e.emplace(out, *variant);
  }
  r.leave();
  return {};
}

ov::Status bdec_untagged(Value& v, const EnumDesc& e, void* out, BCtx& c);

ov::Status dec_enum(Reader& r, const EnumDesc& e, void* out) {
  if (e.tagging == Tagging::Adjacent) return dec_adjacent(r, e, out);
  if (e.tagging == Tagging::Untagged) {
    OV_ASSIGN_OR_RETURN(Value v, buffer_msgpack_value(r));
    BCtx c{r.budget()};
    return bdec_untagged(v, e, out, c);
  }
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family == Family::Map) {
    if (h.len != 1) return array_length_error(e.map_len_names_one ? 1 : h.len);
    OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
    OV_ASSIGN_OR_RETURN(std::uint32_t i, resolve_variant(r, e, kh));
    return dec_content(r, e, i, out);
  }
  OV_ASSIGN_OR_RETURN(std::uint32_t i, resolve_variant(r, e, h));
  const VariantDesc& vd = e.variants[i];
  if (vd.shape == Shape::Newtype) return type_error("unit variant", "newtype variant");
  if (vd.shape == Shape::Struct) return type_error("unit variant", "struct variant");
  e.emplace(out, i);
  return {};
}

ov::Status dec_bytes(Reader& r, Bytes& out) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family == Family::Bin || h.family == Family::Str) {
    OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
    OV_TRY(r.budget().charge(b.size()));
    out.assign(b.begin(), b.end());
    return {};
  }
  if (h.family == Family::Array) {
    OV_TRY(r.enter());
    out.clear();
    out.reserve(std::min<std::size_t>(h.len, 4096));
    for (std::uint32_t k = 0; k < h.len; ++k) {
      OV_TRY(r.budget().charge(1));
      OV_ASSIGN_OR_RETURN(std::uint64_t b, r.read_uint("u8", 255));
      out.push_back(std::uint8_t(b));
    }
    r.leave();
    return {};
  }
  return r.refuse(h, "byte array");
}

ov::Status dec(Reader& r, const TypeDesc& t, void* out) {
  switch (t.kind) {
    case Kind::Str: {
      OV_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
      OV_TRY(r.budget().charge(s.size()));
      as<std::string>(out).assign(s);
      return {};
    }
    case Kind::Bytes: return dec_bytes(r, as<Bytes>(out));
    case Kind::Bool: { OV_ASSIGN_OR_RETURN(as<bool>(out), r.read_bool()); return {}; }
    case Kind::U8: { OV_ASSIGN_OR_RETURN(auto v, r.read_uint("u8", 0xff)); as<std::uint8_t>(out) = std::uint8_t(v); return {}; }
    case Kind::U16: { OV_ASSIGN_OR_RETURN(auto v, r.read_uint("u16", 0xffff)); as<std::uint16_t>(out) = std::uint16_t(v); return {}; }
    case Kind::U32: { OV_ASSIGN_OR_RETURN(auto v, r.read_uint("u32", 0xffffffffu)); as<std::uint32_t>(out) = std::uint32_t(v); return {}; }
    case Kind::U64: { OV_ASSIGN_OR_RETURN(as<std::uint64_t>(out), r.read_uint("u64")); return {}; }
    case Kind::Usize: { OV_ASSIGN_OR_RETURN(as<std::uint64_t>(out), r.read_uint("usize")); return {}; }
    case Kind::I32: { OV_ASSIGN_OR_RETURN(auto v, r.read_int("i32", INT32_MIN, INT32_MAX)); as<std::int32_t>(out) = std::int32_t(v); return {}; }
    case Kind::I64: { OV_ASSIGN_OR_RETURN(as<std::int64_t>(out), r.read_int("i64")); return {}; }
    case Kind::F32: { OV_ASSIGN_OR_RETURN(as<float>(out), r.read_f32()); return {}; }
    case Kind::F64: { OV_ASSIGN_OR_RETURN(as<double>(out), r.read_f64()); return {}; }
    case Kind::Json: { OV_ASSIGN_OR_RETURN(as<Json>(out), read_json(r)); return {}; }
    case Kind::Bridged: {
      OV_ASSIGN_OR_RETURN(Json j, read_json(r));
      t.bridge->from_json(std::move(j), out);
      return {};
    }
    case Kind::List: {
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family == Family::Array) {
        OV_TRY(r.enter());
        const std::size_t elem = t.inner[0]->size;
        std::size_t room = std::min<std::size_t>(h.len, reserve_cap(*t.inner[0]));
        OV_TRY(r.budget().charge(room * elem));
        t.list->reserve(out, room);
        for (std::uint32_t k = 0; k < h.len; ++k) {
          // Within the reserved room nothing grows.
          if (k >= room) OV_TRY(r.budget().charge_growth(t.list->size(out), t.list->capacity(out), elem));
          OV_TRY(dec(r, *t.inner[0], t.list->push(out)));
        }
        r.leave();
        return {};
      }
      if (h.family == Family::Bin) {
        OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
        OV_TRY(r.budget().charge(b.size() * t.inner[0]->size));
        t.list->reserve(out, b.size());
        for (std::uint8_t x : b) OV_TRY(dec_byte(r, *t.inner[0], t.list->push(out), x));
        return {};
      }
      return r.refuse(h, "a sequence");
    }
    case Kind::Opt: {
      OV_ASSIGN_OR_RETURN(std::uint8_t m, r.peek_marker());
      if (m == 0xc0) {
        (void)r.read_marker();
        t.opt->reset(out);
        return {};
      }
      return dec(r, *t.inner[0], t.opt->emplace(out));
    }
    case Kind::Tuple: {
      std::string expect = "a tuple of size " + std::to_string(t.arity);
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family == Family::Array) {
        OV_TRY(r.enter());
        for (int i = 0; i < t.arity; ++i) {
          if (std::uint32_t(i) >= h.len) return length_error(h.len, expect);
          OV_TRY(dec(r, *t.inner[i], t.tuple->mut_at(out, i)));
        }
        if (h.len > t.arity) return array_length_error(t.arity);
        r.leave();
        return {};
      }
      if (h.family == Family::Bin) {
        OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
        for (int i = 0; i < t.arity; ++i) {
          if (std::size_t(i) >= b.size()) return length_error(b.size(), expect);
          OV_TRY(dec_byte(r, *t.inner[i], t.tuple->mut_at(out, i), b[i]));
        }
        return {};
      }
      return r.refuse(h, expect);
    }
    case Kind::Array: {
      std::string expect = "an array of length " + std::to_string(t.length);
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family == Family::Array) {
        OV_TRY(r.enter());
        for (std::uint32_t i = 0; i < t.length; ++i) {
          if (i >= h.len) return length_error(h.len, expect);
          OV_TRY(dec(r, *t.inner[0], t.array->mut_at(out, i)));
        }
        if (h.len > t.length) return array_length_error(t.length);
        r.leave();
        return {};
      }
      if (h.family == Family::Bin) {
        // Bytes beyond the array's length are not looked at.
        OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
        for (std::uint32_t i = 0; i < t.length; ++i) {
          if (i >= b.size()) return length_error(b.size(), expect);
          OV_TRY(dec_byte(r, *t.inner[0], t.array->mut_at(out, i), b[i]));
        }
        return {};
      }
      return r.refuse(h, expect);
    }
    case Kind::Map: {
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family != Family::Map) return r.refuse(h, "a map");
      OV_TRY(r.enter());
      for (std::uint32_t k = 0; k < h.len; ++k) {
        OV_ASSIGN_OR_RETURN(std::string_view key, r.read_str());
        OV_TRY(r.budget().charge(map_node_cost(*t.inner[0], key.size())));
        OV_TRY(dec(r, *t.inner[0], t.map->slot(out, std::string(key))));
      }
      r.leave();
      return {};
    }
    case Kind::Record:
      return dec_record(r, *t.record, out, {t.record->expecting, t.record->expecting_len}, false);
    case Kind::Enum: return dec_enum(r, *t.enm, out);
  }
  return {};
}

// ------------------------------------------------------------ buffered reading

ov::Status bdec(Value& v, const TypeDesc& t, void* out, BCtx& c);

// The text of a Str or Bytes node, moved out when the tree may be consumed.
ov::Result<std::string> b_take_text(Value& v, BCtx& c) {
  if (c.consume) return std::move(v.s);
  OV_TRY(c.budget.charge(v.s.size()));
  return v.s;
}

ov::Result<std::uint64_t> b_uint(const Value& v, std::string_view expected, std::uint64_t max) {
  if (v.type == Value::Type::UInt) {
    if (v.u > max) return value_error(describe_value(v), expected);
    return v.u;
  }
  if (v.type == Value::Type::Int) {
    if (v.i < 0 || std::uint64_t(v.i) > max) return value_error(describe_value(v), expected);
    return std::uint64_t(v.i);
  }
  return type_error(describe_value(v), expected);
}
ov::Result<std::int64_t> b_int(const Value& v, std::string_view expected, std::int64_t min,
                               std::int64_t max) {
  if (v.type == Value::Type::UInt) {
    if (v.u > std::uint64_t(max)) return value_error(describe_value(v), expected);
    return std::int64_t(v.u);
  }
  if (v.type == Value::Type::Int) {
    if (v.i < min || v.i > max) return value_error(describe_value(v), expected);
    return v.i;
  }
  return type_error(describe_value(v), expected);
}
ov::Result<double> b_float(const Value& v, std::string_view expected) {
  switch (v.type) {
    case Value::Type::UInt: return double(v.u);
    case Value::Type::Int: return double(v.i);
    case Value::Type::F32: return double(v.f32);
    case Value::Type::F64: return v.f64;
    default: return type_error(describe_value(v), expected);
  }
}

// Only unsigned integers buffered at 8 or 64 bits serve as an index.
bool b_index_key(const Value& k) {
  return k.type == Value::Type::UInt && (k.width == 8 || k.width == 64);
}

// Field index, nfields for a key that names no field, or an error.
ov::Result<std::uint32_t> b_resolve_key(const Value& k, const RecordDesc& rd) {
  if (k.type == Value::Type::Str || k.type == Value::Type::Bytes) {
    for (std::uint32_t i = 0; i < rd.nfields; ++i)
      if (rd.fields[i].key == k.s) return i;
    return rd.nfields;
  }
  if (b_index_key(k)) return k.u < rd.nfields ? std::uint32_t(k.u) : rd.nfields;
  return type_error(describe_value(k), "field identifier");
}

ov::Status bdec_record(Value& v, const RecordDesc& rd, void* out, Texts tx, bool map_only, BCtx& c) {
  if (v.type == Value::Type::Map) {
    std::vector<bool> seen(rd.nfields, false);
    for (auto& [k, x] : v.map) {
      OV_ASSIGN_OR_RETURN(std::uint32_t idx, b_resolve_key(k, rd));
      if (idx >= rd.nfields) continue;
      const FieldDesc& f = rd.fields[idx];
      if (seen[idx]) return duplicate_field(f.key);
      OV_TRY(bdec(x, *f.type, f.get(out), c));
      seen[idx] = true;
    }
    for (std::uint32_t i = 0; i < rd.nfields; ++i) {
      if (seen[i]) continue;
      const FieldDesc& f = rd.fields[i];
      if (f.presence == Presence::Required) return missing_field(f.key);
      set_absent(f, out);
    }
    return {};
  }
  if (v.type == Value::Type::Seq && !map_only) {
    std::size_t n = v.seq.size();
    for (std::uint32_t i = 0; i < rd.nfields; ++i) {
      const FieldDesc& f = rd.fields[i];
      if (i >= n) {
        if (f.presence != Presence::Required && f.presence != Presence::OptArrayNil) {
          set_absent(f, out);
          continue;
        }
        return length_error(i, tx.expecting_len);
      }
      OV_TRY(bdec(v.seq[i], *f.type, f.get(out), c));
    }
    if (n > rd.nfields) return length_error(n, in_sequence(rd.nfields));
    return {};
  }
  return type_error(describe_value(v), tx.expecting);
}

// A variant named by text, bytes or an index.
ov::Result<std::uint32_t> b_resolve_variant(const Value& k, const EnumDesc& e) {
  if (k.type == Value::Type::Str || k.type == Value::Type::Bytes) {
    if (auto i = find_variant(e, k.s)) return *i;
    return unknown_variant(e, as_bytes(k.s));
  }
  if (b_index_key(k)) {
    if (k.u < e.nvariants) return std::uint32_t(k.u);
    return value_error(describe_value(k), "variant index 0 <= i < " + std::to_string(e.nvariants));
  }
  return type_error(describe_value(k), "variant identifier");
}

// A variant named without content: a text, or a one-entry map whose key
// names the variant and whose value is nil or an empty map.
ov::Result<std::uint32_t> b_read_tag(const Value& v, const EnumDesc& e) {
  if (v.type == Value::Type::Str) return b_resolve_variant(v, e);
  if (v.type != Value::Type::Map) return type_error(describe_value(v), "string or map");
  if (v.map.size() != 1) return value_error("map", "map with a single key");
  OV_ASSIGN_OR_RETURN(std::uint32_t i, b_resolve_variant(v.map[0].first, e));
  const Value& payload = v.map[0].second;
  if (payload.type == Value::Type::Unit || (payload.type == Value::Type::Map && payload.map.empty()))
    return i;
  return type_error(describe_value(payload), "unit");
}

ov::Status dec_content_buffered(Value& v, const EnumDesc& e, std::uint32_t i, void* out, BCtx& c) {
  const VariantDesc& vd = e.variants[i];
  if (vd.payload) OV_TRY(c.budget.charge(vd.payload->size));
  void* payload = e.emplace(out, i);
  switch (vd.shape) {
    case Shape::Unit:
      if (v.type == Value::Type::Unit) return {};
      if (e.tagging == Tagging::Adjacent)
        return type_error(describe_value(v),
                          "unit variant " + std::string(e.name) + "::" + std::string(vd.name));
      if (v.type == Value::Type::Map && v.map.empty()) return {};
      return type_error(describe_value(v), "unit");
    case Shape::Newtype: return bdec(v, *vd.payload, payload, c);
    case Shape::Struct:
      if (v.type != Value::Type::Map && v.type != Value::Type::Seq)
        return type_error(describe_value(v), e.struct_map_only ? vd.expecting : "struct variant");
      return bdec_record(v, *vd.payload->record, payload, {vd.expecting, vd.expecting_len},
                         e.struct_map_only, c);
  }
  return {};
}

// The first variant, in declaration order, whose content reads the value.
// Every attempt reads the same tree, which stays whole until one succeeds,
// and charges a scratch copy of the budget that only a success keeps.
ov::Status bdec_untagged(Value& v, const EnumDesc& e, void* out, BCtx& c) {
  for (std::uint32_t i = 0; i < e.nvariants; ++i) {
    const VariantDesc& vd = e.variants[i];
    if (vd.shape == Shape::Unit) {
      if (v.type == Value::Type::Unit) { e.emplace(out, i); return {}; }
      continue;
    }
    DecodeBudget scratch = c.budget;
    BCtx attempt{scratch, false};
    OV_TRY(attempt.budget.charge(vd.payload->size));
    void* payload = e.emplace(out, i);
    ov::Status s = vd.shape == Shape::Struct
                       ? bdec_record(v, *vd.payload->record, payload, {vd.expecting, vd.expecting_len},
                                     false, attempt)
                       : bdec(v, *vd.payload, payload, attempt);
    if (s.ok()) {
      c.budget = scratch;
      return {};
    }
    if (s.code() == ov::ErrorCode::LimitExceeded) return s;
  }
  e.emplace(out, 0);
  return ov::Error("data did not match any variant of untagged enum " + std::string(e.name));
}

ov::Status bdec_adjacent(Value& v, const EnumDesc& e, void* out, BCtx& c) {
  if (v.type == Value::Type::Seq) {
    std::size_t n = v.seq.size();
    if (n == 0) return length_error(0, adjacent_expect(e));
    OV_ASSIGN_OR_RETURN(std::uint32_t i, b_resolve_variant(v.seq[0], e));
    if (n == 1) return length_error(1, adjacent_expect(e));
    OV_TRY(dec_content_buffered(v.seq[1], e, i, out, c));
    if (n > 2) return length_error(n, in_sequence(2));
    return {};
  }
  if (v.type != Value::Type::Map) return type_error(describe_value(v), adjacent_expect(e));
  std::optional<std::uint32_t> variant;
  Value* content = nullptr;
  for (auto& [k, x] : v.map) {
    int which = 2;  // 0 tag, 1 content, 2 other
    if (k.type == Value::Type::Str || k.type == Value::Type::Bytes)
      which = k.s == e.tag_key ? 0 : k.s == e.content_key ? 1 : 2;
    else if (b_index_key(k))
      which = k.u == 0 ? 0 : k.u == 1 ? 1 : 2;
    else
      return type_error(describe_value(k), tag_content_keys(e));
    if (which == 0) {
      if (variant) return duplicate_field(e.tag_key);
      OV_ASSIGN_OR_RETURN(std::uint32_t i, b_read_tag(x, e));
      variant = i;
    } else if (which == 1) {
      if (content) return duplicate_field(e.content_key);
      content = &x;
    }
  }
  if (!variant) return missing_field(e.tag_key);
  if (!content) {
    if (e.variants[*variant].shape != Shape::Unit) return missing_field(e.content_key);
    e.emplace(out, *variant);
    return {};
  }
  return dec_content_buffered(*content, e, *variant, out, c);
}

ov::Status bdec_enum(Value& v, const EnumDesc& e, void* out, BCtx& c) {
  if (e.tagging == Tagging::Untagged) return bdec_untagged(v, e, out, c);
  if (e.tagging == Tagging::Adjacent) return bdec_adjacent(v, e, out, c);
  if (v.type == Value::Type::Str) {
    OV_ASSIGN_OR_RETURN(std::uint32_t i, b_resolve_variant(v, e));
    const VariantDesc& vd = e.variants[i];
    if (vd.shape == Shape::Newtype) return type_error("unit variant", "newtype variant");
    if (vd.shape == Shape::Struct) return type_error("unit variant", "struct variant");
    e.emplace(out, i);
    return {};
  }
  if (v.type == Value::Type::Map) {
    if (v.map.size() != 1) return value_error("map", "map with a single key");
    OV_ASSIGN_OR_RETURN(std::uint32_t i, b_resolve_variant(v.map[0].first, e));
    return dec_content_buffered(v.map[0].second, e, i, out, c);
  }
  return type_error(describe_value(v), "string or map");
}

ov::Result<Json> value_to_json(Value& v, BCtx& c) {
  switch (v.type) {
    case Value::Type::Unit: return Json();
    case Value::Type::Bool: return Json::boolean(v.b);
    case Value::Type::UInt: return Json::uint(v.u);
    case Value::Type::Int: return Json::integer(v.i);
    case Value::Type::F32: return Json::number(double(v.f32));
    case Value::Type::F64: return Json::number(v.f64);
    case Value::Type::Str: {
      OV_ASSIGN_OR_RETURN(std::string s, b_take_text(v, c));
      return Json::string(std::move(s));
    }
    case Value::Type::Seq: {
      Json::Array a;
      OV_TRY(c.budget.charge(v.seq.size() * sizeof(Json)));
      a.reserve(v.seq.size());
      for (auto& e : v.seq) {
        OV_ASSIGN_OR_RETURN(Json j, value_to_json(e, c));
        a.push_back(std::move(j));
      }
      return Json::array(std::move(a));
    }
    case Value::Type::Map: {
      Json::Object o;
      for (auto& [k, x] : v.map) {
        if (k.type != Value::Type::Str) return type_error(describe_value(k), "a string key");
        OV_ASSIGN_OR_RETURN(Json j, value_to_json(x, c));
        OV_TRY(c.budget.charge(sizeof(Json) + sizeof(std::string) + 64));
        OV_ASSIGN_OR_RETURN(std::string key, b_take_text(k, c));
        o[std::move(key)] = std::move(j);
      }
      return Json::object(std::move(o));
    }
    default: return type_error(describe_value(v), "any valid JSON value");
  }
}

ov::Status bdec(Value& v, const TypeDesc& t, void* out, BCtx& c) {
  switch (t.kind) {
    case Kind::Str:
      if (v.type == Value::Type::Str) {
        OV_ASSIGN_OR_RETURN(as<std::string>(out), b_take_text(v, c));
        return {};
      }
      if (v.type == Value::Type::Bytes) {
        if (utf8_error(as_bytes(v.s))) return value_error("byte array", "a string");
        OV_ASSIGN_OR_RETURN(as<std::string>(out), b_take_text(v, c));
        return {};
      }
      return type_error(describe_value(v), "a string");
    case Kind::Bytes: {
      auto& b = as<Bytes>(out);
      if (v.type == Value::Type::Str || v.type == Value::Type::Bytes) {
        OV_TRY(c.budget.charge(v.s.size()));
        b.assign(v.s.begin(), v.s.end());
        return {};
      }
      if (v.type == Value::Type::Seq) {
        OV_TRY(c.budget.charge(v.seq.size()));
        b.clear();
        b.reserve(std::min<std::size_t>(v.seq.size(), 4096));
        for (auto& e : v.seq) {
          OV_ASSIGN_OR_RETURN(std::uint64_t x, b_uint(e, "u8", 255));
          b.push_back(std::uint8_t(x));
        }
        return {};
      }
      return type_error(describe_value(v), "byte array");
    }
    case Kind::Bool:
      if (v.type != Value::Type::Bool) return type_error(describe_value(v), "a boolean");
      as<bool>(out) = v.b;
      return {};
    case Kind::U8: { OV_ASSIGN_OR_RETURN(auto x, b_uint(v, "u8", 0xff)); as<std::uint8_t>(out) = std::uint8_t(x); return {}; }
    case Kind::U16: { OV_ASSIGN_OR_RETURN(auto x, b_uint(v, "u16", 0xffff)); as<std::uint16_t>(out) = std::uint16_t(x); return {}; }
    case Kind::U32: { OV_ASSIGN_OR_RETURN(auto x, b_uint(v, "u32", 0xffffffffu)); as<std::uint32_t>(out) = std::uint32_t(x); return {}; }
    case Kind::U64: { OV_ASSIGN_OR_RETURN(as<std::uint64_t>(out), b_uint(v, "u64", UINT64_MAX)); return {}; }
    case Kind::Usize: { OV_ASSIGN_OR_RETURN(as<std::uint64_t>(out), b_uint(v, "usize", UINT64_MAX)); return {}; }
    case Kind::I32: { OV_ASSIGN_OR_RETURN(auto x, b_int(v, "i32", INT32_MIN, INT32_MAX)); as<std::int32_t>(out) = std::int32_t(x); return {}; }
    case Kind::I64: { OV_ASSIGN_OR_RETURN(as<std::int64_t>(out), b_int(v, "i64", INT64_MIN, INT64_MAX)); return {}; }
    case Kind::F32: {
      if (v.type == Value::Type::F32) { as<float>(out) = v.f32; return {}; }
      OV_ASSIGN_OR_RETURN(double d, b_float(v, "f32"));
      as<float>(out) = float(d);
      return {};
    }
    case Kind::F64: { OV_ASSIGN_OR_RETURN(as<double>(out), b_float(v, "f64")); return {}; }
    case Kind::Json: { OV_ASSIGN_OR_RETURN(as<Json>(out), value_to_json(v, c)); return {}; }
    case Kind::Bridged: {
      OV_ASSIGN_OR_RETURN(Json j, value_to_json(v, c));
      t.bridge->from_json(std::move(j), out);
      return {};
    }
    case Kind::List: {
      if (v.type != Value::Type::Seq) return type_error(describe_value(v), "a sequence");
      OV_TRY(c.budget.charge(v.seq.size() * t.inner[0]->size));
      t.list->reserve(out, v.seq.size());
      for (auto& e : v.seq) OV_TRY(bdec(e, *t.inner[0], t.list->push(out), c));
      return {};
    }
    case Kind::Opt:
      if (v.type == Value::Type::Unit) { t.opt->reset(out); return {}; }
      return bdec(v, *t.inner[0], t.opt->emplace(out), c);
    case Kind::Tuple: {
      std::string expect = "a tuple of size " + std::to_string(t.arity);
      if (v.type != Value::Type::Seq) return type_error(describe_value(v), expect);
      std::size_t n = v.seq.size();
      for (int i = 0; i < t.arity; ++i) {
        if (std::size_t(i) >= n) return length_error(n, expect);
        OV_TRY(bdec(v.seq[i], *t.inner[i], t.tuple->mut_at(out, i), c));
      }
      if (n > t.arity) return length_error(n, in_sequence(t.arity));
      return {};
    }
    case Kind::Array: {
      std::string expect = "an array of length " + std::to_string(t.length);
      if (v.type != Value::Type::Seq) return type_error(describe_value(v), expect);
      std::size_t n = v.seq.size();
      for (std::uint32_t i = 0; i < t.length; ++i) {
        if (i >= n) return length_error(n, expect);
        OV_TRY(bdec(v.seq[i], *t.inner[0], t.array->mut_at(out, i), c));
      }
      if (n > t.length) return length_error(n, in_sequence(t.length));
      return {};
    }
    case Kind::Map: {
      if (v.type != Value::Type::Map) return type_error(describe_value(v), "a map");
      for (auto& [k, x] : v.map) {
        if (k.type != Value::Type::Str) return type_error(describe_value(k), "a string");
        OV_TRY(c.budget.charge(map_node_cost(*t.inner[0], 0)));
        OV_ASSIGN_OR_RETURN(std::string key, b_take_text(k, c));
        OV_TRY(bdec(x, *t.inner[0], t.map->slot(out, std::move(key)), c));
      }
      return {};
    }
    case Kind::Record:
      return bdec_record(v, *t.record, out, {t.record->expecting, t.record->expecting_len}, false, c);
    case Kind::Enum: return bdec_enum(v, *t.enm, out, c);
  }
  return {};
}

// ------------------------------------------------------------ JSON

Json json_of_record(const RecordDesc& rd, const void* v);

Json jconv(const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Str: return Json::string(as<std::string>(v));
    case Kind::Bytes: {
      Json::Array a;
      for (std::uint8_t b : as<Bytes>(v)) a.push_back(Json::uint(b));
      return Json::array(std::move(a));
    }
    case Kind::Bool: return Json::boolean(as<bool>(v));
    case Kind::U8: return Json::uint(as<std::uint8_t>(v));
    case Kind::U16: return Json::uint(as<std::uint16_t>(v));
    case Kind::U32: return Json::uint(as<std::uint32_t>(v));
    case Kind::U64: case Kind::Usize: return Json::uint(as<std::uint64_t>(v));
    case Kind::I32: return Json::integer(as<std::int32_t>(v));
    case Kind::I64: return Json::integer(as<std::int64_t>(v));
    case Kind::F32: return Json::number(double(as<float>(v)));
    case Kind::F64: return Json::number(as<double>(v));
    case Kind::Json: return as<Json>(v);
    case Kind::Bridged: return t.bridge->to_json(v);
    case Kind::List: {
      Json::Array a;
      std::size_t n = t.list->size(v);
      a.reserve(n);
      for (std::size_t i = 0; i < n; ++i) a.push_back(jconv(*t.inner[0], t.list->at(v, i)));
      return Json::array(std::move(a));
    }
    case Kind::Opt: {
      const void* p = t.opt->get(v);
      return p ? jconv(*t.inner[0], p) : Json();
    }
    case Kind::Tuple: {
      Json::Array a;
      for (int i = 0; i < t.arity; ++i) a.push_back(jconv(*t.inner[i], t.tuple->at(v, i)));
      return Json::array(std::move(a));
    }
    case Kind::Array: {
      Json::Array a;
      for (std::uint32_t i = 0; i < t.length; ++i) a.push_back(jconv(*t.inner[0], t.array->at(v, i)));
      return Json::array(std::move(a));
    }
    case Kind::Map: {
      Json::Object o;
      struct Ctx { Json::Object* o; const TypeDesc* t; } c{&o, t.inner[0]};
      t.map->each(v, &c, [](void* cp, const std::string& k, const void* x) {
        auto& c = *static_cast<Ctx*>(cp);
        (*c.o)[k] = jconv(*c.t, x);
        return true;
      });
      return Json::object(std::move(o));
    }
    case Kind::Record: return json_of_record(*t.record, v);
    case Kind::Enum: {
      const EnumDesc& e = *t.enm;
      std::uint32_t i = e.index(v);
      const VariantDesc& vd = e.variants[i];
      const void* p = e.payload(v);
      Json content;
      if (vd.shape == Shape::Struct) content = json_of_record(*vd.payload->record, p);
      else if (vd.shape == Shape::Newtype) content = jconv(*vd.payload, p);
      Json::Object o;
      if (e.tagging == Tagging::Untagged) return content;
      if (e.tagging == Tagging::Adjacent) {
        o[std::string(e.tag_key)] = Json::string(std::string(vd.name));
        if (vd.shape != Shape::Unit) o[std::string(e.content_key)] = std::move(content);
        return Json::object(std::move(o));
      }
      if (vd.shape == Shape::Unit) return Json::string(std::string(vd.name));
      o[std::string(vd.name)] = std::move(content);
      return Json::object(std::move(o));
    }
  }
  return Json();
}

Json json_of_record(const RecordDesc& rd, const void* v) {
  Json::Object o;
  for (std::uint32_t i = 0; i < rd.nfields; ++i) {
    const FieldDesc& f = rd.fields[i];
    const void* fv = f.cget(v);
    if (f.presence == Presence::OptOmit && !f.type->opt->get(fv)) continue;
    o[std::string(f.key)] = jconv(*f.type, fv);
  }
  return Json::object(std::move(o));
}

// ------------------------------------------------------------ rendering

struct Out {
  std::string s;
  bool alt;
  int depth = 0;
  void nl() {
    s += '\n';
    s.append(std::size_t(depth) * 4, ' ');
  }
};

void rend(Out& o, const TypeDesc& t, const void* v);

void rend_json(Out& o, const Json& j);

// Opens a delimited group, writes items with f(i), closes it.
template <class F>
void group(Out& o, std::string_view open, std::string_view close, std::size_t n, F&& f,
           bool one_tuple_comma = false) {
  o.s += open;
  if (n == 0) { o.s += close; return; }
  if (o.alt) {
    ++o.depth;
    for (std::size_t i = 0; i < n; ++i) {
      o.nl();
      f(i);
      o.s += ',';
    }
    --o.depth;
    o.nl();
    o.s += close;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i) o.s += ", ";
    f(i);
  }
  if (one_tuple_comma && n == 1) o.s += ',';
  o.s += close;
}

void rend_fields(Out& o, std::string_view name, const RecordDesc& rd, const void* v) {
  o.s += name;
  if (rd.nfields == 0) return;
  if (o.alt) {
    o.s += " {";
    ++o.depth;
    for (std::uint32_t i = 0; i < rd.nfields; ++i) {
      const FieldDesc& f = rd.fields[i];
      o.nl();
      o.s += f.debug_name;
      o.s += ": ";
      rend(o, *f.type, f.cget(v));
      o.s += ',';
    }
    --o.depth;
    o.nl();
    o.s += '}';
    return;
  }
  o.s += " { ";
  for (std::uint32_t i = 0; i < rd.nfields; ++i) {
    const FieldDesc& f = rd.fields[i];
    if (i) o.s += ", ";
    o.s += f.debug_name;
    o.s += ": ";
    rend(o, *f.type, f.cget(v));
  }
  o.s += " }";
}

void rend_json(Out& o, const Json& j) {
  switch (j.type()) {
    case Json::Type::Null: o.s += "Null"; break;
    case Json::Type::Bool: o.s += j.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case Json::Type::UInt: o.s += "Number(" + std::to_string(j.as_uint()) + ")"; break;
    case Json::Type::Int: o.s += "Number(" + std::to_string(j.as_int()) + ")"; break;
    case Json::Type::Float: o.s += "Number(" + json_float_text(j.as_float(), false) + ")"; break;
    case Json::Type::String: o.s += "String(" + render_text(j.as_string()) + ")"; break;
    case Json::Type::Array: {
      o.s += "Array ";
      auto& a = j.as_array();
      group(o, "[", "]", a.size(), [&](std::size_t i) { rend_json(o, a[i]); });
      break;
    }
    case Json::Type::Object: {
      o.s += "Object ";
      auto& m = j.as_object();
      std::vector<const std::pair<const std::string, Json>*> es;
      for (auto& e : m) es.push_back(&e);
      group(o, "{", "}", es.size(), [&](std::size_t i) {
        o.s += render_text(es[i]->first);
        o.s += ": ";
        rend_json(o, es[i]->second);
      });
      break;
    }
  }
}

void rend(Out& o, const TypeDesc& t, const void* v) {
  switch (t.kind) {
    case Kind::Str: o.s += render_text(as<std::string>(v)); break;
    case Kind::Bytes: {
      auto& b = as<Bytes>(v);
      group(o, "[", "]", b.size(), [&](std::size_t i) { o.s += std::to_string(b[i]); });
      break;
    }
    case Kind::Bool: o.s += as<bool>(v) ? "true" : "false"; break;
    case Kind::U8: o.s += std::to_string(as<std::uint8_t>(v)); break;
    case Kind::U16: o.s += std::to_string(as<std::uint16_t>(v)); break;
    case Kind::U32: o.s += std::to_string(as<std::uint32_t>(v)); break;
    case Kind::U64: case Kind::Usize: o.s += std::to_string(as<std::uint64_t>(v)); break;
    case Kind::I32: o.s += std::to_string(as<std::int32_t>(v)); break;
    case Kind::I64: o.s += std::to_string(as<std::int64_t>(v)); break;
    case Kind::F32: o.s += render_float(as<float>(v)); break;
    case Kind::F64: o.s += render_float(as<double>(v)); break;
    case Kind::Json: rend_json(o, as<Json>(v)); break;
    case Kind::Bridged: rend_json(o, t.bridge->to_json(v)); break;
    case Kind::List: {
      std::size_t n = t.list->size(v);
      group(o, "[", "]", n, [&](std::size_t i) { rend(o, *t.inner[0], t.list->at(v, i)); });
      break;
    }
    case Kind::Opt: {
      const void* p = t.opt->get(v);
      if (!p) { o.s += "None"; break; }
      group(o, "Some(", ")", 1, [&](std::size_t) { rend(o, *t.inner[0], p); });
      break;
    }
    case Kind::Tuple:
      group(o, "(", ")", t.arity, [&](std::size_t i) { rend(o, *t.inner[i], t.tuple->at(v, int(i))); },
            true);
      break;
    case Kind::Array:
      group(o, "[", "]", t.length, [&](std::size_t i) { rend(o, *t.inner[0], t.array->at(v, i)); });
      break;
    case Kind::Map: {
      std::vector<std::pair<const std::string*, const void*>> es;
      using Entries = std::vector<std::pair<const std::string*, const void*>>;
      t.map->each(v, &es, [](void* cp, const std::string& k, const void* x) {
        static_cast<Entries*>(cp)->emplace_back(&k, x);
        return true;
      });
      group(o, "{", "}", es.size(), [&](std::size_t i) {
        o.s += render_text(*es[i].first);
        o.s += ": ";
        rend(o, *t.inner[0], es[i].second);
      });
      break;
    }
    case Kind::Record: rend_fields(o, t.record->name, *t.record, v); break;
    case Kind::Enum: {
      const EnumDesc& e = *t.enm;
      const VariantDesc& vd = e.variants[e.index(v)];
      const void* p = e.payload(v);
      if (vd.shape == Shape::Unit) o.s += vd.debug_name;
      else if (vd.shape == Shape::Struct) rend_fields(o, vd.debug_name, *vd.payload->record, p);
      else {
        o.s += vd.debug_name;
        group(o, "(", ")", 1, [&](std::size_t) { rend(o, *vd.payload, p); });
      }
      break;
    }
  }
}

// ------------------------------------------------------------ equality

bool eq(const TypeDesc& t, const void* a, const void* b);

bool eq_record(const RecordDesc& rd, const void* a, const void* b) {
  for (std::uint32_t i = 0; i < rd.nfields; ++i) {
    const FieldDesc& f = rd.fields[i];
    if (!eq(*f.type, f.cget(a), f.cget(b))) return false;
  }
  return true;
}

bool eq(const TypeDesc& t, const void* a, const void* b) {
  switch (t.kind) {
    case Kind::Str: return as<std::string>(a) == as<std::string>(b);
    case Kind::Bytes: return as<Bytes>(a) == as<Bytes>(b);
    case Kind::Bool: return as<bool>(a) == as<bool>(b);
    case Kind::U8: return as<std::uint8_t>(a) == as<std::uint8_t>(b);
    case Kind::U16: return as<std::uint16_t>(a) == as<std::uint16_t>(b);
    case Kind::U32: case Kind::I32: return as<std::uint32_t>(a) == as<std::uint32_t>(b);
    case Kind::U64: case Kind::Usize: case Kind::I64: return as<std::uint64_t>(a) == as<std::uint64_t>(b);
    case Kind::F32: return std::memcmp(a, b, 4) == 0;
    case Kind::F64: return std::memcmp(a, b, 8) == 0;
    case Kind::Json: return as<Json>(a) == as<Json>(b);
    case Kind::Bridged: return t.bridge->to_json(a) == t.bridge->to_json(b);
    case Kind::List: {
      std::size_t n = t.list->size(a);
      if (n != t.list->size(b)) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (!eq(*t.inner[0], t.list->at(a, i), t.list->at(b, i))) return false;
      return true;
    }
    case Kind::Opt: {
      const void* x = t.opt->get(a);
      const void* y = t.opt->get(b);
      if (!x || !y) return !x && !y;
      return eq(*t.inner[0], x, y);
    }
    case Kind::Tuple:
      for (int i = 0; i < t.arity; ++i)
        if (!eq(*t.inner[i], t.tuple->at(a, i), t.tuple->at(b, i))) return false;
      return true;
    case Kind::Array:
      for (std::uint32_t i = 0; i < t.length; ++i)
        if (!eq(*t.inner[0], t.array->at(a, i), t.array->at(b, i))) return false;
      return true;
    case Kind::Map: {
      if (t.map->size(a) != t.map->size(b)) return false;
      std::vector<std::pair<const std::string*, const void*>> ea, eb;
      auto collect = [](void* cp, const std::string& k, const void* x) {
        static_cast<decltype(ea)*>(cp)->emplace_back(&k, x);
        return true;
      };
      t.map->each(a, &ea, collect);
      t.map->each(b, &eb, collect);
      for (std::size_t i = 0; i < ea.size(); ++i)
        if (*ea[i].first != *eb[i].first || !eq(*t.inner[0], ea[i].second, eb[i].second)) return false;
      return true;
    }
    case Kind::Record: return eq_record(*t.record, a, b);
    case Kind::Enum: {
      const EnumDesc& e = *t.enm;
      std::uint32_t i = e.index(a);
      if (i != e.index(b)) return false;
      const VariantDesc& vd = e.variants[i];
      if (vd.shape == Shape::Unit) return true;
      if (vd.shape == Shape::Struct) return eq_record(*vd.payload->record, e.payload(a), e.payload(b));
      return eq(*vd.payload, e.payload(a), e.payload(b));
    }
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------ public API

void encode(Writer& w, const TypeDesc& t, const void* v, bool named) { enc(w, t, v, named); }

ov::Status decode(Reader& r, const TypeDesc& t, void* out) { return dec(r, t, out); }

ov::Status decode_buffered(Value&& v, const TypeDesc& t, void* out) {
  DecodeBudget budget(decode_budget_cap());
  return decode_buffered(v, t, out, budget);
}

ov::Status decode_buffered(Value& v, const TypeDesc& t, void* out, DecodeBudget& budget) {
  BCtx c{budget};
  return bdec(v, t, out, c);
}

ov::Result<std::uint32_t> decode_variant_tag_buffered(const Value& v, const EnumDesc& e) {
  return b_read_tag(v, e);
}

ov::Status decode_variant_content(Reader& r, const EnumDesc& e, std::uint32_t i, void* out) {
  return dec_content(r, e, i, out);
}

ov::Status decode_variant_content_buffered(Value& v, const EnumDesc& e, std::uint32_t i, void* out,
                                           DecodeBudget& budget) {
  BCtx c{budget};
  return dec_content_buffered(v, e, i, out, c);
}

Json to_json(const TypeDesc& t, const void* v) { return jconv(t, v); }

std::string render(const TypeDesc& t, const void* v, bool alternate) {
  Out o{{}, alternate};
  rend(o, t, v);
  return std::move(o.s);
}

bool equal(const TypeDesc& t, const void* a, const void* b) { return eq(t, a, b); }

namespace {
template <class F>
std::string render_float_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  auto d = ov::util::shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const std::string& D = d.digits;
  int n = int(D.size());
  int e = d.exponent - 1;  // exponent of the first digit
  if (e >= 16 || e < -4) {
    out += D[0];
    if (n > 1) { out += '.'; out += D.substr(1); }
    out += 'e';
    out += std::to_string(e);
    return out;
  }
  return ov::util::fixed_point_text(d);
}
}  // namespace

std::string render_float(double v) { return render_float_impl(v); }
std::string render_float(float v) { return render_float_impl(v); }

std::string render_text(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 scalar (texts are valid UTF-8).
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xf0) { cp = c & 0x07; len = 4; }
    else if (c >= 0xe0) { cp = c & 0x0f; len = 3; }
    else if (c >= 0xc0) { cp = c & 0x1f; len = 2; }
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: {
        // Control characters (C0, DEL, C1) and combining marks above U+02FF
        // are shown by code point.
        bool escape = cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x0300 && cp <= 0x036f) ||
                      cp == 0x200b || cp == 0xfeff || (cp >= 0x2028 && cp <= 0x2029) ||
                      (cp >= 0xfe00 && cp <= 0xfe0f);
        if (escape) {
          std::string h;
          std::uint32_t x = cp;
          do { h.insert(h.begin(), hex[x & 15]); x >>= 4; } while (x);
          out += "\\u{" + h + "}";
        } else {
          out.append(s.substr(i, len));
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace ov::codec
