// The generic codec engine: one interpreter per operation (write, direct
// read, buffered read, JSON, rendering, equality) over the descriptors of
// schema.hpp. Typed wrappers at the bottom work for every generated type.
#pragma once

#include <string>

#include "ov/codec/json.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/codec/schema.hpp"
#include "ov/codec/value.hpp"

namespace ov::codec {

// ---- writing
// named: records as maps keyed by field names; otherwise arrays of values.
void encode(Writer& w, const TypeDesc& t, const void* v, bool named = true);

// ---- reading straight from MessagePack (log replay, nested byte fields).
// Struct variants of an enumeration marked map-only (the params of `Method`)
// accept only the map form. An adjacently tagged enumeration whose content
// comes before its tag has the content buffered first and read by the
// buffered rules.
ov::Status decode(Reader& r, const TypeDesc& t, void* out);

// ---- reading from a buffered value (request road). The tree is consumed:
// text and bytes move out of it. What the decode builds is charged to the
// budget (the one the tree was buffered under, so both count together);
// without one, a budget of the process cap.
ov::Status decode_buffered(Value&& v, const TypeDesc& t, void* out);
ov::Status decode_buffered(Value& v, const TypeDesc& t, void* out, DecodeBudget& budget);

// ---- JSON value form.
Json to_json(const TypeDesc& t, const void* v);

// ---- diagnostic rendering (compact one-line form, or the alternate
// multi-line form with four-space indentation).
std::string render(const TypeDesc& t, const void* v, bool alternate = false);
std::string render_float(double v);
std::string render_float(float v);
// Quoted text with the rendering's escapes.
std::string render_text(std::string_view s);

// ---- deep equality of two values of one type.
bool equal(const TypeDesc& t, const void* a, const void* b);

// ---- the params of one variant of a map-only enumeration (`Method`),
// read directly: the reader stands at the params value. Unit variants accept
// only nil. `out` is the enumeration value; it is switched to variant i.
ov::Status decode_variant_content(Reader& r, const EnumDesc& e, std::uint32_t i, void* out);
ov::Status decode_variant_content_buffered(Value& v, const EnumDesc& e, std::uint32_t i, void* out,
                                           DecodeBudget& budget);
// ---- a variant named without content, from a buffered value: a text, or a
// one-entry map whose key is a name, bytes or an index and whose value is
// nil or an empty map (the "method" of a request).
ov::Result<std::uint32_t> decode_variant_tag_buffered(const Value& v, const EnumDesc& e);

// ---- the descriptors of a list and of a map of any declared type, for a
// reply or a file that is such a container itself.
template <class T>
const TypeDesc& list_type_of() {
  static const TypeDesc d{.kind = Kind::List, .size = sizeof(std::vector<T>),
                          .inner = {&type_of<T>(), nullptr, nullptr}, .list = &kListOps<T>};
  return d;
}
template <class T>
const TypeDesc& map_type_of() {
  static const TypeDesc d{.kind = Kind::Map, .size = sizeof(std::map<std::string, T>),
                          .inner = {&type_of<T>(), nullptr, nullptr}, .map = &kMapOps<T>};
  return d;
}

// ---- typed wrappers
// Empty when the value cannot be written (a length of 2^32 or more, or out
// of memory); a written value is never empty.
template <class T>
Bytes to_msgpack(const T& v, bool named = true) {
  Writer w;
  encode(w, type_of<T>(), &v, named);
  if (!w.ok()) return {};
  return w.take();
}
template <class T>
ov::Result<T> from_msgpack(ByteView bytes, std::int16_t depth = kDefaultDepth) {
  Reader r(bytes, depth);
  T v{};
  if (auto s = decode(r, type_of<T>(), &v); !s) return s.error();
  return v;
}
template <class T>
ov::Result<T> from_buffered(Value&& val) {
  T v{};
  if (auto s = decode_buffered(std::move(val), type_of<T>(), &v); !s) return s.error();
  return v;
}
template <class T>
Json json_of(const T& v) { return to_json(type_of<T>(), &v); }
template <class T>
std::string debug_text(const T& v, bool alternate = false) {
  return render(type_of<T>(), &v, alternate);
}

}  // namespace ov::codec
