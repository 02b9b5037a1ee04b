// Property buffers <-> JSON-like values. Decoding bounds nesting at 1024
// levels, turns a non-finite float into null and refuses raw-bytes and
// extension items; encoding writes map keys in ascending byte order.
#pragma once

#include <memory>
#include <optional>

#include "ov/codec/msgpack.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::core {

using Bytes = ov::codec::Bytes;
using ByteView = ov::codec::ByteView;
// Immutable, shared property bytes of one node or one parallel edge.
using PropBuf = std::shared_ptr<const Bytes>;

using ov::types::Value;
using ov::types::Object;
using ov::types::Array;

inline PropBuf make_buf(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }
inline ByteView view_of(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Reads one value at the reader's position. Errors use the reader's texts
// ("invalid type: byte array, expected any valid JSON value", ...).
ov::Result<Value> read_value(ov::codec::Reader& r);

// The whole buffer's first value; nullopt when it does not decode.
std::optional<Value> decode_value(ByteView bytes);
// The decoded map, or nullopt when it does not decode or is not a map.
std::optional<Object> decode_map(ByteView bytes);
inline std::optional<Object> decode_map(const Bytes& b) { return decode_map(view_of(b)); }

// MessagePack of a value, map keys in ascending byte order.
ov::Result<Bytes> encode_value(const Value& v);
void write_value(ov::codec::Writer& w, const Value& v);

}  // namespace ov::core
