// The outbound address guard: settings lists, the URL split, allow-list
// forms, the internal ranges and the peer guard's verdicts and texts.
#include <gtest/gtest.h>

#include "ov/outbound/guard.hpp"

namespace ov::outbound {
namespace {

using Strings = std::vector<std::string>;

TEST(PeerList, TrimsDropsSlashesAndDuplicates) {
  struct Case {
    const char* setting;
    Strings peers;
  } cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"http://a:1/, http://a:1 ,http://b//", {"http://a:1", "http://b"}},
      {"HTTP://Up:9/x/", {"HTTP://Up:9/x"}},
      {"http://b,http://a,http://b/", {"http://b", "http://a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(parse_peer_list(c.setting), c.peers);
  }
}

TEST(AllowList, LowerCasesAsciiAndKeepsDuplicates) {
  EXPECT_EQ(parse_allowlist(" Host.Example:80 ,, HOST.example:80,http://X/ "),
            (Strings{"host.example:80", "host.example:80", "http://x/"}));
  EXPECT_EQ(parse_allowlist(""), Strings{});
}

TEST(HttpTarget, SplitsSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"http://Peer.Example", "http", "Peer.Example", 80},
      {"https://peer.example/x?y#z", "https", "peer.example", 443},
      {"http://user:pw@peer:8080/p", "http", "peer", 8080},
      {"http://a@b@peer/p", "http", "peer", 80},
      {"http://[::1]:8080/", "http", "::1", 8080},
      {"http://[fe80::1]/", "http", "fe80::1", 80},
      {"http://peer:99999", "http", "peer", 0},
      {"http://peer:8x", "http", "peer:8x", 80},
      {"http://peer:", "http", "peer:", 80},
      {"http://peer#@127.0.0.1/", "http", "peer", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_http_target(c.url);
    ASSERT_TRUE(std::holds_alternative<HttpTarget>(t));
    const auto& h = std::get<HttpTarget>(t);
    EXPECT_EQ(h.scheme, c.scheme);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.port, c.port);
  }
  EXPECT_EQ(std::get<TargetError>(parse_http_target("HTTP://peer")), TargetError::BadScheme);
  EXPECT_EQ(std::get<TargetError>(parse_http_target("ftp://peer")), TargetError::BadScheme);
  EXPECT_EQ(std::get<TargetError>(parse_http_target("http://:80/")), TargetError::NoHost);
  EXPECT_EQ(std::get<TargetError>(parse_http_target("http://u@/x")), TargetError::NoHost);
}

TEST(AllowList, MatchesTheSixFormsOnly) {
  auto target = std::get<HttpTarget>(parse_http_target("https://Peer.Example:8443/x"));
  for (const char* entry : {"peer.example", "peer.example:8443", "http://peer.example", "https://peer.example",
                            "http://peer.example:8443", "https://peer.example:8443"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(allowlist_matches(target, {entry}));
  }
  for (const char* entry : {"Peer.Example", "peer.example:443", "example", ".peer.example", "https://peer.example/",
                            "peer.example:8443/"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(allowlist_matches(target, {entry}));
  }
  auto v6 = std::get<HttpTarget>(parse_http_target("http://[::1]:8080"));
  EXPECT_TRUE(allowlist_matches(v6, {"::1:8080"}));
}

TEST(InternalAddress, RangesOfBothFamiliesAndEmbeddedIpv4) {
  struct Case {
    const char* addr;
    bool internal;
  } cases[] = {
      {"127.0.0.1", true},        {"0.1.2.3", true},          {"10.9.8.7", true},        {"169.254.1.1", true},
      {"172.15.0.1", false},      {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},
      {"192.168.1.1", true},      {"100.64.0.1", true},       {"100.100.100.200", true}, {"100.128.0.1", false},
      {"192.0.0.9", true},        {"192.0.2.1", false},       {"198.18.0.1", true},      {"198.19.255.255", true},
      {"198.20.0.1", false},      {"224.0.0.1", true},        {"239.1.1.1", true},       {"255.255.255.255", true},
      {"8.8.8.8", false},         {"::", true},               {"::1", true},             {"fc00::1", true},
      {"fdff::1", true},          {"fe80::1", true},          {"febf::1", true},         {"fec0::1", true},
      {"ff02::1", true},          {"2001:db8::1", false},     {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},      {"64:ff9b::a00:1", true},   {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},    {"2002:808:808::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = parse_ip_literal(c.addr);
    ASSERT_TRUE(a);
    EXPECT_EQ(is_internal_address(*a), c.internal);
  }
}

TEST(PeerGuard, RefusesInternalAddressesUnlessAllowListed) {
  struct Case {
    const char* peer;
    Strings allow;
    const char* error;  // empty: passes
  } cases[] = {
      {"http://127.0.0.1:8080", {}, "SSRF guard: peer '127.0.0.1' resolves to internal address 127.0.0.1 and is not allowlisted"},
      {"http://[::ffff:127.0.0.1]", {}, "SSRF guard: peer '::ffff:127.0.0.1' resolves to internal address ::ffff:127.0.0.1 and is not allowlisted"},
      {"http://100.100.100.200/x", {}, "SSRF guard: peer '100.100.100.200' resolves to internal address 100.100.100.200 and is not allowlisted"},
      {"https://[fe80::1]:9/", {}, "SSRF guard: peer 'fe80::1' resolves to internal address fe80::1 and is not allowlisted"},
      {"http://172.32.0.1", {}, ""},
      {"http://[2001:db8::1]", {}, ""},
      {"http://127.0.0.1:8080", {"127.0.0.1:8080"}, ""},
      {"http://127.0.0.1:8081", {"127.0.0.1:8080"}, "SSRF guard: peer '127.0.0.1' resolves to internal address 127.0.0.1 and is not allowlisted"},
      {"HTTP://127.0.0.1", {}, "peer must be http(s): 'HTTP://127.0.0.1'"},
      {"http://:80/", {}, "peer has no host: 'http://:80/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto r = check_peer_url(c.peer, c.allow);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->addresses.size(), 1u);
    }
  }
}

TEST(PeerGuard, UnresolvableHostFailsEvenWhenAllowListed) {
  auto r = check_peer_url("http://nonexistent.invalid", {"nonexistent.invalid"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("SSRF guard: cannot resolve peer 'nonexistent.invalid': ")) << r.message();
}

}  // namespace
}  // namespace ov::outbound
