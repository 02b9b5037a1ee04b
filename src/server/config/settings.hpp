// Process-wide settings, each read (through the settings table) on first
// use and fixed for the rest of the process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::server {

// Parsing rules, exposed for tests.
// On only for "1" or "true" in any ASCII case; untrimmed.
bool flag_strict(const std::optional<std::string>& v);
// Trimmed, then "1", "on", "yes" or "true" in any ASCII case.
bool flag_loose(const std::optional<std::string>& v);
// Unsigned decimal, optionally after trimming ASCII white space.
std::optional<uint64_t> unsigned_setting(const std::optional<std::string>& v, bool trim);

struct QosConfig {
  uint64_t capacity = 256;
  uint64_t tenant_quota = 64;
  uint64_t reserve_top = 32;    // held back for the highest class only
  uint64_t reserve_upper = 32;  // held back for the two upper classes
};
QosConfig qos_config_from(const std::optional<std::string>& capacity,
                          const std::optional<std::string>& quota, unsigned processors);

struct ReplicationConfig {
  bool enabled = false;
  uint64_t ring_capacity = 100000;
};

// Accessors: first call reads the environment, later calls return the same.
bool require_signed_from_env();
uint64_t envelope_skew_secs_from_env();
uint64_t max_response_nodes_from_env();
uint64_t slow_query_ms_from_env();
std::optional<QosConfig> qos_config_from_env();
bool uql_hash_embedder_from_env();  // OV_UQL_TEXT_EMBEDDER == "hash"
ReplicationConfig replication_config_from_env();

// A variable of the host environment that is not one of the server's
// settings (HOME, XDG_CONFIG_HOME, the variable a setting names); settings
// are read with setting_text (settings_table.hpp).
std::optional<std::string> env_value(const char* name);

}  // namespace ov::server
