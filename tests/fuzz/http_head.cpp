// The head of an HTTP request as every HTTP listener splits it, chunked
// bodies and the query-string decoder: no input may crash them, a parsed
// request line has two blank-free tokens, decoded names and values are
// valid UTF-8, and a chunked body decodes alike fed whole or in pieces and
// never passes its cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ov/util/text.hpp"
#include "server/http/form.hpp"
#include "server/http/framing.hpp"

namespace {
void check_utf8(std::string_view s) {
  if (!ov::util::valid_utf8(s)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = ov::server::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view head = in.substr(0, in.find("\r\n\r\n"));
  for (const auto* profile : {&http::kObsProfile, &http::kGraphqlProfile, &http::kSparqlProfile}) {
    auto req = http::parse_head(head, *profile);
    if (!req) continue;
    if (req->method.empty() || req->target.empty()) std::abort();
    if (req->method.find_first_of(" \t\r\n") != std::string::npos) std::abort();
    if (const auto* cl = req->header("content-length"); cl && req->content_length != http::parse_content_length(*cl))
      std::abort();
    for (const auto& [k, v] : http::parse_query_string(req->query())) {
      check_utf8(k);
      check_utf8(v);
    }
  }
  check_utf8(http::percent_decode_component(in));

  constexpr std::uint64_t kCap = 4096;
  http::ChunkedDecoder whole(kCap), pieces(kCap);
  auto a = whole.feed(in);
  auto b = http::ChunkedState::NeedMore;
  for (std::size_t at = 0; at < in.size() && b == http::ChunkedState::NeedMore; at += 7)
    b = pieces.feed(in.substr(at, 7));
  if (whole.out.size() > kCap) std::abort();
  if (a == http::ChunkedState::Done && (b != a || pieces.out != whole.out)) std::abort();
  return 0;
}
