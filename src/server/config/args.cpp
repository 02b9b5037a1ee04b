#include "server/config/args.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ov/util/text.hpp"
#include "platform/platform.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {

namespace {
// Unsigned decimal: optional "+", ASCII digits only, fits in 64 bits.

// Decimal float syntax, plus inf/infinity/nan in any case.
std::optional<double> parse_f64_strict(const std::string& t) {
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  bool special = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!special) {
    // Digits with optional fraction and exponent; reject hex floats and other forms strtod takes.
    size_t i = 0, digits = 0;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i, ++digits;
    if (i < lower.size() && lower[i] == '.') {
      ++i;
      while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < lower.size() && lower[i] == 'e') {
      ++i;
      if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) ++i;
      size_t ed = 0;
      while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i, ++ed;
      if (ed == 0) return std::nullopt;
    }
    if (i != lower.size()) return std::nullopt;
  }
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

CLI::Validator u64_validator() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return ov::util::parse_unsigned_decimal(v) ? std::string() : "value " + v + " is not an unsigned decimal integer";
      },
      "UINT");
}
CLI::Validator f64_validator() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        return parse_f64_strict(v) ? std::string() : "value " + v + " is not a number";
      },
      "FLOAT");
}
}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  return ov::util::parse_unsigned_decimal(text);
}

