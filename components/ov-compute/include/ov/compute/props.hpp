// Property blobs: MessagePack maps decoded into the JSON-like value model
// (null, booleans, integers, floats, UTF-8 texts, arrays, text-keyed maps)
// and encoded back with map keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ov/compute/graph_input.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

// Decodes one value. Binary and extension values, texts that are not
// UTF-8 and non-text map keys are outside the model and fail; so does
// nesting deeper than `max_depth` arrays and maps. A repeated map key keeps
// its last value. Bytes after the value are ignored.
ov::Result<ov::types::Value> decode_msgpack_value(std::span<const std::uint8_t> bytes,
                                                  int max_depth = 1024);
// Shortest integer and text forms, floats as 64-bit floats, map keys sorted.
ov::Result<Bytes> encode_msgpack_value(const ov::types::Value& v);

// The blob decoded as a map, or nothing (absent blob, bad bytes, not a map).
std::optional<ov::types::Value> decode_properties(const Bytes* blob);

// A number of any of the three kinds as f64.
std::optional<double> number_of(const ov::types::Value* v);

}  // namespace ov::compute
