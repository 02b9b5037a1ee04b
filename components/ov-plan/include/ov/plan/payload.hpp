// The untagged `result` of native-protocol replies.
#pragma once

#include <optional>
#include <string>

#include "ov/plan/plan.hpp"

namespace ov::plan {

Bytes encode_result_payload(const ResultPayload& p);
// Nothing for a nil; otherwise the first shape that accepts the value.
ov::Result<std::optional<ResultPayload>> decode_result_payload(ByteView bytes);
// "Count(3)"; an optional one as "None" or "Some(Count(3))".
std::string result_payload_text(const std::optional<ResultPayload>& p);
// What a federation client takes from a peer's reply: the blob of a
// PropertiesMsgpack or Raw result.
ov::Result<Bytes> federation_expect_bin(const std::optional<ResultPayload>& result,
                                        const std::optional<std::string>& error);

}  // namespace ov::plan
