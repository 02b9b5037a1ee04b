// The server's command-line options, each with its environment fall-back.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::server {

struct Args {
  std::optional<std::string> socket_path;
  std::optional<std::string> tcp_addr;
  std::string auth_secret;
  bool allow_insecure = false;
  std::optional<std::string> persist_dir;
  uint64_t checkpoint_interval = 300;
  bool persist_on_shutdown = true;
  uint64_t decay_interval = 0;
  double decay_half_life = 604800.0;
  double decay_floor = 0.0;
  std::optional<std::string> metrics_addr;
  std::optional<std::string> sparql_addr;
  std::optional<std::string> graphql_addr;
  std::optional<std::string> obs_addr;
  std::optional<std::string> iceberg_addr;
  std::optional<std::string> federated_addr;
  std::optional<std::string> dataset_addr;
  uint64_t idle_shutdown_secs = 0;
};

struct ParseOutcome {
  // Set when the process must end now (help: 0, parse error: 2) after
  // printing `out` to stdout and `err` to stderr.
  std::optional<int> exit_status;
  std::string out;
  std::string err;
  Args args;
};

// Parses argv (argv[0] excluded) under the command name "orvane-server".
// The command line wins over the environment, which wins over the default.
ParseOutcome parse_args(const std::vector<std::string>& argv);

// Optional "+", ASCII digits only, fitting in 64 bits; nothing else.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

enum class HostTier { Pi, Node, BigBox };
const char* host_tier_name(HostTier t);

struct HostResources {
  unsigned cpus = 1;              // 1 when unknown
  uint64_t total_memory_bytes = 0;  // 0 when unknown
  HostTier tier = HostTier::Node;
};
HostTier tier_for_memory(uint64_t total_memory_bytes);
HostResources host_resources();
// Total memory from the text of /proc/meminfo: the first "MemTotal:" line,
// its first word as kibibytes; nullopt when absent or malformed.
std::optional<uint64_t> mem_total_from_meminfo(std::string_view text);
std::optional<uint64_t> mem_total_bytes();

}  // namespace ov::server
