#include "server/config/settings.hpp"

#include "ov/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/platform.hpp"
#include "server/config/args.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {
namespace {
using ov::util::ascii_lower;
std::string_view trim(std::string_view s) { return ov::util::trim_ascii_ws(s); }
}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool flag_strict(const std::optional<std::string>& v) {
  return v && (*v == "1" || ascii_lower(*v) == "true");
}

bool flag_loose(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s = ascii_lower(trim(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::optional<uint64_t> unsigned_setting(const std::optional<std::string>& v, bool do_trim) {
  if (!v) return std::nullopt;
  return parse_unsigned_decimal(do_trim ? trim(*v) : std::string_view(*v));
}

QosConfig qos_config_from(const std::optional<std::string>& capacity, const std::optional<std::string>& quota,
                          unsigned processors) {
  QosConfig c;
  auto cap = unsigned_setting(capacity, false);
  if (cap && *cap != 0) {
    c.capacity = *cap;
  } else {
    c.capacity = processors == 0 ? 256 : std::clamp<uint64_t>(64ull * processors, 256, 8192);
  }
  auto q = unsigned_setting(quota, false);
  c.tenant_quota = (q && *q != 0) ? *q : std::max<uint64_t>(c.capacity / 4, 1);
  c.reserve_top = std::max<uint64_t>(c.capacity / 8, 1);
  c.reserve_upper = c.reserve_top;
  return c;
}

bool require_signed_from_env() {
  static const bool v = flag_strict(setting_text("ORVANE_REQUIRE_SIGNED"));
  return v;
}

uint64_t envelope_skew_secs_from_env() {
  static const uint64_t v = [] {
    auto s = unsigned_setting(setting_text("ORVANE_ENVELOPE_SKEW_SECS"), false);
    return (s && *s != 0) ? *s : uint64_t{300};
  }();
  return v;
}

uint64_t max_response_nodes_from_env() {
  static const uint64_t v = unsigned_setting(setting_text("ORVANE_MAX_RESPONSE_NODES"), false).value_or(50000);
  return v;
}

uint64_t slow_query_ms_from_env() {
  static const uint64_t v = unsigned_setting(setting_text("ORVANE_SLOW_QUERY_MS"), true).value_or(0);
  return v;
}

std::optional<QosConfig> qos_config_from_env() {
  static const std::optional<QosConfig> v = []() -> std::optional<QosConfig> {
    if (!flag_loose(setting_text("ORVANE_QOS"))) return std::nullopt;
    return qos_config_from(setting_text("ORVANE_QOS_CAPACITY"), setting_text("ORVANE_QOS_TENANT_QUOTA"),
                           ov::platform::processor_count());
  }();
  return v;
}

bool uql_hash_embedder_from_env() {
  static const bool v = setting_text("OV_UQL_TEXT_EMBEDDER") == std::optional<std::string>("hash");
  return v;
}

ReplicationConfig replication_config_from_env() {
  static const ReplicationConfig v = [] {
    ReplicationConfig r;
    r.enabled = flag_loose(setting_text("ORVANE_REPLICATE"));
    if (r.enabled) {
      r.ring_capacity = std::max<uint64_t>(
          unsigned_setting(setting_text("ORVANE_REPLICATE_RING"), true).value_or(100000), 1);
    }
    return r;
  }();
  return v;
}

}  // namespace ov::server
