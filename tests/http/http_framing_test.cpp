// The HTTP/1.1 framing of the HTTP listeners over a real loopback socket:
// how a request is split and read, its limits and time-outs, the response
// bytes, the bearer rule, and the form decoder.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <thread>

#include "server/http/form.hpp"
#include "server/http/framing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace ov::server::http {
namespace {

// One connection: the client side writes `pieces` (pausing between them so
// they arrive in separate reads), optionally closes its sending side, and
// collects everything the server writes back.
struct Exchange {
  std::vector<std::string> pieces;
  bool close_after = true;
};

template <class ServerFn>
std::string run_exchange(const Exchange& x, ServerFn server) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acc.local_endpoint().port();
  std::string received;
  std::thread client([&] {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    boost::system::error_code ec;
    for (size_t i = 0; i < x.pieces.size(); ++i) {
      if (i) std::this_thread::sleep_for(30ms);
      asio::write(s, asio::buffer(x.pieces[i]), ec);  // the server may have stopped reading
    }
    if (x.close_after) s.shutdown(tcp::socket::shutdown_send, ec);
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf, n);
    }
  });
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock = co_await acc.async_accept(asio::use_awaitable);
        co_await server(std::move(sock));
      },
      asio::use_future);
  io.run();
  client.join();
  done.get();
  return received;
}

ReadOutcome read_one(const Exchange& x, const ListenerProfile& profile = kObsProfile, HttpLimits limits = {}) {
  ReadOutcome out;
  run_exchange(x, [&](tcp::socket s) -> asio::awaitable<void> { out = co_await read_request(s, profile, limits); });
  return out;
}

TEST(HttpRead, ContentLengthRules) {
  struct Case {
    const char* header;
    std::uint64_t length;
  } cases[] = {
      {"content-length: +12", 12}, {"Content-Length: 12", 12}, {"CONTENT-LENGTH:12", 12},
      {"content-length: -1", 0},   {"content-length: 1.5", 0}, {"content-length: x", 0},
      {"content-length: +", 0},    {"content-length:", 0},     {"content-length: 1 2", 0},
      {"content-length: 99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_head(std::string("POST / HTTP/1.1\r\n") + c.header, kObsProfile)->content_length, c.length);
  }
  auto twice = parse_head("POST / HTTP/1.1\r\ncontent-length: 3\r\nContent-Length: 5", kObsProfile);
  EXPECT_EQ(twice->content_length, 5u);
}

TEST(HttpRead, RequestLineAndHeaderLines) {
  EXPECT_FALSE(parse_head("GET", kObsProfile));
  EXPECT_FALSE(parse_head("", kObsProfile));
  auto r = parse_head("get   /a?b=c \t anything else\r\nno colon here\r\nX-Name:value\r\n Spaced :  v w  \r\n"
                      "Content-Type: Application/JSON",
                      kObsProfile);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "get");
  EXPECT_EQ(r->target, "/a?b=c");
  EXPECT_EQ(r->path(), "/a");
  EXPECT_EQ(r->query(), "b=c");
  EXPECT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(*r->header("x-name"), "value");
  EXPECT_EQ(*r->header("spaced"), "v w");
  EXPECT_EQ(*r->header("content-type"), "application/json");
  // Listeners that keep the content type as sent.
  EXPECT_EQ(*parse_head("GET / x\r\nContent-Type: A/B", kDatasetProfile)->header("content-type"), "A/B");
}

TEST(HttpRead, BodyByDeclaredLength) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {"declared length read across reads", {"POST / HTTP/1.1\r\ncontent-length: +12\r\n\r\n", "0123456789ab"},
       "0123456789ab"},
      {"early end of stream serves what came", {"POST / x\r\ncontent-length: 10\r\n\r\nabcd"}, "abcd"},
      {"bytes past the length are cut", {"POST / x\r\ncontent-length: 3\r\n\r\nabcdef"}, "abc"},
      {"no length: the bytes that came with the head", {"POST / x\r\n\r\nxyz"}, "xyz"},
      {"a 100-continue request gets no interim answer", {"POST / x\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n", "ok"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_one({c.pieces});
    ASSERT_TRUE(r.request);
    EXPECT_EQ(r.request->body, c.body);
  }
}

