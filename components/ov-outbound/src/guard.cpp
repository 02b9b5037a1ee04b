#include "ov/outbound/guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>


#include "ov/util/text.hpp"

namespace ov::outbound {
namespace {

template <class Fn>
void for_each_comma_piece(std::string_view text, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    fn(ov::util::trim_unicode_ws(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

bool in_v4(const std::uint8_t* a, std::uint32_t net, int bits) {
  std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (v & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool internal_v4(const std::uint8_t* a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } kRanges[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},  {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},   {v4(224, 0, 0, 0), 3},
  };
  for (const auto& r : kRanges)
    if (in_v4(a, r.net, r.bits)) return true;
  return false;
}

bool prefix_is(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> prefix) {
  size_t i = 0;
  for (auto p : prefix)
    if (b[i++] != p) return false;
  return true;
}

std::string replace_braces(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> parse_peer_list(std::string_view setting) {
  std::vector<std::string> out;
  for_each_comma_piece(setting, [&](std::string_view piece) {
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (piece.empty()) return;
    for (const auto& p : out)
      if (p == piece) return;
    out.emplace_back(piece);
  });
  return out;
}

std::vector<std::string> parse_allowlist(std::string_view setting) {
  std::vector<std::string> out;
  for_each_comma_piece(setting, [&](std::string_view piece) {
    if (!piece.empty()) out.push_back(ov::util::ascii_lower(piece));
  });
  return out;
}

std::variant<HttpTarget, TargetError> parse_http_target(std::string_view url) {
  HttpTarget t;
  std::string_view rest;
  if (url.starts_with("https://")) {
    t.scheme = "https";
    t.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    t.scheme = "http";
    t.port = 80;
    rest = url.substr(7);
  } else {
    return TargetError::BadScheme;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      host = authority.substr(0, colon);
      std::uint64_t port = 0;
      for (char c : digits) {
        port = port * 10 + std::uint64_t(c - '0');
        if (port > 65535) break;
      }
      t.port = port > 65535 ? 0 : std::uint16_t(port);
    }
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return TargetError::NoHost;
  t.host = std::string(host);
  t.host_lower = ov::util::ascii_lower(host);
  return t;
}

bool allowlist_matches(const HttpTarget& t, const std::vector<std::string>& allowlist) {
  const std::string port = std::to_string(t.port);
  const std::string forms[] = {t.host_lower,
                               t.host_lower + ":" + port,
                               "http://" + t.host_lower,
                               "https://" + t.host_lower,
                               "http://" + t.host_lower + ":" + port,
                               "https://" + t.host_lower + ":" + port};
  for (const auto& entry : allowlist)
    for (const auto& f : forms)
      if (entry == f) return true;
  return false;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool is_internal_address(const IpAddress& addr) {
  const auto& b = addr.bytes;
  if (!addr.v6) return internal_v4(b.data());
  // Forms that carry an IPv4 address are judged by it: IPv4-compatible
  // (::/96, which also holds :: and ::1), IPv4-mapped, NAT64 and 6to4.
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return internal_v4(&b[12]);
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return internal_v4(&b[12]);
  if (prefix_is(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return internal_v4(&b[12]);
  if (prefix_is(b, {0x20, 0x02})) return internal_v4(&b[2]);
  if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;    // fec0::/10 site-local
  if (b[0] == 0xff) return true;                             // ff00::/8 multicast
  return false;
}

ov::Result<std::vector<IpAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return ov::Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

const GuardMessages& peer_guard_messages() {
  static const GuardMessages m{"peer must be http(s): '{}'", "peer has no host: '{}'",
                               "SSRF guard: cannot resolve peer '{}': {}",
                               "SSRF guard: peer '{}' resolves to internal address {} and is not allowlisted"};
  return m;
}

ov::Result<CheckedTarget> check_url(std::string_view url, const std::vector<std::string>& allowlist,
                                    const GuardMessages& messages) {
  auto split = parse_http_target(url);
  if (auto* err = std::get_if<TargetError>(&split))
    return ov::Error(replace_braces(*err == TargetError::BadScheme ? messages.bad_scheme : messages.no_host, {url}));
  CheckedTarget out{std::string(url), std::get<HttpTarget>(std::move(split)), {}};
  const bool allowed = allowlist_matches(out.target, allowlist);
  auto addrs = resolve_host(out.target.host, out.target.port);
  if (!addrs.ok()) return ov::Error(replace_braces(messages.unresolvable, {out.target.host, addrs.message()}));
  for (const auto& a : addrs.value())
    if (!allowed && is_internal_address(a))
      return ov::Error(replace_braces(messages.internal, {out.target.host, a.text()}));
  out.addresses = std::move(addrs).value();
  return out;
}

ov::Result<CheckedTarget> check_peer_url(std::string_view peer, const std::vector<std::string>& allowlist) {
  return check_url(peer, allowlist, peer_guard_messages());
}

}  // namespace ov::outbound
