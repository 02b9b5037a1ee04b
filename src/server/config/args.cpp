#include "server/config/args.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

#include "platform/platform.hpp"

namespace ov::server {

ParseOutcome parse_args(const std::vector<std::string>& argv) {
  ParseOutcome po;
  Args& a = po.args;
  CLI::App app{"Orvane knowledge-graph database server", "orvane-server"};
  app.option_defaults()->always_capture_default();
  app.add_option("--socket-path", a.socket_path,
                 "Local-socket path (falls back to GRAPH_SERVICE_SOCKET, then a default path); "
                 "on this platform the native transport serves TCP")
      ->envname("GRAPH_SERVICE_SOCKET")->option_text("SOCKET_PATH");
  app.add_option("--tcp-addr", a.tcp_addr, "TCP address of the native transport (default 127.0.0.1:8765)")
      ->option_text("TCP_ADDR");
  app.add_option("--auth-secret", a.auth_secret, "HMAC-SHA256 authentication secret")
      ->envname("GRAPH_SERVICE_AUTH_SECRET")->option_text("AUTH_SECRET");
  app.add_flag("--allow-insecure", a.allow_insecure,
               "Run without authentication (development only)");
  app.add_option("--persist-dir", a.persist_dir, "Persistence directory")
      ->envname("GRAPH_SERVICE_PERSIST_DIR")->option_text("PERSIST_DIR");
  app.add_option("--checkpoint-interval", a.checkpoint_interval,
                 "Auto-checkpoint interval in seconds (0 = disabled)")
      ->option_text("CHECKPOINT_INTERVAL");
  app.add_flag("--persist-on-shutdown", a.persist_on_shutdown, "Serialize graphs to disk on shutdown");
  app.add_option("--decay-interval", a.decay_interval,
                 "Ebbinghaus decay sweep interval in seconds (0 = disabled)")
      ->envname("GRAPH_SERVICE_DECAY_INTERVAL")->option_text("DECAY_INTERVAL");
  app.add_option("--decay-half-life", a.decay_half_life, "Confidence half-life in seconds")
      ->envname("GRAPH_SERVICE_DECAY_HALF_LIFE")->option_text("DECAY_HALF_LIFE");
  app.add_option("--decay-floor", a.decay_floor,
                 "Prune nodes/edges whose decayed confidence falls below this floor (0 = decay only, never prune)")
      ->envname("GRAPH_SERVICE_DECAY_FLOOR")->option_text("DECAY_FLOOR");
  struct Listener { const char* opt; std::optional<std::string>* field; const char* env; const char* example; };
  const Listener listeners[] = {
      {"--metrics-addr", &a.metrics_addr, "GRAPH_SERVICE_METRICS_ADDR", "127.0.0.1:9090"},
      {"--sparql-addr", &a.sparql_addr, "ORVANE_SPARQL_ADDR", "127.0.0.1:7878"},
      {"--graphql-addr", &a.graphql_addr, "ORVANE_GRAPHQL_ADDR", "127.0.0.1:8080"},
      {"--obs-addr", &a.obs_addr, "ORVANE_OBS_ADDR", "127.0.0.1:4318"},
      {"--iceberg-addr", &a.iceberg_addr, "ORVANE_ICEBERG_ADDR", "127.0.0.1:8181"},
      {"--federated-addr", &a.federated_addr, "ORVANE_FEDERATED_ADDR", "127.0.0.1:8766"},
      {"--dataset-addr", &a.dataset_addr, "ORVANE_DATASET_ADDR", "127.0.0.1:8767"},
  };
  for (const auto& l : listeners) {
    std::string name = std::string(l.opt).substr(2);
    std::string upper;
    for (char c : name) upper.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(c)));
    app.add_option(l.opt, *l.field,
                   std::string("Listener address; the listener is disabled when unset (e.g. ") + l.example + ")")
        ->envname(l.env)->option_text(upper);
  }
  app.add_option("--idle-shutdown-secs", a.idle_shutdown_secs,
                 "Shut down after this many idle seconds (0 = never)")
      ->envname("ORVANE_IDLE_SHUTDOWN_SECS")->option_text("IDLE_SHUTDOWN_SECS");

  std::vector<std::string> rev(argv.rbegin(), argv.rend());
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    po.out = out.str();
    po.err = err.str();
    if (code != 0 && po.err.empty()) po.err = std::string(e.what()) + "\n";
    po.exit_status = code == 0 ? 0 : 2;
  }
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

HostResources host_resources() {
  HostResources h;
  unsigned n = ov::platform::processor_count();
  h.cpus = n == 0 ? 1 : n;
  h.total_memory_bytes = ov::platform::total_memory_bytes().value_or(0);
  h.tier = tier_for_memory(h.total_memory_bytes);
  return h;
}

}  // namespace ov::server
