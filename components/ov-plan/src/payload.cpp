#include "ov/plan/payload.hpp"

#include "ov/codec/value.hpp"

namespace ov::plan {

Bytes encode_result_payload(const ResultPayload& p) { return ov::codec::to_msgpack(p); }

ov::Result<std::optional<ResultPayload>> decode_result_payload(ByteView bytes) {
  ov::codec::Reader r(bytes);
  OV_ASSIGN_OR_RETURN(ov::codec::Value v, ov::codec::buffer_msgpack_value(r));
  if (v.type == ov::codec::Value::Type::Unit) return std::optional<ResultPayload>{};
  OV_ASSIGN_OR_RETURN(ResultPayload p, ov::codec::from_buffered<ResultPayload>(std::move(v)));
  return std::optional<ResultPayload>(std::move(p));
}

std::string result_payload_text(const std::optional<ResultPayload>& p) {
  if (!p) return "None";
  return "Some(" + ov::codec::debug_text(*p) + ")";
}

ov::Result<Bytes> federation_expect_bin(const std::optional<ResultPayload>& result,
                                        const std::optional<std::string>& error) {
  if (error) return ov::Error("federation: remote error: " + *error);
  if (result) {
    if (auto* b = result->if_PropertiesMsgpack()) return *b;
    if (auto* b = result->if_Raw()) return *b;
  }
  return ov::Error("federation: expected a msgpack-bin result, got " + result_payload_text(result));
}


}  // namespace ov::plan
