#include "ov/outbound/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "ov/util/text.hpp"

namespace ov::outbound {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const CheckedTarget* target = nullptr;
  std::uint64_t max_body = 0;
  OutboundResponse response;
  bool too_large = false;
  std::optional<std::string> refused;  // an address curl tried that the guard did not check
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->response.body.size() + len > x->max_body) {
    x->too_large = true;
    return 0;  // ends the transfer
  }
  x->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A status line starts the headers of a new answer (after a 1xx).
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    x->response.headers.emplace_back(ov::util::ascii_lower(ov::util::trim_ascii_ws(line.substr(0, colon))),
                                     std::string(ov::util::trim_ascii_ws(line.substr(colon + 1))));
  return line.size();
}

// The last line of defence against a differing lookup: the address curl is
// about to connect to must be one the guard checked.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* sa) {
  auto* x = static_cast<Exchange*>(user);
  IpAddress a;
  if (sa->family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(&sa->addr)->sin_addr, 4);
  } else if (sa->family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&sa->addr)->sin6_addr, 16);
  } else {
    x->refused = "an address of another family";
    return CURL_SOCKET_BAD;
  }
  bool checked = false;
  for (const auto& c : x->target->addresses) checked = checked || c == a;
  if (!checked) {
    x->refused = a.text();
    return CURL_SOCKET_BAD;
  }
  return socket(sa->family, sa->socktype, sa->protocol);
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's own reading of the URL must name the host and port the guard
// checked; a parser that disagrees would otherwise lead it elsewhere.
ov::Result<std::unique_ptr<CURLU, CurlFree>> parse_same_url(const CheckedTarget& t) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  if (!u) return ov::Error("outbound " + t.url + ": out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, t.url.c_str(), 0) != CURLUE_OK)
    return ov::Error("outbound " + t.url + ": malformed URL");
  char* host = nullptr;
  char* port = nullptr;
  bool same = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (same) {
    std::string_view h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    same = ov::util::ascii_lower(h) == t.target.host_lower && std::string_view(port) == std::to_string(t.target.port);
  }
  curl_free(host);
  curl_free(port);
  if (!same) return ov::Error("outbound " + t.url + ": the URL names another host than the one checked");
  return u;
}
}  // namespace

const std::string* OutboundResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

ov::Result<OutboundResponse> send(const CheckedTarget& target, const OutboundRequest& request,
                                  const OutboundLimits& limits) {
  global_init();
  auto url = parse_same_url(target);
  if (!url.ok()) return url.error();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return ov::Error("outbound " + target.url + ": cannot create a transfer");
  CURL* c = h.get();
  Exchange x;
  x.target = &target;
  x.max_body = limits.max_response_bytes;

  // Pin the host to the checked addresses (an IP literal is not looked up).
  std::unique_ptr<curl_slist, CurlFree> resolve;
  if (!parse_ip_literal(target.target.host) && !target.addresses.empty()) {
    std::string entry = target.target.host + ":" + std::to_string(target.target.port) + ":";
    for (size_t i = 0; i < target.addresses.size(); ++i) {
      const auto& a = target.addresses[i];
      entry += (i ? "," : "") + (a.v6 ? "[" + a.text() + "]" : a.text());
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  }
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& [k, v] : request.headers) headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  // No "Expect: 100-continue" round trip before a body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_CURLU, url.value().get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.max_response_bytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, limits.tls_insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, limits.tls_insecure ? 0L : 2L);
  if (limits.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (x.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return ov::Error("response body exceeds " + std::to_string(limits.max_response_bytes) + " bytes");
  if (x.refused)
    return ov::Error("connection to " + *x.refused + " refused: not an address the guard checked");
  if (rc != CURLE_OK) return ov::Error("outbound " + target.url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.response.status);
  return std::move(x.response);
}

}  // namespace ov::outbound