TEST(HttpRead, ChunkedBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::string> body;  // none: refused
    ReadError error = ReadError::Malformed;
  } cases[] = {
      {"chunks across reads, an extension and a trailer",
       {"POST / x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhel", "lo\r\nA\r\n, world!!!\r\n0\r\nT: v\r\n\r\n"},
       "hello, world!!!"},
      {"transfer-encoding wins over content-length",
       {"POST / x\r\ncontent-length: 2\r\ntransfer-encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, "abc"},
      {"an empty body", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"}, ""},
      {"a size that is no hex number", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, std::nullopt},
      {"a chunk longer than its size", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}, std::nullopt},
      {"the stream ends before the last chunk", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab"}, std::nullopt},
      {"chunks past the body cap", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\n9\r\n012345678\r\n9\r\n"}, std::nullopt,
       ReadError::BodyTooLarge},
      {"a huge declared chunk", {"POST / x\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffff\r\n"}, std::nullopt,
       ReadError::BodyTooLarge},
  };
  HttpLimits limits;
  limits.max_body = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_one({c.pieces}, kObsProfile, limits);
    if (c.body) {
      ASSERT_TRUE(r.request);
      EXPECT_EQ(r.request->body, *c.body);
      EXPECT_EQ(r.request->body_text, *c.body);
    } else {
      EXPECT_FALSE(r.request);
      EXPECT_EQ(r.error, c.error);
    }
  }
  // Fed byte by byte the decoder gives the same body.
  ChunkedDecoder d(1 << 20);
  std::string raw = "3\r\nabc\r\n1;e\r\nd\r\n0\r\nX: 1\r\n\r\n";
  ChunkedState st = ChunkedState::NeedMore;
  for (char ch : raw) {
    ASSERT_EQ(st, ChunkedState::NeedMore);
    st = d.feed(std::string_view(&ch, 1));
  }
  EXPECT_EQ(st, ChunkedState::Done);
  EXPECT_EQ(d.out, "abcd");
}

TEST(HttpRead, TextListenersReplaceInvalidUtf8) {
  auto r = read_one({{"POST / x\r\ncontent-length: 4\r\n\r\na\xff\xfe" "b"}});
  ASSERT_TRUE(r.request);
  EXPECT_EQ(r.request->body, "a\xff\xfe" "b");
  EXPECT_EQ(r.request->body_text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  auto bytes = read_one({{"POST / x\r\ncontent-length: 2\r\n\r\n\xff\xfe"}}, kDatasetProfile);
  EXPECT_EQ(bytes.request->body_text, "");
}

TEST(HttpRead, HeadLimitCountsEveryBufferedByte) {
  ListenerProfile small = kObsProfile;
  small.read_size = 24;  // reads end at 24, 48, 72
  small.head_limit = 64;
  auto head_of = [](size_t total) {
    std::string h = "GET / x\r\na: ";
    h += std::string(total - h.size() - 4, 'v');
    return h + "\r\n\r\n";
  };
  EXPECT_TRUE(read_one({{head_of(64)}}, small).request);
  EXPECT_FALSE(read_one({{head_of(65)}}, small).request);
  // The blank line inside the chunk that crosses the limit is still refused.
  EXPECT_FALSE(read_one({{head_of(60) + "abcdefghijkl"}}, small).request);
}

TEST(HttpRead, EndOfStreamAndSilence) {
  EXPECT_FALSE(read_one({{"GET / HTTP/1.1\r\n"}}).request);
  EXPECT_FALSE(read_one({{}}).request);
  // The GraphQL listener serves a request line that ends with the stream.
  auto g = read_one({{"GET /graphql/subscribe?q=1 HTTP/1.1\nHost: x\n"}}, kGraphqlProfile);
  ASSERT_TRUE(g.request);
  EXPECT_EQ(g.request->path(), "/graphql/subscribe");
  EXPECT_FALSE(read_one({{}}, kGraphqlProfile).request);

  HttpLimits quick;
  quick.head_timeout = 100ms;
  quick.body_read_timeout = 100ms;
  EXPECT_FALSE(read_one({{"GET / HTTP/1.1\r\n"}, false}, kObsProfile, quick).request);
  auto stalled = read_one({{"POST / x\r\ncontent-length: 10\r\n\r\nab"}, false}, kObsProfile, quick);
  EXPECT_FALSE(stalled.request);
  EXPECT_EQ(stalled.error, ReadError::Malformed);
}

TEST(HttpRead, DeclaredBodyAboveTheCapIsRefusedBeforeReading) {
  HttpLimits capped;
  capped.max_body = 10;
  auto r = read_one({{"POST / x\r\ncontent-length: 11\r\n\r\n"}, false}, kObsProfile, capped);
  EXPECT_FALSE(r.request);
  EXPECT_EQ(r.error, ReadError::BodyTooLarge);
  EXPECT_TRUE(read_one({{"POST / x\r\ncontent-length: 10\r\n\r\n0123456789"}}, kObsProfile, capped).request);
}

TEST(HttpWrite, TemplatesAreExact) {
  Reply r{"200 OK", "text/plain", "h\xC3\xA9", {}};
  EXPECT_EQ(render_head(ResponseTemplate::Plain, r),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(render_head(ResponseTemplate::CrossOrigin, r),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 3\r\naccess-control-allow-origin: *\r\n"
            "access-control-allow-headers: content-type, accept\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(render_head(ResponseTemplate::Plain, unauthorized_reply(kObsProfile)),
            "HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain\r\ncontent-length: 31\r\nconnection: close\r\n"
            "www-authenticate: Bearer\r\n\r\n");
  EXPECT_EQ(kFederationProfile.error_reply("400 Bad Request", kMalformed).body, "{\"error\":\"malformed HTTP request\"}");
}

std::string serve(const Exchange& x, HttpService svc) {
  auto shared = std::make_shared<const HttpService>(std::move(svc));
  return run_exchange(x, [shared](tcp::socket s) { return serve_http_connection(std::move(s), shared); });
}

HttpService echo_service() {
  HttpService svc;
  svc.handle = [](HttpRequest req) -> asio::awaitable<Reply> {
    co_return Reply{"200 OK", "text/plain", req.method + " " + req.target + " " + req.body_text, {}};
  };
  return svc;
}

TEST(HttpService, AnswersMalformedAndOversizedInTheListenersShape) {
  EXPECT_EQ(serve({{"GET\r\n\r\n"}}, echo_service()),
            "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\ncontent-length: 22\r\nconnection: close\r\n\r\n"
            "malformed HTTP request");
  HttpService capped = echo_service();
  capped.limits.max_body = 4;
  std::string r = serve({{"POST / x\r\ncontent-length: 5\r\n\r\n", "12345"}}, capped);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << r;
  EXPECT_TRUE(r.ends_with("request body exceeds 4 bytes")) << r;
  HttpService fed = echo_service();
  fed.profile = &kFederationProfile;
  EXPECT_TRUE(serve({{"x\r\n\r\n"}}, fed).ends_with("\r\n\r\n{\"error\":\"malformed HTTP request\"}"));
  HttpService gql = echo_service();
  gql.profile = &kGraphqlProfile;
  EXPECT_EQ(serve({{""}}, gql), "");
}

TEST(HttpService, BearerRule) {
  HttpService svc = echo_service();
  svc.bearer_token = "t0k";
  svc.open_route = [](const HttpRequest& r) { return r.method == "OPTIONS" || r.path() == "/healthz"; };
  struct Case {
    const char* request;
    bool admitted;
  } cases[] = {
      {"POST /x HTTP/1.1\r\ncontent-length: 2\r\n\r\nhi", false},
      {"POST /x HTTP/1.1\r\nauthorization: Bearer t0k\r\ncontent-length: 2\r\n\r\nhi", true},
      {"POST /x HTTP/1.1\r\nAuthorization: bearer  t0k\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nauthorization: Bearer t0K\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nauthorization: Basic t0k\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nauthorization: Bearer\r\n\r\n", false},
      {"OPTIONS /x HTTP/1.1\r\n\r\n", true},
      {"GET /healthz?x=1 HTTP/1.1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string r = serve({{c.request}}, svc);
    if (c.admitted) {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    } else {
      EXPECT_EQ(r, "HTTP/1.1 401 Unauthorized\r\ncontent-type: text/plain\r\ncontent-length: 31\r\n"
                   "connection: close\r\nwww-authenticate: Bearer\r\n\r\nmissing or invalid bearer token");
    }
  }
}

TEST(FormDecoding, ComponentsAndPairs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Bb+c", "a+b c"}, {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, {"%zz", "%zz"},
      {"%4", "%4"},         {"50%", "50%"},         {"%2b%2B", "++"},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode_component(c.in), c.out);
  }
  auto m = parse_query_string("a=1&&b&a=2&c=x%3Dy=z");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m["b"], "");
  EXPECT_EQ(m["c"], "x=y=z");
  auto pairs = parse_query_pairs("q=up&q=down");
  ASSERT_TRUE(query_param(pairs, "q"));
  EXPECT_EQ(*query_param(pairs, "q"), "up");
  EXPECT_EQ(query_param(pairs, "Q"), nullptr);
}

TEST(FormDecoding, RawQueryValue) {
  struct Case {
    const char* query;
    std::optional<std::string> stream;
  } cases[] = {
      {"stream=a&stream=b", "a"}, {"stream=&stream=web", "web"}, {"stream=a%20b", "a%20b"},
      {"stream&x=1", std::nullopt}, {"", std::nullopt},           {"streams=x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(raw_query_value(c.query, "stream"), c.stream);
  }
}

}  // namespace
}  // namespace ov::server::http
