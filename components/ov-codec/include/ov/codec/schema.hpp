// Record and enumeration descriptors that drive the generic codec engine.
//
// Every record and enumeration is declared once in a definitions file; the
// generator (gen/ovgen.py) turns it into C++ types plus the constant
// descriptors below. The engine (engine.hpp) then writes, reads, converts and
// renders any declared type by walking these descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ov::codec {

enum class Kind : std::uint8_t {
  Str,      // std::string
  Bytes,    // Bytes (bin on the wire)
  Bool,
  U8, U16, U32, U64, Usize,
  I32, I64,
  F32, F64,
  Json,     // Json
  Bridged,  // a JSON-like type of another library, converted through Json
  List,     // std::vector<T>
  Opt,      // std::optional<T>
  Tuple,    // std::pair / std::tuple of 2 or 3
  Array,    // std::array<T, N>: exactly N elements
  Map,      // std::map<std::string, T>
  Record,
  Enum,
};

struct TypeDesc;
struct RecordDesc;
struct EnumDesc;
class Json;

// Type-erased operations on the standard containers, instantiated per type.
struct ListOps {
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);
  void* (*push)(void*);
  void (*reserve)(void*, std::size_t);
  std::size_t (*capacity)(const void*);
};
struct OptOps {
  const void* (*get)(const void*);  // nullptr when absent
  void* (*emplace)(void*);
  void (*reset)(void*);
};
struct TupleOps {
  const void* (*at)(const void*, int);
  void* (*mut_at)(void*, int);
};
struct ArrayOps {
  const void* (*at)(const void*, std::size_t);
  void* (*mut_at)(void*, std::size_t);
};
struct MapOps {
  std::size_t (*size)(const void*);
  // Visits entries in ascending key order; stops when f returns false.
  bool (*each)(const void*, void* ctx, bool (*f)(void* ctx, const std::string&, const void*));
  void* (*slot)(void*, std::string key);  // inserts or replaces
};

// A JSON-like value type of another library (declared `extern` in a
// definitions file). Every form of it goes through Json: written, read,
// rendered and compared as the Json it converts to, so it follows the JSON
// rules of the engine without the engine knowing the type.
struct JsonBridge {
  Json (*to_json)(const void*);
  void (*from_json)(Json&&, void*);
};

struct TypeDesc {
  Kind kind;
  std::uint32_t size = 0;  // of the C++ value, for the decode budget
  const TypeDesc* inner[3] = {nullptr, nullptr, nullptr};  // List/Opt/Map/Array element; Tuple members
  std::uint8_t arity = 0;                                  // Tuple
  std::uint32_t length = 0;                                // Array
  const RecordDesc* record = nullptr;
  const EnumDesc* enm = nullptr;
  const ListOps* list = nullptr;
  const OptOps* opt = nullptr;
  const TupleOps* tuple = nullptr;
  const ArrayOps* array = nullptr;
  const MapOps* map = nullptr;
  const JsonBridge* bridge = nullptr;  // Bridged
  // Record and Enum: a new default value, and its release.
  void* (*create)() = nullptr;
  void (*destroy)(void*) = nullptr;
};

enum class Presence : std::uint8_t {
  Required,
  OptNil,    // optional, written as nil when absent
  OptArrayNil,  // as OptNil, but an array must hold it (nil for absent)
  OptOmit,   // optional, left out when absent
  Default,   // takes a default when absent on read
};

struct FieldDesc {
  std::string_view key;         // wire key and JSON member name
  std::string_view debug_name;  // name in the diagnostic rendering
  const TypeDesc* type;
  Presence presence;
  void* (*get)(void* record);
  void (*set_default)(void* field);  // Default presence only
  const void* cget(const void* r) const { return get(const_cast<void*>(r)); }
};

struct RecordDesc {
  std::string_view name;          // rendering name
  std::string_view expecting;     // "struct Name"
  std::string_view expecting_len; // "struct Name with N elements"
  const FieldDesc* fields;
  std::uint32_t nfields;
};

enum class Shape : std::uint8_t { Unit, Newtype, Struct };
// External: a unit variant as its name, others as {name: content}.
// Adjacent: {tag: name, content: content}. Untagged: the content alone; a
// reader tries the variants in declaration order on the buffered value.
enum class Tagging : std::uint8_t { External, Adjacent, Untagged };

struct VariantDesc {
  std::string_view name;        // wire name
  std::string_view debug_name;  // rendering name
  Shape shape;
  const TypeDesc* payload;      // Newtype: the held type; Struct: a Record type
  std::string_view expecting;      // "struct variant E::V"
  std::string_view expecting_len;  // "struct variant E::V with N elements"
  const std::string_view* aliases; // further accepted names
  std::uint32_t naliases;
};

// One accepted name of a variant (its wire name or a further one).
struct NameIndex {
  std::string_view name;
  std::uint32_t variant;
};

