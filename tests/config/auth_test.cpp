// Request authentication: signed envelopes, legacy tokens and the nonce cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"
#include "server/config/auth.hpp"

using namespace ov::server;

namespace {
constexpr std::string_view kSecret = "s3cret";
const std::string kDigest = ov::util::digest_hex(ov::util::sha256("params"));

struct Fixture {
  uint64_t id = 42;
  std::string graph = "g";
  std::string method = "AddNode";
  std::optional<std::string> agent;
  std::string token;
  AuthSubject subject() const {
    AuthSubject s;
    s.id = id;
    s.graph = graph;
    s.auth_token = token;
    s.agent_id = &agent;
    s.method_name = method;
    s.params_digest_hex = [] { return kDigest; };
    return s;
  }
};

std::string sign(const Fixture& f, EnvelopeV1 e, bool array_form = false, bool upper = false) {
  std::string mac = ov::util::to_hex(hmac_sha256_raw(kSecret, envelope_mac_input(f.id, f.graph, f.method, kDigest, e)));
  if (upper)
    for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  nlohmann::json j;
  if (array_form) {
    j = nlohmann::json::array({e.audience, e.tenant, e.principal, e.timestamp, e.nonce, e.idempotency_key, mac});
  } else {
    j = {{"timestamp", e.timestamp}, {"nonce", e.nonce}, {"mac", mac}};
    if (!e.principal.empty()) j["principal"] = e.principal;
    if (!e.tenant.empty()) j["tenant"] = e.tenant;
  }
  return "ov1." + ov::util::to_hex(j.dump());
}

AuthPolicy policy_at(uint64_t now) {
  AuthPolicy p;
  p.now_secs = now;
  p.skew_secs = 300;
  return p;
}
}  // namespace

TEST(Auth, SignedEnvelopeAcceptanceAndReplay) {
  NonceCache nonces;
  Fixture f;
  EnvelopeV1 e;
  e.timestamp = 1000;
  e.nonce = "n1";
  f.token = sign(f, e);
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(1000), nonces).ok());
  auto again = verify_request_auth(kSecret, f.subject(), policy_at(1001), nonces);
  EXPECT_EQ(again.message(), kReplayRejected);

  // Array form with an upper-case MAC.
  e.nonce = "n2";
  f.token = sign(f, e, /*array_form=*/true, /*upper=*/true);
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(1000), nonces).ok());

  // Skew boundary: exactly the allowance passes, one more fails (nonce untouched).
  e.nonce = "n3";
  f.token = sign(f, e);
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(1301), nonces).message(), kSkewRejected);
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(1300), nonces).ok());
  e.nonce = "n4";
  f.token = sign(f, e);
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(700), nonces).ok());

  e.nonce = "";
  f.token = sign(f, e);
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(1000), nonces).message(), kReplayRejected);
}

TEST(Auth, MacBindsRequestAndPrincipal) {
  NonceCache nonces;
  Fixture f;
  EnvelopeV1 e;
  e.timestamp = 5000;
  e.nonce = "used";
  f.token = sign(f, e);
  ASSERT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(5000), nonces).ok());
  // A wrong MAC with a reused nonce reports the MAC, not the replay.
  Fixture g = f;
  g.graph = "other";
  EXPECT_EQ(verify_request_auth(kSecret, g.subject(), policy_at(5000), nonces).message(), kAuthFailed);
  g = f;
  g.id = 43;
  EXPECT_EQ(verify_request_auth(kSecret, g.subject(), policy_at(5000), nonces).message(), kAuthFailed);
  g = f;
  g.method = "RemoveNode";
  EXPECT_EQ(verify_request_auth(kSecret, g.subject(), policy_at(5000), nonces).message(), kAuthFailed);

  // The agent id is outside the MAC but must equal a non-empty principal.
  e.nonce = "p1";
  e.principal = "alice";
  f.token = sign(f, e);
  f.agent = "mallory";
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(5000), nonces).message(), kAuthFailed);
  f.agent = std::nullopt;
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(5000), nonces).message(), kAuthFailed);
  f.agent = "alice";
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(5000), nonces).ok());
}

TEST(Auth, MalformedEnvelopes) {
  NonceCache nonces;
  Fixture f;
  auto hex = [](std::string s) { return "ov1." + ov::util::to_hex(s); };
  const std::vector<std::string> tokens = {
      "ov1.", "ov1.abc", "ov1.zz", hex("not json"), hex("[\"a\",\"b\"]"),
      hex(R"({"timestamp":1,"nonce":"x"})"),                           // no mac
      hex(R"({"timestamp":-1,"nonce":"x","mac":"00"})"),               // negative time
      hex(R"({"timestamp":1.5,"nonce":"x","mac":"00"})"),
      hex(R"({"timestamp":1,"nonce":"x","nonce":"y","mac":"00"})"),    // duplicate key
      hex(R"({"timestamp":1,"nonce":"x","mac":"00"} x)"),              // trailing content
      hex(std::string(R"({"timestamp":1,"nonce":"x","mac":")") + std::string(62, 'a') + "\"}"),
  };
  for (const auto& t : tokens) {
    f.token = t;
    EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(1), nonces).message(), kAuthFailed) << t;
  }
  // Unknown keys are ignored and surrounding white space is allowed.
  EXPECT_TRUE(parse_envelope_json(" {\"x\":[1,{}],\"timestamp\":1,\"nonce\":\"a\",\"mac\":\"00\"}\n").has_value());
}

TEST(Auth, LegacyTokens) {
  NonceCache nonces;
  Fixture f;
  f.id = 7;
  f.token = ov::util::to_hex(hmac_sha256_raw(kSecret, "7"));
  EXPECT_EQ(hmac_sha256_hex(kSecret, 7), f.token);
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(1), nonces).ok());
  for (auto& c : f.token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_request_auth(kSecret, f.subject(), policy_at(1), nonces).ok());
  f.id = 8;
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(1), nonces).message(), kAuthFailed);
  f.token = "";
  EXPECT_EQ(verify_request_auth(kSecret, f.subject(), policy_at(1), nonces).message(), kAuthFailed);
  // Empty secret (insecure opt-out): any legacy token passes.
  EXPECT_TRUE(verify_request_auth("", f.subject(), policy_at(1), nonces).ok());
  AuthPolicy strict = policy_at(1);
  strict.require_signed = true;
  EXPECT_EQ(verify_request_auth("", f.subject(), strict, nonces).message(), kLegacyRejected);
  // Keys longer than a block are hashed first and still work.
  std::string long_key(100, 'k');
  EXPECT_EQ(hmac_sha256_hex(long_key, 1).size(), 64u);
}

TEST(Auth, NonceCacheExpiryAndHalving) {
  NonceCache c;
  EXPECT_TRUE(c.check_and_record("a", 100, 10));
  EXPECT_FALSE(c.check_and_record("a", 119, 10));
  EXPECT_TRUE(c.check_and_record("a", 121, 10));  // expired after 2 x skew
  NonceCache full;
  for (int i = 0; i < 200000; ++i) ASSERT_TRUE(full.check_and_record("n" + std::to_string(i), 1000 + i / 1000, 1000000));
  EXPECT_TRUE(full.check_and_record("fresh", 2000, 1000000));
  EXPECT_EQ(full.size(), 100001u);
  EXPECT_TRUE(full.check_and_record("n0", 2000, 1000000));      // the oldest half was dropped
  EXPECT_FALSE(full.check_and_record("n199999", 2000, 1000000));  // the newest half kept
}
