// The request head and chunked bodies as every HTTP listener reads them,
// apart from the socket work in framing.cpp: plain functions over bytes.
#include <string>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/util/text.hpp"
#include "server/http/form.hpp"
#include "server/http/framing.hpp"

namespace ov::server::http {
namespace {
std::string lossy(std::string_view bytes) { return ov::codec::lossy_text(ov::codec::as_bytes(bytes)); }

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = ov::util::decode_utf8(s, i, cp);
    if (len == 0) len = 1, cp = 0xFFFD;
    bool ws = ov::util::is_unicode_space(cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> head_lines(std::string_view head, bool lf_lines) {
  std::vector<std::string_view> lines;
  std::string_view sep = lf_lines ? "\n" : "\r\n";
  size_t start = 0;
  for (;;) {
    size_t end = head.find(sep, start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (lf_lines && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + sep.size();
  }
  return lines;
}
}  // namespace

Reply text_error_reply(std::string_view status, std::string_view message) {
  return Reply{std::string(status), "text/plain", std::string(message), {}};
}

Reply json_error_reply(std::string_view status, std::string_view message) {
  ov::codec::Json::Object o;
  o["error"] = ov::codec::Json::string(std::string(message));
  return Reply{std::string(status), "application/json", ov::codec::to_json_text(ov::codec::Json::object(std::move(o))),
               {}};
}

const ListenerProfile kFederationProfile{
    .name = "federated search", .read_size = 4096, .head_limit = 16u << 20, .text_body = true,
    .response = ResponseTemplate::CrossOrigin, .error_reply = json_error_reply};
const ListenerProfile kGraphqlProfile{
    .name = "GraphQL SSE", .read_size = 2048, .head_limit = 64u << 10, .lf_lines = true, .eof_completes_head = true,
    .reads_body = false, .response = ResponseTemplate::CrossOrigin, .error_reply = text_error_reply,
    .answers_malformed = false};
const ListenerProfile kSparqlProfile{
    .name = "SPARQL", .read_size = 4096, .head_limit = 16u << 20, .lower_content_type = true, .text_body = true,
    .response = ResponseTemplate::CrossOrigin, .error_reply = text_error_reply};
const ListenerProfile kDatasetProfile{
    .name = "dataset handle", .read_size = 8192, .head_limit = 16u << 20, .response = ResponseTemplate::Plain,
    .error_reply = text_error_reply};
const ListenerProfile kObsProfile{
    .name = "observability ingest", .read_size = 4096, .head_limit = 16u << 20, .lower_content_type = true,
    .text_body = true, .response = ResponseTemplate::Plain, .error_reply = text_error_reply};

std::string_view HttpRequest::path() const { return target_path(target); }
std::string_view HttpRequest::query() const { return target_query(target); }
const std::string* HttpRequest::header(std::string_view lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

std::uint64_t parse_content_length(std::string_view value) {
  return ov::util::parse_unsigned_decimal(ov::util::trim_unicode_ws(value)).value_or(0);
}

std::optional<HttpRequest> parse_head(std::string_view head_bytes, const ListenerProfile& profile) {
  const std::string head = lossy(head_bytes);
  auto lines = head_lines(head, profile.lf_lines);
  auto tokens = split_ws(lines.front());
  if (tokens.size() < 2) return std::nullopt;
  HttpRequest req;
  req.method = std::string(tokens[0]);
  req.target = std::string(tokens[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ov::util::ascii_lower(ov::util::trim_unicode_ws(lines[i].substr(0, colon)));
    std::string value(ov::util::trim_unicode_ws(lines[i].substr(colon + 1)));
    if (name == "content-type" && profile.lower_content_type) value = ov::util::ascii_lower(value);
    req.headers[std::move(name)] = std::move(value);
  }
  if (auto* cl = req.header("content-length")) req.content_length = parse_content_length(*cl);
  return req;
}

ChunkedState ChunkedDecoder::feed(std::string_view bytes) {
  constexpr std::size_t kLineLimit = 4096;  // a size line or one trailer line
  pending_.append(bytes);
  std::string_view raw = pending_;
  std::size_t at = 0;
  auto result = ChunkedState::NeedMore;
  for (;;) {
    auto eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) {
      if (raw.size() - at > kLineLimit) result = ChunkedState::Malformed;
      break;
    }
    if (trailers_) {
      // Trailer lines up to the empty one.
      if (eol == at) {
        result = ChunkedState::Done;
        break;
      }
      if (eol - at > kLineLimit) {
        result = ChunkedState::Malformed;
        break;
      }
      at = eol + 2;
      continue;
    }
    std::string_view line = raw.substr(at, eol - at);
    line = line.substr(0, line.find(';'));  // chunk extensions are ignored
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 16) {
      result = ChunkedState::Malformed;
      break;
    }
    std::uint64_t size = 0;
    bool bad = false;
    for (char c : line) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      bad |= d < 0;
      size = size * 16 + std::uint64_t(d < 0 ? 0 : d);
    }
    if (bad) {
      result = ChunkedState::Malformed;
      break;
    }
    if (size == 0) {
      trailers_ = true;
      at = eol + 2;
      continue;
    }
    if (size > max_body_ || out.size() + size > max_body_) {
      result = ChunkedState::TooLarge;
      break;
    }
    if (raw.size() - (eol + 2) < size + 2) break;  // the chunk is still coming
    if (raw.substr(eol + 2 + size, 2) != "\r\n") {
      result = ChunkedState::Malformed;
      break;
    }
    out.append(raw.substr(eol + 2, size));
    at = eol + 2 + size + 2;
  }
  pending_.erase(0, at);
  return result;
}

}  // namespace ov::server::http
