// The native request protocol's records: a frame is a 4-byte big-endian
// body length followed by one MessagePack value; a request body decodes to
// `Request`, a reply is a `Response` encoded as a map of "id", then
// "result" and/or "error" when present.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/method/method.hpp"
#include "ov/util/result.hpp"

namespace ov::server::transport {

using Bytes = std::vector<std::uint8_t>;
using Json = ov::codec::Json;

// Largest request body the transport accepts unless configured otherwise;
// a longer announced frame closes the connection before anything is allocated.
inline constexpr std::uint64_t kDefaultMaxFrameBytes = 64ull << 20;

struct Request {
  std::uint64_t id = 0;
  std::string graph;
  std::string auth_token;
  std::optional<std::string> agent_id;
  ov::method::Method method;
};

// The forms a result can take; each is written as the wire expects.
struct StringPairs {
  std::vector<std::pair<std::string, Json>> items;
};
struct ByteTriples {
  std::vector<std::tuple<std::string, std::string, Bytes>> items;
};
using ReplyValue = std::variant<Json, bool, std::uint64_t, double, std::string, std::vector<std::string>,
                                StringPairs, ByteTriples, Bytes, std::vector<Bytes>>;

struct Response {
  std::uint64_t id = 0;
  std::optional<ReplyValue> result;
  std::optional<std::string> error;

  static Response ok(std::uint64_t id, ReplyValue v) { return Response{id, std::move(v), std::nullopt}; }
  static Response fail(std::uint64_t id, std::string e) { return Response{id, std::nullopt, std::move(e)}; }
};

// Decodes one request body; the error text is what follows
// "Invalid request MsgPack: " in the reply.
ov::Result<Request> decode_request(ov::codec::ByteView body);

// A request body as a peer server (or a test) sends it: one map of "id",
// "graph", "auth_token" (also when empty), "agent_id" only when present,
// "method" and, for an operation with a params record, "params" in named
// form; 4 to 6 entries. Fails only when the output cannot be built.
ov::Result<Bytes> encode_request(const Request& r);

// The reply body alone; fails only when a value cannot be written.
ov::Result<Bytes> encode_response(const Response& r);

// One whole reply frame. Never fails: an unencodable reply becomes
// "internal: response serialization failed" with the same id.
Bytes encode_response_frame(Response r);

// Reads the big-endian body length of a frame header.
inline std::uint32_t frame_length(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// A request frame around a body (clients and tests).
Bytes make_frame(ov::codec::ByteView body);

}  // namespace ov::server::transport
