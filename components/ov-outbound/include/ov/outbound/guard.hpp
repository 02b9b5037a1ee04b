// The address guard of outbound HTTP calls (federation peers, SPARQL
// SERVICE endpoints, HTTP sources, model endpoints, key sets): the URL must
// be http or https with a host; the host is resolved once, and an address
// inside an internal range is refused unless an allow-list entry names the
// host. The client (client.hpp) then connects only to the checked
// addresses, so a second lookup cannot change the answer (DNS rebinding).
//
// All functions are pure except the resolving ones, which block on the
// system resolver: call them from a thread that may block.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::outbound {

// Peer base URLs from a comma-separated setting: pieces trimmed of Unicode
// white space, every trailing "/" removed, empty pieces skipped, exact
// duplicates dropped; order of first appearance.
std::vector<std::string> parse_peer_list(std::string_view setting);

// Allow-list entries from a comma-separated setting: pieces trimmed, empty
// ones skipped, ASCII letters lower-cased; duplicates kept.
std::vector<std::string> parse_allowlist(std::string_view setting);

struct HttpTarget {
  std::string scheme;      // "http" or "https"
  std::string host;        // as written, without the brackets of an IPv6 literal
  std::string host_lower;  // ASCII letters lower-cased; for allow-list matching
  std::uint16_t port = 0;  // explicit, else 80 or 443; an explicit port above 65535 gives 0
};
enum class TargetError { BadScheme, NoHost };

// Scheme "http://" or "https://" (lower case only); authority up to the
// first "/", "?" or "#"; user information up to the last "@" dropped; the
// port after the last ":" when it is all digits; brackets stripped.
std::variant<HttpTarget, TargetError> parse_http_target(std::string_view url);

// True when an entry equals one of: host, host:port, http://host,
// https://host, http://host:port, https://host:port (host lower-cased, an
// IPv6 host without brackets).
bool allowlist_matches(const HttpTarget& target, const std::vector<std::string>& allowlist);

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string text() const;              // dotted or compressed IPv6, no port
  bool operator==(const IpAddress&) const = default;
};
// An IPv4 or IPv6 literal (no brackets), or none.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Loopback, private, link-local, shared (100.64/10), benchmarking,
// protocol-assignment, multicast, reserved and unspecified ranges of both
// families; IPv6 forms that embed an IPv4 address (::/96, ::ffff:0:0/96,
// 64:ff9b::/96, 2002::/16) are judged by that address.
bool is_internal_address(const IpAddress& addr);

// Every address of (host, port), in the resolver's order (an IP literal
// resolves to itself); the resolver's error text on failure.
ov::Result<std::vector<IpAddress>> resolve_host(const std::string& host, std::uint16_t port);

// A target that passed a guard, with the addresses it may connect to.
struct CheckedTarget {
  std::string url;
  HttpTarget target;
  std::vector<IpAddress> addresses;
};

// The messages of one guard's failures; "{}" placeholders as noted.
struct GuardMessages {
  std::string bad_scheme;    // {} = the URL as given
  std::string no_host;       // {} = the URL as given
  std::string unresolvable;  // {} = host, {} = resolver error
  std::string internal;      // {} = host, {} = address
};
// The federation guard's texts.
const GuardMessages& peer_guard_messages();

// Splits and resolves the URL; refuses an internal address unless the
// allow-list names the target.
ov::Result<CheckedTarget> check_url(std::string_view url, const std::vector<std::string>& allowlist,
                                    const GuardMessages& messages);
// The federation guard: check_url with the peer texts ("SSRF guard: peer
// '{}' resolves to internal address {} and is not allowlisted", ...).
ov::Result<CheckedTarget> check_peer_url(std::string_view peer, const std::vector<std::string>& allowlist);

}  // namespace ov::outbound
