// Start-up settings of the server process: admission limits, persistence
// choice, store settings, listener addresses and background-loop settings.
// Each rule is a pure function of the setting's text (and host facts) so it
// can be checked with case tables; the *_from_env forms read the process
// environment.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persist/wal.hpp"

namespace ov::server {

// ---- Admission and write coalescer.
struct AdmissionLimits {
  uint64_t max_inflight = 256;
  uint64_t per_graph = 64;
  uint64_t read_reserved = 32;
  bool operator==(const AdmissionLimits&) const = default;
};
// Permit counts at or above this bound are clamped to it (a counting
// semaphore cannot hold more).
inline constexpr uint64_t kMaxPermits = (uint64_t{1} << 61) - 1;
// `cpus` is the host-resources processor count (1 when unknown).
AdmissionLimits admission_limits_from(const std::optional<std::string>& max_inflight,
                                      const std::optional<std::string>& per_graph,
                                      const std::optional<std::string>& read_reserved, unsigned cpus);
AdmissionLimits admission_limits_from_env(unsigned cpus);

struct CoalescerSettings {
  uint64_t max_batch = 32;
  uint64_t queue_capacity = 256;
  std::chrono::microseconds linger{200};
  bool operator==(const CoalescerSettings&) const = default;
};
// `processors` as the operating system reports it (0 = unknown).
CoalescerSettings coalescer_settings_for(unsigned processors);

// ---- Persistence backend choice.
struct BackendChoice {
  std::string name = "kvs";  // trimmed, ASCII lower-cased
  bool name_set = false;     // ORVANE_PERSIST_BACKEND was present
  bool authoritative_requested = true;
  bool kvs_selected() const { return name == "kvs"; }
  bool authoritative() const { return authoritative_requested && kvs_selected(); }
};
BackendChoice backend_choice_from(const std::optional<std::string>& backend,
                                  const std::optional<std::string>& authoritative);
BackendChoice backend_choice_from_env();

// Fsync policy of the durable writers ("off", "each", or N milliseconds);
// one type shared with the write-ahead log and the shard writers.
using WalFsyncPolicy = ov::persist::WalFsyncPolicy;
WalFsyncPolicy parse_wal_fsync_policy(const std::optional<std::string>& v);
// "Off", "Each", "Interval(100ms)".
std::string wal_fsync_policy_text(const WalFsyncPolicy& p);
uint64_t wal_queue_bound_from(const std::optional<std::string>& v, unsigned cpus);

// ---- Auxiliary stores and access posture.
uint64_t blob_cursor_ttl_secs_from(const std::optional<std::string>& v);
bool rls_default_deny_from(const std::optional<std::string>& v);
// ORVANE_TXN_TTL_SECS: absent, not decimal or 0 give 300.
uint64_t txn_ttl_secs_from(const std::optional<std::string>& v);
// A limit on open transactions, read as the TTL is; default 256.
uint64_t txn_limit_from(const std::optional<std::string>& v);
uint64_t txn_ttl_sweep_period(uint64_t ttl_secs);  // min(max(ttl, 5), 30)

// ---- Graph loading.
bool lazy_startup_from(const std::optional<std::string>& v);  // "1" or "true" in any case, untrimmed
// True when the directory lists at least one entry with the extension
// "mp" or "wal".
bool has_legacy_snapshot_files(const std::filesystem::path& dir);

// ---- Background loops.
// Per-graph node cap: ORVANE_MAX_NODES_PER_GRAPH (trimmed); default
// clamp(memory / 4096, 50'000, 100'000'000), 0 when memory is unknown.
uint64_t memcap_nodes_from(const std::optional<std::string>& v, uint64_t total_memory_bytes);
uint64_t memcap_interval_from(const std::optional<std::string>& v);  // default 10
uint64_t cold_offload_secs_from(const std::optional<std::string>& v);  // trimmed; 0 = off

// ---- Listeners.
// The listener-address rule: none = listener off.
std::optional<std::string> resolve_listener_addr(const std::optional<std::string>& value,
                                                 std::string_view default_addr);
uint64_t obs_flush_records_from(const std::optional<std::string>& v);  // default 1024

// ---- HTTP surfaces: the rules every HTTP listener shares.
struct HttpSettings {
  uint64_t read_timeout_secs = 30;    // ORVANE_HTTP_READ_TIMEOUT_SECS: each body read
  uint64_t max_body = 64ull << 20;    // ORVANE_HTTP_MAX_BODY
  std::optional<std::string> token;   // ORVANE_HTTP_TOKEN; none when unset or empty
  uint64_t promql_timeout_ms = 120'000;  // ORVANE_PROMQL_TIMEOUT_MS
  uint64_t obs_flush_records = 1024;     // ORVANE_OBS_FLUSH_RECORDS
};
// Numbers: trimmed unsigned decimals; absent, unreadable or 0 give the default.
HttpSettings http_settings_from(const std::optional<std::string>& read_timeout_secs,
                                const std::optional<std::string>& max_body, const std::optional<std::string>& token,
                                const std::optional<std::string>& promql_timeout_ms,
                                const std::optional<std::string>& obs_flush_records);
HttpSettings http_settings_from_env();

// Who may use the HTTP listeners that the server would otherwise leave
// open (federation, SPARQL, GraphQL stream, dataset, observability).
enum class HttpAccess {
  Open,     // no credentials asked (no secret, or the insecure opt-out)
  Bearer,   // "authorization: Bearer <ORVANE_HTTP_TOKEN>"
  Refused,  // authentication is on and no token is set: the listener stays unbound
};
// A set token is always required; without one, authentication refuses
// unless the insecure opt-out is given.
HttpAccess http_access_for(bool auth_on, bool insecure, const std::optional<std::string>& token);
// The native transport's address: --tcp-addr, else a non-blank
// GRAPH_SERVICE_TCP_FALLBACK_ADDR (used unchanged), else 127.0.0.1:8765.
std::string native_tcp_addr(const std::optional<std::string>& tcp_addr,
                            const std::optional<std::string>& fallback);

}  // namespace ov::server
