// Request authentication: the signed envelope (EnvelopeV1, "ov1." + hex of
// its JSON) and the legacy token (hex HMAC-SHA256 of the decimal request id).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ov/util/result.hpp"

namespace ov::server {

inline constexpr std::string_view kAuthFailed = "Authentication failed";
inline constexpr std::string_view kSkewRejected = "request timestamp is outside the allowed clock-skew window";
inline constexpr std::string_view kReplayRejected = "nonce already used (replay rejected)";
inline constexpr std::string_view kLegacyRejected =
    "legacy (v0) request rejected: this deployment requires the v1 signed envelope (ORVANE_REQUIRE_SIGNED=1)";

// The parts of a request that authentication reads. The params digest is
// computed on demand (only signed envelopes need it): SHA-256 hex of the
// named MessagePack form of {"method", "params"}.
struct AuthSubject {
  uint64_t id = 0;
  std::string_view graph;
  std::string_view auth_token;
  const std::optional<std::string>* agent_id = nullptr;
  std::string_view method_name;
  std::function<std::string()> params_digest_hex;
};

struct EnvelopeV1 {
  std::string audience;
  std::string tenant;
  std::string principal;
  uint64_t timestamp = 0;
  std::string nonce;
  std::string idempotency_key;
  std::string mac;  // hex
};

// Parses the JSON text of an envelope (object or 7-element array form).
std::optional<EnvelopeV1> parse_envelope_json(std::string_view json_text);

std::string envelope_mac_input(uint64_t id, std::string_view graph, std::string_view method_name,
                               std::string_view params_digest_hex, const EnvelopeV1& env);

// The legacy token of a request id: 64 lowercase hex characters.
std::string hmac_sha256_hex(std::string_view secret, uint64_t request_id);
// HMAC-SHA256 over arbitrary bytes (keys longer than 64 bytes hashed first).
std::string hmac_sha256_raw(std::string_view secret, std::string_view data);

struct AuthPolicy {
  bool require_signed = false;
  uint64_t skew_secs = 300;
  uint64_t now_secs = 0;
};
// The current policy from the environment and the server clock.
AuthPolicy current_auth_policy();

// The nonces of accepted signed envelopes, kept for twice the skew window
// so that a replay inside it is refused; each server state holds its own.
// Thread-safe.
class NonceCache {
 public:
  // True when the nonce is fresh (it is then recorded). Past 200,000
  // entries the older half is forgotten.
  bool check_and_record(const std::string& nonce, uint64_t now_secs, uint64_t skew_secs);
  size_t size() const;

 private:
  void recompute_oldest();
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> seen_;  // under mu_
  // Smallest recorded time: lets a check skip the expiry scan when nothing
  // can have expired, which keeps a full cache cheap.
  uint64_t oldest_ = UINT64_MAX;  // under mu_
};

// The whole check; a signed envelope's nonce is recorded in `nonces`.
// Error messages are the fixed texts above.
Status verify_request_auth(std::string_view secret, const AuthSubject& req, const AuthPolicy& policy,
                           NonceCache& nonces);
Status verify_request_auth(std::string_view secret, const AuthSubject& req, NonceCache& nonces);

}  // namespace ov::server
