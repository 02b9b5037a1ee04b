// The blob requests: chunked upload (begin, put, commit), chunked download
// (fetch begin, chunk get, fetch end), reference counting and garbage
// collection over the content-addressed blob store. Blobs name no graph:
// under row-level security the agent needs read access to the request's
// graph for downloads and write access for uploads and references, and
// garbage collection needs admin capability.
#pragma once

#include <optional>
#include <string>

#include "server/dispatch/graphs.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::blob {

bool is_blob_request(std::uint32_t method_index);

// None for any other method.
std::optional<transport::Response> handle_blob(const ov::method::Method& m, std::uint64_t id, const StateHandle& state,
                                               const std::string& graph, const std::optional<std::string>& agent);

}  // namespace ov::server::blob