ParseOutcome parse_args(const std::vector<std::string>& argv) {
  ParseOutcome po;
  Args& a = po.args;
  CLI::App app{"asio-native orvane service", "orvane-server"};
  app.set_version_flag();  // no version option: --version is an unknown option
  app.footer("\n" + settings_help_text());
  std::string checkpoint = "300", decay_interval = "0", half_life = "604800", floor = "0.0", idle = "0";

  app.add_option("--socket-path", a.socket_path,
                 "Unix Domain Socket path. Falls back to $GRAPH_SERVICE_SOCKET, then "
                 "$XDG_RUNTIME_DIR/orvane.sock, then /tmp/orvane.sock")
      ->envname("GRAPH_SERVICE_SOCKET")->type_name("SOCKET_PATH");
  app.add_option("--tcp-addr", a.tcp_addr,
                 "Optional TCP address (e.g., 0.0.0.0:9100). If set, TCP listener is started")
      ->type_name("TCP_ADDR");
  app.add_option("--auth-secret", a.auth_secret, "HMAC-SHA256 shared secret for authentication")
      ->envname("GRAPH_SERVICE_AUTH_SECRET")->type_name("AUTH_SECRET");
  app.add_flag("--allow-insecure", a.allow_insecure,
               "Allow starting WITHOUT an auth secret (insecure; development only). Also enabled by "
               "ORVANE_ALLOW_INSECURE=1|true")
      ->disable_flag_override();
  app.add_option("--persist-dir", a.persist_dir, "Directory for checkpoint persistence")
      ->envname("GRAPH_SERVICE_PERSIST_DIR")->type_name("PERSIST_DIR");
  app.add_option("--checkpoint-interval", checkpoint, "Auto-checkpoint interval in seconds (0 = disabled)")
      ->type_name("CHECKPOINT_INTERVAL")->check(u64_validator())->default_str("300");
  bool persist_flag = false;
  app.add_flag("--persist-on-shutdown", persist_flag, "Serialize graphs to disk on shutdown")
      ->disable_flag_override()->default_str("true");
  app.add_option("--decay-interval", decay_interval,
                 "Ebbinghaus decay sweep interval in seconds (0 = disabled)")
      ->envname("GRAPH_SERVICE_DECAY_INTERVAL")->type_name("DECAY_INTERVAL")->check(u64_validator())
      ->default_str("0");
  app.add_option("--decay-half-life", half_life,
                 "Half-life (seconds) for the periodic decay sweep. Default: 7 days")
      ->envname("GRAPH_SERVICE_DECAY_HALF_LIFE")->type_name("DECAY_HALF_LIFE")->check(f64_validator())
      ->default_str("604800");
  app.add_option("--decay-floor", floor,
                 "Prune nodes/edges whose decayed confidence falls below this floor (0 = decay only, never prune)")
      ->envname("GRAPH_SERVICE_DECAY_FLOOR")->type_name("DECAY_FLOOR")->check(f64_validator())
      ->default_str("0.0");
  struct Listener { const char* opt; std::optional<std::string>* field; const char* env; const char* value; const char* help; };
  const Listener listeners[] = {
      {"--metrics-addr", &a.metrics_addr, "GRAPH_SERVICE_METRICS_ADDR", "METRICS_ADDR",
       "Prometheus /metrics HTTP listener address (e.g. 127.0.0.1:9101). Disabled when unset. Separate from the "
       "MessagePack RPC transports"},
      {"--sparql-addr", &a.sparql_addr, "ORVANE_SPARQL_ADDR", "SPARQL_ADDR",
       "W3C SPARQL 1.1 Protocol HTTP listener address (e.g. 127.0.0.1:7878). Disabled when unset. Lets existing "
       "SPARQL clients query + update the engine unchanged. Separate from the RPC transports"},
      {"--graphql-addr", &a.graphql_addr, "ORVANE_GRAPHQL_ADDR", "GRAPHQL_ADDR",
       "GraphQL subscription SSE carrier listener address (e.g. 127.0.0.1:7879). Disabled when unset. Streams a "
       "`subscription { … }` as a live query — a `text/event-stream` frame per graph change. Separate from the RPC "
       "transports"},
      {"--obs-addr", &a.obs_addr, "ORVANE_OBS_ADDR", "OBS_ADDR",
       "Observability log-ingestion HTTP listener address (e.g. 127.0.0.1:5080). Disabled when unset. Accepts "
       "OTLP/HTTP (`/v1/logs`), Elasticsearch `_bulk`/`_doc`, and JSON-lines log records. Separate from the RPC "
       "transports"},
      {"--iceberg-addr", &a.iceberg_addr, "ORVANE_ICEBERG_ADDR", "ICEBERG_ADDR",
       "Iceberg-REST catalog HTTP listener address (e.g. 127.0.0.1:8181). Disabled when unset. Separate from the "
       "RPC transports and the `/sparql`/`/obs` surfaces"},
      {"--federated-addr", &a.federated_addr, "ORVANE_FEDERATED_ADDR", "FEDERATED_ADDR",
       "Super-cluster federated-search HTTP listener address (e.g. 127.0.0.1:7900). Disabled when unset. Serves a "
       "`/federated` POST (`{query, lang}`) that fans the read query across the peers in `ORVANE_FEDERATION_PEERS` "
       "AND the local store. Separate from the RPC transports and the `/sparql` surface"},
      {"--dataset-addr", &a.dataset_addr, "ORVANE_DATASET_ADDR", "DATASET_ADDR",
       "Arrow dataset-handle HTTP listener address (e.g. 127.0.0.1:7901). Disabled when unset. Separate from the "
       "RPC transports and every other HTTP surface"},
  };
  for (const auto& l : listeners)
    app.add_option(l.opt, *l.field, l.help)->envname(l.env)->type_name(l.value);
  app.add_option("--idle-shutdown-secs", idle,
                 "Self-terminate after N seconds with ZERO active connections (reference- counted idle "
                 "shutdown). 0 or absent ⇒ NEVER self-terminate on idle: the engine is long-living/persistent and "
                 "runs forever like a normal server. N>0 ⇒ a shared tiny daemon shuts itself down (checkpointing "
                 "cleanly) N seconds after its last client disconnects; a new connection during the grace period "
                 "cancels the timer. SIGTERM/SIGINT graceful shutdown works in BOTH modes.")
      ->envname("ORVANE_IDLE_SHUTDOWN_SECS")->type_name("IDLE_SHUTDOWN_SECS")->check(u64_validator())
      ->default_str("0");

  std::vector<std::string> rev(argv.rbegin(), argv.rend());
  try {
    // Flags take no value, not even one that agrees with the flag.
    for (const auto& arg : argv) {
      if (arg == "--") break;
      for (const char* flag : {"--allow-insecure=", "--persist-on-shutdown="})
        if (arg.rfind(flag, 0) == 0)
          throw CLI::ArgumentMismatch(std::string(flag, std::strlen(flag) - 1) + " takes no value (given: " + arg + ")");
    }
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    po.out = out.str();
    po.err = err.str();
    if (code != 0 && po.err.empty()) po.err = std::string(e.what()) + "\n";
    po.exit_status = code == 0 ? 0 : 2;
    return po;
  }
  a.checkpoint_interval = *ov::util::parse_unsigned_decimal(checkpoint);
  a.decay_interval = *ov::util::parse_unsigned_decimal(decay_interval);
  a.decay_half_life = *parse_f64_strict(half_life);
  a.decay_floor = *parse_f64_strict(floor);
  a.idle_shutdown_secs = *ov::util::parse_unsigned_decimal(idle);
  a.persist_on_shutdown = true;  // accepted for compatibility; always on
  return po;
}

const char* host_tier_name(HostTier t) {
  switch (t) {
    case HostTier::Pi: return "Pi";
    case HostTier::Node: return "Node";
    case HostTier::BigBox: return "BigBox";
  }
  return "Node";
}

HostTier tier_for_memory(uint64_t b) {
  if (b == 0) return HostTier::Node;
  if (b <= 2147483648ULL) return HostTier::Pi;
  if (b <= 34359738368ULL) return HostTier::Node;
  return HostTier::BigBox;
}

std::optional<uint64_t> mem_total_from_meminfo(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.size() <= 8 || line.substr(0, 8) != "MemTotal" || line[8] != ':') continue;
    std::string_view rest = line.substr(9);
    size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    size_t e = b;
    while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
    if (e == b) return std::nullopt;
    auto kib = ov::util::parse_unsigned_decimal(rest.substr(b, e - b));
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> mem_total_bytes() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return mem_total_from_meminfo(ss.str());
}

HostResources host_resources() {
  HostResources h;
  unsigned n = ov::platform::processor_count();
  h.cpus = n == 0 ? 1 : n;
  h.total_memory_bytes = mem_total_bytes().value_or(0);
  h.tier = tier_for_memory(h.total_memory_bytes);
  return h;
}

}  // namespace ov::server
