// The request method vocabulary: `Method` (351 operations in a fixed order,
// 33 without params, 318 carrying a `<Name>Params` record), name/index
// lookups, its named MessagePack form, its JSON form and its descriptor.
//
// Working with a Method (all types are generated into ov::method from
// defs/*.ovdef by the record codec engine):
//   Method m = Method::make_HasNode(HasNodeParams{.node_id = "x1"});
//   Method p = Method::make_Ping();
//   switch (m.index()) { case Method::kHasNode: ...; }
//   if (const HasNodeParams* hp = m.if_HasNode()) use(hp->node_id);
//   method_name(m.index()) == "HasNode"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/codec/engine.hpp"
#include "ov/method/descriptor.hpp"
#include "ov/method/records.hpp"
#include "ov/util/result.hpp"

namespace ov::method {

using Bytes = ::ov::codec::Bytes;
using ByteView = ::ov::codec::ByteView;
using Json = ::ov::codec::Json;

// ---- catalogue (one name table serves every lookup)
// The variant name of an index; empty for an index of 351 or more.
std::string_view method_name(std::uint32_t index);
// The index of an exact, case-sensitive name.
std::optional<std::uint32_t> method_index(std::string_view name);
// True for the 33 methods that carry no params record.
bool is_unit_method(std::uint32_t index);

// ---- forms
// The named form {"method": name, "params": record} (unit methods: the
// "method" entry alone), byte for byte as request MACs digest it. Empty only
// when the output cannot be built.
Bytes method_msgpack_bytes(const Method& m);
// {"method": name, "params": {...}}; byte fields become arrays of integers.
Json method_to_json(const Method& m);
// The operation name as read back from the JSON form.
std::string method_name(const Method& m);

// ---- decoding
// A whole named form; the method may be given by name or by index.
ov::Result<Method> method_from_msgpack(ByteView bytes);
// The params value alone for a known method (by name or index); a unit
// method accepts nil or no params bytes at all.
ov::Result<Method> method_from_params(std::string_view name, ByteView params);
ov::Result<Method> method_from_params(std::uint32_t index, ByteView params);

// ---- params by key, without a conversion
// A flag of the method's params record; nullopt when it has no bool field of that key.
std::optional<bool> param_flag(const Method& m, std::string_view key);
// The wire name of an enumerated (or the text of a string) params field;
// nullopt when there is no such field.
std::optional<std::string_view> param_name(const Method& m, std::string_view key);

inline OperationDescriptor operation_descriptor(const Method& m) {
  return operation_descriptor(m.index());
}

}  // namespace ov::method