struct EnumDesc {
  std::string_view name;
  const VariantDesc* variants;
  std::uint32_t nvariants;
  Tagging tagging;
  std::string_view tag_key;      // Adjacent
  std::string_view content_key;  // Adjacent
  // Struct variants are accepted only as maps (the params of `Method`).
  bool struct_map_only;
  std::uint32_t (*index)(const void*);
  // Switches the value to variant i with a default payload; returns the
  // payload (nullptr for a unit variant).
  void* (*emplace)(void*, std::uint32_t);
  const void* (*payload)(const void*);
  // "`A` or `B`", "one of `A`, `B`, `C`": variant by variant, each
  // variant's names in byte order.
  std::string_view expected_list;
  // External tagging: a map of another size than one is refused naming the
  // expected count 1 instead of the count found.
  bool map_len_names_one = false;
  // Every accepted name, ordered by length, then bytes.
  const NameIndex* names = nullptr;
  std::uint32_t nnames = 0;
};

// Owning, copyable, type-erased holder of an enumeration's payload.
class Box {
 public:
  struct Vt {
    void (*destroy)(void*);
    void* (*clone)(const void*);
  };
  Box() = default;
  template <class T>
  static Box adopt(T* p) {
    static constexpr Vt vt{[](void* q) { delete static_cast<T*>(q); },
                           [](const void* q) -> void* { return new T(*static_cast<const T*>(q)); }};
    Box b;
    b.p_ = p;
    b.vt_ = &vt;
    return b;
  }
  Box(const Box& o) : p_(o.p_ ? o.vt_->clone(o.p_) : nullptr), vt_(o.vt_) {}
  Box(Box&& o) noexcept : p_(o.p_), vt_(o.vt_) { o.p_ = nullptr; }
  Box& operator=(const Box& o) {
    if (this != &o) { Box t(o); swap(t); }
    return *this;
  }
  Box& operator=(Box&& o) noexcept { Box t(std::move(o)); swap(t); return *this; }
  ~Box() { if (p_) vt_->destroy(p_); }
  void swap(Box& o) noexcept { std::swap(p_, o.p_); std::swap(vt_, o.vt_); }
  void* get() { return p_; }
  const void* get() const { return p_; }

 private:
  void* p_ = nullptr;
  const Vt* vt_ = nullptr;
};

// Base of generated enumerations whose variants carry data: the variant index
// and its payload behind one pointer, so a large enumeration costs neither a
// huge std::variant nor its compile time.
class BoxedEnum {
 public:
  std::uint32_t index() const { return index_; }
  void* payload() { return box_.get(); }
  const void* payload() const { return box_.get(); }
  void reset(std::uint32_t i, Box b) { index_ = i; box_ = std::move(b); }

 protected:
  std::uint32_t index_ = 0;
  Box box_;
};

// Container operations, one constant per instantiated type.
template <class T>
inline constexpr ListOps kListOps{
    [](const void* v) { return static_cast<const std::vector<T>*>(v)->size(); },
    [](const void* v, std::size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(v))[i]; },
    [](void* v) -> void* { return &static_cast<std::vector<T>*>(v)->emplace_back(); },
    [](void* v, std::size_t n) { static_cast<std::vector<T>*>(v)->reserve(n); },
    [](const void* v) { return static_cast<const std::vector<T>*>(v)->capacity(); },
};
template <class T>
inline constexpr OptOps kOptOps{
    [](const void* v) -> const void* {
      auto* o = static_cast<const std::optional<T>*>(v);
      return o->has_value() ? &**o : nullptr;
    },
    [](void* v) -> void* { return &static_cast<std::optional<T>*>(v)->emplace(); },
    [](void* v) { static_cast<std::optional<T>*>(v)->reset(); },
};
template <class Tup>
inline constexpr TupleOps kTupleOps{
    [](const void* v, int i) -> const void* {
      auto& t = *static_cast<const Tup*>(v);
      if constexpr (std::tuple_size_v<Tup> == 2) {
        return i == 0 ? static_cast<const void*>(&std::get<0>(t)) : &std::get<1>(t);
      } else {
        return i == 0 ? static_cast<const void*>(&std::get<0>(t))
               : i == 1 ? static_cast<const void*>(&std::get<1>(t)) : &std::get<2>(t);
      }
    },
    [](void* v, int i) -> void* {
      auto& t = *static_cast<Tup*>(v);
      if constexpr (std::tuple_size_v<Tup> == 2) {
        return i == 0 ? static_cast<void*>(&std::get<0>(t)) : &std::get<1>(t);
      } else {
        return i == 0 ? static_cast<void*>(&std::get<0>(t))
               : i == 1 ? static_cast<void*>(&std::get<1>(t)) : &std::get<2>(t);
      }
    },
};
template <class Arr>
inline constexpr ArrayOps kArrayOps{
    [](const void* v, std::size_t i) -> const void* { return &(*static_cast<const Arr*>(v))[i]; },
    [](void* v, std::size_t i) -> void* { return &(*static_cast<Arr*>(v))[i]; },
};
template <class T>
inline constexpr MapOps kMapOps{
    [](const void* v) { return static_cast<const std::map<std::string, T>*>(v)->size(); },
    [](const void* v, void* ctx, bool (*f)(void*, const std::string&, const void*)) {
      for (auto& [k, x] : *static_cast<const std::map<std::string, T>*>(v))
        if (!f(ctx, k, &x)) return false;
      return true;
    },
    [](void* v, std::string key) -> void* {
      auto& m = *static_cast<std::map<std::string, T>*>(v);
      auto& slot = m[std::move(key)];
      slot = T{};
      return &slot;
    },
};

// The descriptor of a generated record or enumeration type; specialised by
// the generated code.
template <class T>
const TypeDesc& type_of();

}  // namespace ov::codec
