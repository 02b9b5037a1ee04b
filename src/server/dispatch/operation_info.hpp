// Small per-request facts the dispatchers share: the GetNodes size guard,
// the static operation info of a method, and pose decoding.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/pose.hpp"
#include "ov/method/method.hpp"

namespace ov::server::dispatch {

// The refusal of a GetNodes over the cap (0 = no cap); none when allowed.
std::optional<std::string> check_get_nodes_cap(std::uint64_t node_count, std::uint64_t cap);

// ORVANE_MAX_RESPONSE_NODES, read once (default 50000; 0 = no cap).
std::uint64_t max_response_nodes();

struct OperationInfo {
  std::string_view kind;  // the method's name for mutations, else "other"
  ov::method::OperationDescriptor descriptor;
};
OperationInfo method_operation_info(const ov::method::Method& m);

// The pose of `pose_msgpack` bytes; none when they do not decode to one.
std::optional<ov::core::Pose> pose_from_msgpack(ov::codec::ByteView bytes);

}  // namespace ov::server::dispatch
