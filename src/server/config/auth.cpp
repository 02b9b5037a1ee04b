#include "server/config/auth.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <vector>

#include "ov/util/crypto.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"
#include "platform/platform.hpp"
#include "server/config/settings.hpp"

namespace ov::server {
namespace {
// Fixed 14-byte domain-separation tag shared by every client and server.
constexpr std::string_view kDomainTag = "orvane/auth/v1";
static_assert(kDomainTag.size() == 14);
constexpr size_t kNonceCapacityTrigger = 200000;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_field(std::string& out, std::string_view f) {
  put_u32(out, static_cast<uint32_t>(f.size()));
  out.append(f);
}

bool take_string(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
}  // namespace

std::optional<EnvelopeV1> parse_envelope_json(std::string_view text) {
  using nlohmann::json;
  bool duplicate = false;
  std::set<std::string> top_keys;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  EnvelopeV1 e;
  auto take_ts = [&](const json& v) {
    if (!v.is_number_unsigned()) return false;
    e.timestamp = v.get<uint64_t>();
    return true;
  };
  if (doc.is_array()) {
    if (doc.size() != 7) return std::nullopt;
    if (!take_string(doc[0], e.audience) || !take_string(doc[1], e.tenant) || !take_string(doc[2], e.principal) ||
        !take_ts(doc[3]) || !take_string(doc[4], e.nonce) || !take_string(doc[5], e.idempotency_key) ||
        !take_string(doc[6], e.mac))
      return std::nullopt;
    return e;
  }
  if (!doc.is_object()) return std::nullopt;
  bool has_ts = false, has_nonce = false, has_mac = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    bool ok = true;
    if (k == "audience") ok = take_string(*it, e.audience);
    else if (k == "tenant") ok = take_string(*it, e.tenant);
    else if (k == "principal") ok = take_string(*it, e.principal);
    else if (k == "timestamp") ok = has_ts = take_ts(*it);
    else if (k == "nonce") ok = has_nonce = take_string(*it, e.nonce);
    else if (k == "idempotency_key") ok = take_string(*it, e.idempotency_key);
    else if (k == "mac") ok = has_mac = take_string(*it, e.mac);
    if (!ok) return std::nullopt;
  }
  if (!has_ts || !has_nonce || !has_mac) return std::nullopt;
  return e;
}

std::string envelope_mac_input(uint64_t id, std::string_view graph, std::string_view method_name,
                               std::string_view params_digest_hex, const EnvelopeV1& env) {
  std::string out;
  put_field(out, kDomainTag);
  put_u64(out, id);
  put_field(out, graph);
  put_field(out, method_name);
  put_field(out, params_digest_hex);
  put_field(out, env.audience);
  put_field(out, env.tenant);
  put_field(out, env.principal);
  put_u64(out, env.timestamp);
  put_field(out, env.nonce);
  put_field(out, env.idempotency_key);
  return out;
}

std::string hmac_sha256_raw(std::string_view secret, std::string_view data) {
  // HMAC itself hashes keys longer than the block size, as RFC 2104 says.
  auto d = ov::util::hmac_sha256(secret, data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string hmac_sha256_hex(std::string_view secret, uint64_t request_id) {
  return ov::util::to_hex(hmac_sha256_raw(secret, std::to_string(request_id)));
}

AuthPolicy current_auth_policy() {
  AuthPolicy p;
  int64_t now = ov::platform::wall_clock_unix_nanos() / 1000000000;
  p.now_secs = now < 0 ? 0 : static_cast<uint64_t>(now);
  p.skew_secs = envelope_skew_secs_from_env();
  return p;
}

void NonceCache::recompute_oldest() {
  oldest_ = UINT64_MAX;
  for (const auto& kv : seen_) oldest_ = std::min(oldest_, kv.second);
}

bool NonceCache::check_and_record(const std::string& nonce, uint64_t now, uint64_t skew) {
  std::lock_guard lk(mu_);
  uint64_t retention = skew > UINT64_MAX / 2 ? UINT64_MAX : skew * 2;
  uint64_t cutoff = now > retention ? now - retention : 0;
  if (!seen_.empty() && oldest_ < cutoff) {
    std::erase_if(seen_, [&](const auto& kv) { return kv.second < cutoff; });
    recompute_oldest();
  }
  if (seen_.count(nonce)) return false;
  if (seen_.size() >= kNonceCapacityTrigger) {
    std::vector<std::pair<std::string, uint64_t>> all(seen_.begin(), seen_.end());
    seen_.clear();
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = all.size() / 2; i < all.size(); ++i) seen_.emplace(std::move(all[i].first), all[i].second);
    recompute_oldest();
  }
  seen_.emplace(nonce, now);
  oldest_ = std::min(oldest_, now);
  return true;
}

size_t NonceCache::size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

Status verify_request_auth(std::string_view secret, const AuthSubject& req, const AuthPolicy& policy,
                           NonceCache& nonces) {
  std::string_view token = req.auth_token;
  if (token.size() < 4 || token.substr(0, 4) != "ov1.") {
    if (policy.require_signed) return Error(std::string(kLegacyRejected));
    if (secret.empty()) return {};
    auto raw = ov::util::from_hex(token);
    if (!raw) return Error(std::string(kAuthFailed));
    std::string want = hmac_sha256_raw(secret, std::to_string(req.id));
    if (raw->size() != 32 || !ov::util::constant_time_equal(*raw, want)) return Error(std::string(kAuthFailed));
    ov::log::warn("orvane::server::auth",
                  "accepted a legacy v0 (unsigned-envelope) request — degrade path; set ORVANE_REQUIRE_SIGNED=1 "
                  "to require the v1 signed envelope request_id={}",
                  req.id);
    return {};
  }
  auto json_bytes = ov::util::from_hex(token.substr(4));
  if (!json_bytes) return Error(std::string(kAuthFailed));
  auto env = parse_envelope_json(*json_bytes);
  if (!env) return Error(std::string(kAuthFailed));
  auto mac = ov::util::from_hex(env->mac);
  if (!mac) return Error(std::string(kAuthFailed));
  std::string digest = req.params_digest_hex ? req.params_digest_hex() : std::string();
  std::string input = envelope_mac_input(req.id, req.graph, req.method_name, digest, *env);
  std::string want = hmac_sha256_raw(secret, input);
  if (mac->size() != 32 || !ov::util::constant_time_equal(*mac, want)) return Error(std::string(kAuthFailed));
  if (!env->principal.empty()) {
    if (!req.agent_id || !req.agent_id->has_value() || **req.agent_id != env->principal)
      return Error(std::string(kAuthFailed));
  }
  uint64_t diff = env->timestamp > policy.now_secs ? env->timestamp - policy.now_secs : policy.now_secs - env->timestamp;
  if (diff > policy.skew_secs) return Error(std::string(kSkewRejected));
  if (env->nonce.empty()) return Error(std::string(kReplayRejected));
  if (!nonces.check_and_record(env->nonce, policy.now_secs, policy.skew_secs)) return Error(std::string(kReplayRejected));
  return {};
}

Status verify_request_auth(std::string_view secret, const AuthSubject& req, NonceCache& nonces) {
  AuthPolicy p = current_auth_policy();
  // Read only when a legacy token arrives, as the setting is lazy.
  std::string_view t = req.auth_token;
  if (t.size() < 4 || t.substr(0, 4) != "ov1.") p.require_signed = require_signed_from_env();
  return verify_request_auth(secret, req, p, nonces);
}

}  // namespace ov::server
