// HTTP/1.1 framing shared by every HTTP listener of the server: one request
// per connection, its head read up to the first blank line under the
// listener's size limit and its body by "content-length" only (no chunked
// bodies, no interim answers); one response with lower-case header names
// and "connection: close", then a half-close. The listeners differ only in
// the parameters of their ListenerProfile.
//
// Bounds the bare framing lacks, from HttpLimits: the head must arrive
// within head_timeout and each body read within body_read_timeout (else the
// request reads as malformed); a declared length above max_body is refused
// before any body byte is read; a write that makes no progress for
// write_stall_timeout ends the connection.
//
// Threads: a connection's task owns its socket. read_* and write_* must run
// on one strand per connection (serve_http_connection arranges that), since
// a time-out cancels the socket operation it races.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov::server::http {

using tcp = boost::asio::ip::tcp;

struct HttpLimits {
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_read_timeout{30'000};
  std::chrono::milliseconds write_stall_timeout{30'000};
  std::uint64_t max_body = 64ull << 20;
};

// One answer: status line text ("200 OK"), content type, body bytes and
// extra header lines (each ending in CR LF; usually empty).
struct Reply {
  std::string status;
  std::string content_type;
  std::string body;
  std::string extra_headers;
};

// The header lines a listener's answers carry besides content type and
// length: the cross-origin pair (federation, GraphQL, SPARQL) or nothing.
enum class ResponseTemplate { CrossOrigin, Plain };

struct ListenerProfile {
  std::string_view name;          // the listener as log lines name it
  std::size_t read_size = 4096;   // bytes per socket read
  std::size_t head_limit = 16u << 20;  // bytes buffered before the blank line must have come
  bool lf_lines = false;          // head lines end at LF (one CR before it dropped); the
                                  // whole buffer counts as the head
  bool eof_completes_head = false;  // end of stream before the blank line: serve what came
  bool reads_body = true;
  bool lower_content_type = false;  // the content-type value is lower-cased
  bool text_body = false;           // body_text holds the body as UTF-8 (U+FFFD for invalid)
  ResponseTemplate response = ResponseTemplate::Plain;
  // The listener's error shape: an answer with this status and message.
  Reply (*error_reply)(std::string_view status, std::string_view message) = nullptr;
  bool answers_malformed = true;  // false: a malformed request gets no answer
};

// Error shapes: text/plain with the message, or {"error": message}.
Reply text_error_reply(std::string_view status, std::string_view message);
Reply json_error_reply(std::string_view status, std::string_view message);

// The listener table.
extern const ListenerProfile kFederationProfile;
extern const ListenerProfile kGraphqlProfile;
extern const ListenerProfile kSparqlProfile;
extern const ListenerProfile kDatasetProfile;
extern const ListenerProfile kObsProfile;

inline constexpr std::string_view kMalformed = "malformed HTTP request";

struct HttpRequest {
  std::string method;  // first token of the request line, as sent
  std::string target;  // second token, not decoded
  // Lower-cased header names; a later duplicate replaces an earlier one.
  std::map<std::string, std::string, std::less<>> headers;
  std::uint64_t content_length = 0;  // 0 when absent or unreadable
  std::string body;       // raw bytes
  std::string body_text;  // text listeners: the body as UTF-8 with replacements

  std::string_view path() const;   // target before the first "?"
  std::string_view query() const;  // after it, or empty
  const std::string* header(std::string_view lower_name) const;
};

// The head as one text (before the blank line), split into a request.
// None: fewer than two tokens on the request line.
std::optional<HttpRequest> parse_head(std::string_view head, const ListenerProfile& profile);
// An unsigned decimal with an optional "+"; anything else (also a lone
// sign, blanks inside, overflow) gives 0.
std::uint64_t parse_content_length(std::string_view value);

enum class ReadError { Malformed, BodyTooLarge };

struct HeadOutcome {
  std::optional<HttpRequest> request;  // body holds what came after the blank line
  ReadError error = ReadError::Malformed;
};
// Reads until the head is complete.
boost::asio::awaitable<HeadOutcome> read_head(tcp::socket& socket, const ListenerProfile& profile,
                                              const HttpLimits& limits);
// Reads the rest of the body by content_length (an early end of stream
// serves what came), or, under "transfer-encoding: chunked", chunk by chunk
// up to the last one (trailers skipped), and fills body_text. None on
// success; Malformed when a read failed or timed out or the chunking is
// broken; BodyTooLarge when the chunks pass max_body.
boost::asio::awaitable<std::optional<ReadError>> read_body(tcp::socket& socket, HttpRequest& req,
                                                           const ListenerProfile& profile, const HttpLimits& limits);
// A chunked request body, decoded as its bytes arrive: feed() takes what
// came since the last call and appends every complete chunk to `out`.
enum class ChunkedState { Done, NeedMore, Malformed, TooLarge };
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(std::uint64_t max_body) : max_body_(max_body) {}
  ChunkedState feed(std::string_view bytes);
  std::string out;

 private:
  std::uint64_t max_body_;
  std::string pending_;  // bytes not yet decoded
  bool trailers_ = false;
};
// Both, refusing a declared length above max_body before reading the body.
struct ReadOutcome {
  std::optional<HttpRequest> request;
  ReadError error = ReadError::Malformed;
};
boost::asio::awaitable<ReadOutcome> read_request(tcp::socket& socket, const ListenerProfile& profile,
                                                 const HttpLimits& limits);

// The response head of a reply under the template (body not included).
std::string render_head(ResponseTemplate t, const Reply& reply);
// Writes every byte; false on a failure or a stall past the limit.
boost::asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view head, std::string_view body,
                                       std::chrono::milliseconds stall_timeout);
// Writes the reply with the template, then half-closes; failures are swallowed.
boost::asio::awaitable<void> write_response(tcp::socket& socket, ResponseTemplate t, const Reply& reply,
                                            const HttpLimits& limits);

// "authorization: Bearer <token>" (scheme in any letter case), the token
// compared in constant time.
bool bearer_matches(const HttpRequest& req, std::string_view token);
inline constexpr std::string_view kBearerRefused = "missing or invalid bearer token";
// 401 in the listener's error shape, with "www-authenticate: Bearer".
Reply unauthorized_reply(const ListenerProfile& profile);
// 413 in the listener's error shape.
Reply body_too_large_reply(const ListenerProfile& profile, const HttpLimits& limits);

// One listener's service: its profile, the shared limits, the bearer token
// its requests must carry (none: open), the routes that stay open anyway,
// and the handler.
struct HttpService {
  const ListenerProfile* profile = &kObsProfile;
  HttpLimits limits;
  std::optional<std::string> bearer_token;
  std::function<bool(const HttpRequest&)> open_route;  // empty: none
  std::function<boost::asio::awaitable<Reply>(HttpRequest)> handle;
};

// Serves one accepted connection: read, check, handle, write, half-close.
// The credentials are checked on the head, before any body byte is read.
boost::asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const HttpService> service);

}  // namespace ov::server::http
