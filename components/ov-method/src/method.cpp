#include "ov/method/method.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ov::method {
namespace {

const ::ov::codec::EnumDesc& method_desc() { return *::ov::codec::type_of<Method>().enm; }

// Names in byte order with their indexes, built once from the variant table.
struct NameIndex {
  std::array<std::pair<std::string_view, std::uint32_t>, kMethodCount> sorted;
  NameIndex() {
    const auto& e = method_desc();
    for (std::uint32_t i = 0; i < kMethodCount; ++i) sorted[i] = {e.variants[i].name, i};
    std::sort(sorted.begin(), sorted.end());
  }
};

const NameIndex& name_index() {
  static const NameIndex idx;
  return idx;
}

ov::Error bad_index(std::uint64_t i) {
  return ov::Error("invalid value: integer `" + std::to_string(i) +
                   "`, expected variant index 0 <= i < " + std::to_string(kMethodCount));
}

}  // namespace

std::string_view method_name(std::uint32_t index) {
  if (index >= kMethodCount) return {};
  return method_desc().variants[index].name;
}

std::optional<std::uint32_t> method_index(std::string_view name) {
  const auto& s = name_index().sorted;
  auto it = std::lower_bound(s.begin(), s.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == s.end() || it->first != name) return std::nullopt;
  return it->second;
}

bool is_unit_method(std::uint32_t index) {
  return index < kMethodCount && method_desc().variants[index].shape == ::ov::codec::Shape::Unit;
}

Bytes method_msgpack_bytes(const Method& m) { return ::ov::codec::to_msgpack(m, true); }

Json method_to_json(const Method& m) { return ::ov::codec::json_of(m); }

std::string method_name(const Method& m) {
  Json j = method_to_json(m);
  if (j.type() != Json::Type::Object) return {};
  const auto& o = j.as_object();
  auto it = o.find("method");
  if (it == o.end() || it->second.type() != Json::Type::String) return {};
  return it->second.as_string();
}

ov::Result<Method> method_from_msgpack(ByteView bytes) {
  ::ov::codec::Reader r(bytes);
  Method m;
  OV_TRY(::ov::codec::decode(r, ::ov::codec::type_of<Method>(), &m));
  if (!r.at_end()) return ov::Error("trailing bytes after the request method");
  return m;
}

ov::Result<Method> method_from_params(std::uint32_t index, ByteView params) {
  if (index >= kMethodCount) return bad_index(index);
  Method m;
  if (params.empty()) {
    if (!is_unit_method(index))
      return ov::Error("missing field `params`");
    method_desc().emplace(&m, index);
    return m;
  }
  ::ov::codec::Reader r(params);
  OV_TRY(::ov::codec::decode_variant_content(r, method_desc(), index, &m));
  if (!r.at_end()) return ov::Error("trailing bytes after the params record");
  return m;
}

ov::Result<Method> method_from_params(std::string_view name, ByteView params) {
  auto i = method_index(name);
  if (!i) {
    return ov::Error("unknown variant `" + std::string(name) + "`, expected " +
                     std::string(method_desc().expected_list));
  }
  return method_from_params(*i, params);
}

namespace {
// The field of the params record by wire key, and its type.
std::pair<const void*, const ::ov::codec::TypeDesc*> param_field(const Method& m, std::string_view key) {
  const auto& v = method_desc().variants[m.index()];
  if (v.shape != ::ov::codec::Shape::Struct) return {nullptr, nullptr};
  const auto* rec = v.payload->record;
  const void* params = method_desc().payload(&m);
  for (std::uint32_t i = 0; i < rec->nfields; ++i)
    if (rec->fields[i].key == key) return {rec->fields[i].cget(params), rec->fields[i].type};
  return {nullptr, nullptr};
}
}  // namespace

std::optional<bool> param_flag(const Method& m, std::string_view key) {
  auto [p, t] = param_field(m, key);
  if (!p || t->kind != ::ov::codec::Kind::Bool) return std::nullopt;
  return *static_cast<const bool*>(p);
}

std::optional<std::string_view> param_name(const Method& m, std::string_view key) {
  auto [p, t] = param_field(m, key);
  if (!p) return std::nullopt;
  if (t->kind == ::ov::codec::Kind::Str) return std::string_view(*static_cast<const std::string*>(p));
  if (t->kind == ::ov::codec::Kind::Enum && t->enm->index(p) < t->enm->nvariants)
    return t->enm->variants[t->enm->index(p)].name;
  return std::nullopt;
}

}  // namespace ov::method
