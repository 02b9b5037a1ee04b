// A request frame's body, as the transport decodes it before any
// authentication: whatever decodes must write back in the log's named form
// and read back through the log's direct road as the same operation.
#include <cstdint>
#include <cstdlib>

#include "ov/method/method.hpp"
#include "server/transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = ov::server::transport::decode_request(ov::codec::ByteView(data, size));
  if (!req) return 0;
  auto bytes = ov::method::method_msgpack_bytes(req->method);
  if (bytes.empty()) std::abort();
  auto back = ov::method::method_from_msgpack(bytes);
  if (!back || !(*back == req->method)) std::abort();
  return 0;
}
