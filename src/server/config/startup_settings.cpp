#include "server/config/startup_settings.hpp"
#include "ov/util/text.hpp"

#include <algorithm>
#include <cctype>

#include "server/config/args.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {
namespace {
using ov::util::ascii_lower;
std::string_view trim_ascii(std::string_view s) { return ov::util::trim_ascii_ws(s); }
std::string_view trim_unicode(std::string_view s) { return ov::util::trim_unicode_ws(s); }
uint64_t nonzero_or(std::optional<uint64_t> v, uint64_t dflt) { return (v && *v != 0) ? *v : dflt; }
uint64_t cpu_scaled_inflight(unsigned cpus) {
  return std::clamp<uint64_t>(64ull * std::max(cpus, 1u), 256, 8192);
}
}  // namespace

AdmissionLimits admission_limits_from(const std::optional<std::string>& max_inflight,
                                      const std::optional<std::string>& per_graph,
                                      const std::optional<std::string>& read_reserved, unsigned cpus) {
  AdmissionLimits a;
  uint64_t scaled = cpu_scaled_inflight(cpus);
  a.max_inflight = std::min(nonzero_or(unsigned_setting(max_inflight, false), scaled), kMaxPermits);
  a.per_graph = std::min(nonzero_or(unsigned_setting(per_graph, false), std::max<uint64_t>(a.max_inflight / 4, 1)),
                         kMaxPermits);
  a.read_reserved = std::min(nonzero_or(unsigned_setting(read_reserved, false), scaled / 8), kMaxPermits);
  return a;
}

AdmissionLimits admission_limits_from_env(unsigned cpus) {
  return admission_limits_from(setting_text("ORVANE_MAX_INFLIGHT"), setting_text("ORVANE_MAX_INFLIGHT_PER_GRAPH"),
                               setting_text("ORVANE_READ_RESERVED"), cpus);
}

CoalescerSettings coalescer_settings_for(unsigned processors) {
  CoalescerSettings c;
  c.max_batch = processors == 0 ? 32 : std::clamp<uint64_t>(8ull * processors, 16, 256);
  c.queue_capacity = std::max<uint64_t>(4 * c.max_batch, 256);
  return c;
}

BackendChoice backend_choice_from(const std::optional<std::string>& backend,
                                  const std::optional<std::string>& authoritative) {
  BackendChoice b;
  if (backend) {
    b.name_set = true;
    b.name = ascii_lower(trim_ascii(*backend));
  }
  if (authoritative) {
    std::string v = ascii_lower(trim_ascii(*authoritative));
    b.authoritative_requested = v == "1" || v == "on" || v == "yes" || v == "true";
  } else {
    b.authoritative_requested = b.kvs_selected();
  }
  return b;
}

BackendChoice backend_choice_from_env() {
  return backend_choice_from(setting_text("ORVANE_PERSIST_BACKEND"), setting_text("ORVANE_KVS_AUTHORITATIVE"));
}

WalFsyncPolicy parse_wal_fsync_policy(const std::optional<std::string>& v) {
  return ov::persist::parse_wal_fsync_policy(v ? v->c_str() : nullptr);
}

std::string wal_fsync_policy_text(const WalFsyncPolicy& p) { return p.debug(); }

uint64_t wal_queue_bound_from(const std::optional<std::string>& v, unsigned cpus) {
  return nonzero_or(unsigned_setting(v, false), std::clamp<uint64_t>(256ull * std::max(cpus, 1u), 1024, 65536));
}

uint64_t blob_cursor_ttl_secs_from(const std::optional<std::string>& v) {
  return nonzero_or(unsigned_setting(v, false), 300);
}

bool rls_default_deny_from(const std::optional<std::string>& v) {
  if (!v) return true;
  std::string s = ascii_lower(trim_unicode(*v));
  if (s.empty()) return true;
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

uint64_t txn_ttl_secs_from(const std::optional<std::string>& v) {
  return nonzero_or(unsigned_setting(v, false), 300);
}

uint64_t txn_limit_from(const std::optional<std::string>& v) { return nonzero_or(unsigned_setting(v, false), 256); }

uint64_t txn_ttl_sweep_period(uint64_t ttl_secs) { return std::min<uint64_t>(std::max<uint64_t>(ttl_secs, 5), 30); }

bool lazy_startup_from(const std::optional<std::string>& v) { return flag_strict(v); }

bool has_legacy_snapshot_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // no extension, or a dot-file
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "mp" || ext == "wal") return true;
  }
  return false;
}

uint64_t memcap_nodes_from(const std::optional<std::string>& v, uint64_t total_memory_bytes) {
  if (auto n = unsigned_setting(v, true)) return *n;  // an explicit 0 turns the cap off
  if (total_memory_bytes == 0) return 0;
  return std::clamp<uint64_t>(total_memory_bytes / 4096, 50'000, 100'000'000);
}

uint64_t memcap_interval_from(const std::optional<std::string>& v) { return nonzero_or(unsigned_setting(v, false), 10); }

uint64_t cold_offload_secs_from(const std::optional<std::string>& v) { return unsigned_setting(v, true).value_or(0); }

std::optional<std::string> resolve_listener_addr(const std::optional<std::string>& value,
                                                 std::string_view default_addr) {
  if (!value) return std::nullopt;
  std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  std::string lower = ascii_lower(t);
  for (const char* off : {"0", "no", "off", "false", "disabled"})
    if (lower == off) return std::nullopt;
  for (const char* on : {"1", "on", "yes", "true", "enabled"})
    if (lower == on) return std::string(default_addr);
  if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "127.0.0.1:" + std::string(t);
  return std::string(t);
}

uint64_t obs_flush_records_from(const std::optional<std::string>& v) {
  return nonzero_or(unsigned_setting(v, false), 1024);
}

HttpSettings http_settings_from(const std::optional<std::string>& read_timeout_secs,
                                const std::optional<std::string>& max_body, const std::optional<std::string>& token,
                                const std::optional<std::string>& promql_timeout_ms,
                                const std::optional<std::string>& obs_flush_records) {
  HttpSettings h;
  h.read_timeout_secs = nonzero_or(unsigned_setting(read_timeout_secs, true), h.read_timeout_secs);
  h.max_body = nonzero_or(unsigned_setting(max_body, true), h.max_body);
  if (token && !token->empty()) h.token = *token;
  h.promql_timeout_ms = nonzero_or(unsigned_setting(promql_timeout_ms, true), h.promql_timeout_ms);
  h.obs_flush_records = obs_flush_records_from(obs_flush_records);
  return h;
}

HttpSettings http_settings_from_env() {
  return http_settings_from(setting_text("ORVANE_HTTP_READ_TIMEOUT_SECS"), setting_text("ORVANE_HTTP_MAX_BODY"),
                            setting_text("ORVANE_HTTP_TOKEN"), setting_text("ORVANE_PROMQL_TIMEOUT_MS"),
                            setting_text("ORVANE_OBS_FLUSH_RECORDS"));
}

HttpAccess http_access_for(bool auth_on, bool insecure, const std::optional<std::string>& token) {
  if (token) return HttpAccess::Bearer;
  if (auth_on && !insecure) return HttpAccess::Refused;
  return HttpAccess::Open;
}

std::string native_tcp_addr(const std::optional<std::string>& tcp_addr, const std::optional<std::string>& fallback) {
  if (tcp_addr) return *tcp_addr;
  if (fallback && !trim_unicode(*fallback).empty()) return *fallback;
  return "127.0.0.1:8765";
}

}  // namespace ov::server
