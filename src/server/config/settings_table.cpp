#include "server/config/settings_table.hpp"

#include <cstdlib>
#include <stdexcept>

namespace ov::server {
namespace {

// One row per setting: name, kind, default, range, description. Keep the
// rows grouped by subsystem; the listings follow this order.
constexpr SettingDecl kSettings[] = {
    // ---- Start-up, security and listeners of the native protocol
    {"GRAPH_SERVICE_AUTH_SECRET", "secret", "none", "", "HMAC-SHA256 shared secret for request authentication (--auth-secret)"},
    {"ORVANE_ALLOW_INSECURE", "flag", "off", "1 or true (any case)", "Start without an auth secret (development only; --allow-insecure)"},
    {"ORVANE_REQUIRE_SIGNED", "flag", "off", "1 or true (any case)", "Refuse legacy requests that are not in the signed v1 envelope"},
    {"ORVANE_ENVELOPE_SKEW_SECS", "seconds", "300", "1 or more (0 gives the default)", "Clock skew allowed between a signed envelope and the server"},
    {"GRAPH_SERVICE_SOCKET", "path", "$XDG_RUNTIME_DIR/orvane.sock, else /tmp/orvane.sock", "", "Unix domain socket path (--socket-path)"},
    {"GRAPH_SERVICE_TCP_FALLBACK_ADDR", "address", "127.0.0.1:8765", "host:port", "Native protocol TCP address when --tcp-addr is not given"},
    {"ORVANE_MAX_FRAME_BYTES", "bytes", "67108864", "unsigned decimal", "Largest request frame the native protocol accepts"},
    {"ORVANE_MAX_DECODE_BYTES", "bytes", "1073741824", "unsigned decimal, trimmed (0 gives the default)", "Most memory one decode (a request frame, a log record, a stored value) may build"},
    {"ORVANE_IDLE_SHUTDOWN_SECS", "seconds", "0", "0 = never", "Shut down this long after the last connection closed (--idle-shutdown-secs)"},
    // ---- Admission and quality of service
    {"ORVANE_MAX_INFLIGHT", "count", "64 per processor, 256 to 8192", "1 or more", "Requests admitted at once"},
    {"ORVANE_MAX_INFLIGHT_PER_GRAPH", "count", "a quarter of ORVANE_MAX_INFLIGHT", "1 or more", "Requests admitted at once on one graph"},
    {"ORVANE_READ_RESERVED", "count", "an eighth of the processor-scaled limit", "1 or more", "Admission permits held back for reads"},
    {"ORVANE_QOS", "flag", "off", "1, on, yes or true (trimmed, any case)", "Turn on the priority-class admission gate"},
    {"ORVANE_QOS_CAPACITY", "count", "64 per processor, 256 to 8192", "1 or more", "Requests the priority gate admits at once"},
    {"ORVANE_QOS_TENANT_QUOTA", "count", "a quarter of the capacity", "1 or more", "Requests one tenant may hold in the priority gate"},
    {"ORVANE_MAX_RESPONSE_NODES", "count", "50000", "0 = no cap", "Nodes one read may return before it must page"},
    {"ORVANE_SQL_REQUEST_TIMEOUT_MS", "milliseconds", "none", "1 or more", "Cancel a SQL request after this long"},
    {"ORVANE_SQL_SPILL_ROWS", "count", "200000", "1 or more (0 gives the default)", "Rows of a SQL result held in memory before they move to a spill file"},
    {"ORVANE_SLOW_QUERY_MS", "milliseconds", "off", "0 = off", "Report queries that take at least this long"},
    // ---- Persistence
    {"GRAPH_SERVICE_PERSIST_DIR", "path", "none (memory only)", "", "Directory of the durable store (--persist-dir)"},
    {"ORVANE_PERSIST_BACKEND", "choice", "kvs", "kvs or snapshot (trimmed, any case)", "Durable store: shard files, or snapshots plus a write-ahead log"},
    {"ORVANE_KVS_AUTHORITATIVE", "flag", "on with kvs", "1, on, yes or true (trimmed, any case)", "Acknowledge writes only once durable in the shard files"},
    {"ORVANE_KVS_SHARDS", "count", "half the processors, 1 to 8", "1 to 64", "Shard files of the kvs store"},
    {"ORVANE_KVS_GROUP_LINGER_US", "microseconds", "1000", "0 to 60000000", "How long a shard writer waits to group commits"},
    {"ORVANE_KVS_GROUP_SHALLOW", "count", "32", "1 to 4096", "Queue depth under which a shard writer commits without waiting"},
    {"ORVANE_KVS_FLUSH_THRESHOLD", "count", "half the queue, 256 to 16384", "64 to 1048576", "Queued writes that make a shard writer flush"},
    {"ORVANE_WAL_FSYNC", "choice", "every 100 ms", "off, each, interval, or a number of milliseconds", "When the durable writers fsync"},
    {"ORVANE_WAL_QUEUE", "count", "256 per processor, 1024 to 65536", "1 or more", "Records the durable write queue holds"},
    {"ORVANE_WRITE_COALESCE", "flag", "on", "0, no, off or false turn it off", "Group concurrent graph writes into one batch"},
    {"ORVANE_ENCRYPTION_KEY", "secret", "none", "", "Key text the at-rest encryption key is derived from"},
    {"ORVANE_TENANT_CATALOG", "flag", "off", "1, on, yes or true (trimmed, any case)", "Attach the tenant catalogue to the shard files"},
    {"ORVANE_BACKUP_DIR", "path", "none (backup and restore off)", "", "Directory that backups and restores must lie in"},
    {"ORVANE_LAZY_STARTUP", "flag", "off", "1 or true (any case)", "Open graphs on first use instead of at start-up"},
    {"ORVANE_LAZY_OPEN_PAGE_SIZE", "count", "0 (whole graphs)", "0 or more", "Entries per page when a graph opens lazily"},
    {"ORVANE_MAX_RESIDENT_GRAPHS", "count", "0 (no bound)", "0 or more", "Graphs kept in memory at once"},
    {"ORVANE_TXN_TTL_SECS", "seconds", "300", "1 or more", "Idle time after which an open transaction is dropped"},
    {"ORVANE_TXN_MAX_PER_GRAPH", "count", "256", "1 or more", "Open transactions one graph may have"},
    {"ORVANE_TXN_MAX_PER_AGENT", "count", "256", "1 or more", "Open transactions one agent may have"},
    {"ORVANE_SQL_TABLES_PATH", "path", "sql_tables.kvs beside the graphs", "", "File of the SQL surfaces' user tables"},
    {"ORVANE_REPOSITORY_BASE_DIR", "path", "none (ParseRepository off)", "", "Directory that repository parsing may read"},
    // ---- Memory and background loops
    {"ORVANE_MAX_NODES_PER_GRAPH", "count", "memory / 4096, 50000 to 100000000", "0 = no cap", "Nodes one graph may hold"},
    {"ORVANE_MEMCAP_INTERVAL", "seconds", "10", "1 or more", "How often the node cap is enforced"},
    {"ORVANE_COLD_OFFLOAD_SECS", "seconds", "0 (off)", "0 or more", "Idle time after which a graph is offloaded to disk"},
    {"ORVANE_MEMORY_BUDGET", "bytes", "from total memory", "a size like 512m or 2G; invalid turns budgets off", "Memory ceiling of the process"},
    {"ORVANE_TENANT_BUDGET", "bytes", "the memory budget", "a size like 512m", "Memory one tenant may use"},
    {"ORVANE_BUDGET_INTERVAL", "seconds", "15", "1 or more", "How often budgets are enforced"},
    {"GRAPH_SERVICE_DECAY_INTERVAL", "seconds", "0 (off)", "0 or more", "Confidence decay sweep interval (--decay-interval)"},
    {"GRAPH_SERVICE_DECAY_HALF_LIFE", "seconds", "604800", "a number", "Half-life of the decay sweep (--decay-half-life)"},
    {"GRAPH_SERVICE_DECAY_FLOOR", "number", "0.0", "a number", "Prune what decays below this confidence; 0 never prunes (--decay-floor)"},
    {"ORVANE_RLS_DEFAULT_DENY", "flag", "on", "0, no, off or false turn it off", "Row-level security denies what no policy allows"},
    // ---- Graph store, indexes and queries
    {"ORVANE_INCREMENTAL_INDEX", "flag", "on", "0, no, off or false turn it off", "Keep property indexes up to date on every write"},
    {"ORVANE_MAX_INDEXED_PROPERTIES", "count", "32", "1 or more", "Properties indexed per graph, and equality indexes per SQL table"},
    {"ORVANE_INDEXED_PROPERTIES", "list", "none", "comma-separated names", "Properties always indexed (also the first columns a SQL table indexes)"},
    {"ORVANE_RESULT_CACHE_CAP", "count", "256", "0 = no cache", "Query results cached per graph"},
    {"ORVANE_COST_OPT", "flag", "on", "0 turns it off", "Cost-based optimisation and re-planning of unified queries"},
    {"ORVANE_FEDERATION_ALLOW", "list", "none", "comma-separated host names", "Hosts an inline foreign source may reach, and peers allowed at internal addresses"},
    {"ORVANE_FEDERATION_PEERS", "list", "none", "comma-separated base URLs", "Peer servers that federated requests are also sent to"},
    {"OV_UQL_TEXT_EMBEDDER", "choice", "none", "hash", "Text embedder bound to the unified query language"},
    {"ORVANE_RULE_MAX_MATCHES", "count", "2000000", "unsigned decimal, trimmed (0 gives the default)", "Matches of one rule in one forward-chaining iteration before the rule run fails"},
    {"ORVANE_RULE_MAX_FACTS", "count", "5000000", "unsigned decimal, trimmed (0 gives the default)", "Facts one rule run may hold before it fails"},
    {"ORVANE_EXPLAIN_MAX_NODES", "count", "10000", "unsigned decimal, trimmed (0 gives the default)", "Nodes of one subsumption explanation; deeper branches are marked truncated"},
    {"ORVANE_OWL_MAX_SUBSUMPTIONS", "count", "4000000", "unsigned decimal, trimmed (0 gives the default)", "Subsumptions and role links one OWL classification may store before it fails"},
    {"ORVANE_CDC_RING", "count", "65536", "1 or more", "Change events kept for change-capture readers"},
    {"ORVANE_REPLICATE", "flag", "off", "1, on, yes or true (trimmed, any case)", "Keep a replication log of committed writes"},
    {"ORVANE_REPLICATE_RING", "count", "100000", "1 or more", "Entries the replication log keeps"},
    // ---- Blob store
    {"ORVANE_BLOB_CACHE_BYTES", "bytes", "134217728", "1 or more", "Bytes of blob chunks cached in memory"},
    {"ORVANE_BLOB_GROUP_CHUNKS", "count", "32", "1 or more", "Blob chunks grouped per commit"},
    {"ORVANE_BLOB_CURSOR_TTL_SECS", "seconds", "300", "1 or more", "Idle time after which a blob cursor is dropped"},
    // ---- Natural-language service
    {"ORVANE_NL_ENDPOINT", "address", "none", "a URL", "Endpoint of the natural-language model service"},
    {"ORVANE_NL_MODEL", "text", "none", "", "Model name sent to the natural-language service"},
    {"ORVANE_NL_API_KEY_ENV", "text", "none", "a variable name", "Environment variable that holds the service's API key"},
    {"ORVANE_NL_TLS_CA", "path", "none", "", "Extra PEM CA bundle trusted for the service"},
    {"ORVANE_NL_TLS_INSECURE", "flag", "off", "any non-empty text", "Skip TLS verification of the service (development only)"},
    // ---- Observability
    {"GRAPH_SERVICE_METRICS_ADDR", "address", "none (off)", "host:port", "Prometheus /metrics listener (--metrics-addr)"},
    {"ORVANE_OTLP_ENDPOINT", "address", "none (plain output)", "a URL", "Export tracing spans to this OTLP endpoint"},
    {"NO_COLOR", "flag", "off", "any non-empty text", "Log lines without colour"},
    // ---- HTTP surfaces (off when unset)
    {"ORVANE_SPARQL_ADDR", "address", "none (off)", "host:port", "SPARQL 1.1 protocol listener (--sparql-addr)"},
    {"ORVANE_GRAPHQL_ADDR", "address", "none (off)", "host:port", "GraphQL subscription listener (--graphql-addr)"},
    {"ORVANE_OBS_ADDR", "address", "none (off)", "host:port", "Log-ingestion listener (--obs-addr)"},
    {"ORVANE_ICEBERG_ADDR", "address", "none (off)", "host:port", "Iceberg-REST catalog listener (--iceberg-addr)"},
    {"ORVANE_FEDERATED_ADDR", "address", "none (off)", "host:port", "Federated-search listener (--federated-addr)"},
    {"ORVANE_DATASET_ADDR", "address", "none (off)", "host:port", "Arrow dataset-handle listener (--dataset-addr)"},
    {"ORVANE_HTTP_TOKEN", "secret", "none", "", "Bearer token the HTTP listeners require; needed for them when authentication is on"},
    {"ORVANE_HTTP_READ_TIMEOUT_SECS", "seconds", "30", "1 or more (0 gives the default)", "Longest wait for each read of an HTTP request body"},
    {"ORVANE_HTTP_MAX_BODY", "bytes", "67108864", "1 or more (0 gives the default)", "Largest request body an HTTP listener accepts"},
    {"ORVANE_OBS_FLUSH_RECORDS", "count", "1024", "1 or more (0 gives the default)", "Log records of one stream buffered before a log segment is written"},
    {"ORVANE_PROMQL_TIMEOUT_MS", "milliseconds", "120000", "1 or more (0 gives the default)", "Longest a PromQL query of the observability listener may run"},
    // ---- Wire protocols (off when unset; 1/on/yes/true = the default
    // address, a bare number = that port on 127.0.0.1, 0/no/off/false = off)
    {"ORVANE_PGWIRE_ADDR", "address", "none (off)", "host:port, port, on or off", "PostgreSQL wire listener (on: 127.0.0.1:5433)"},
    {"ORVANE_SQLITE_ADDR", "address", "none (off)", "host:port, port, on or off", "SQLite-dialect SQL listener (on: 127.0.0.1:5461)"},
    {"ORVANE_MYSQL_ADDR", "address", "none (off)", "host:port, port, on or off", "MySQL wire listener (on: 127.0.0.1:3306)"},
    {"ORVANE_MSSQL_ADDR", "address", "none (off)", "host:port, port, on or off", "TDS wire listener (on: 127.0.0.1:1433)"},
    {"ORVANE_AMQP_ADDR", "address", "none (off)", "host:port, port, on or off", "AMQP 0.9.1 listener (on: 127.0.0.1:5672)"},
    {"ORVANE_BOLT_ADDR", "address", "none (off)", "host:port, port, on or off", "Bolt listener (on: 127.0.0.1:7687)"},
    {"ORVANE_REDIS_ADDR", "address", "none (off)", "host:port, port, on or off", "Redis RESP listener (on: 127.0.0.1:6379)"},
    {"ORVANE_MQTT_ADDR", "address", "none (off)", "host:port, port, on or off", "MQTT 3.1.1 listener (on: 127.0.0.1:1883)"},
    {"ORVANE_STOMP_ADDR", "address", "none (off)", "host:port, port, on or off", "STOMP 1.2 listener (on: 127.0.0.1:61613)"},
    {"ORVANE_S3_ADDR", "address", "none (off)", "host:port, port, on or off", "S3-compatible REST listener (on: 127.0.0.1:9000)"},
    {"ORVANE_KVCACHE_ADDR", "address", "none (off)", "host:port, port, on or off", "Shared KV-cache listener (on: 127.0.0.1:9130)"},
};

}  // namespace

std::span<const SettingDecl> settings_table() { return kSettings; }

const SettingDecl* find_setting(std::string_view name) {
  for (const auto& s : kSettings)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> setting_text(std::string_view name) {
  const SettingDecl* s = find_setting(name);
  if (!s) throw std::logic_error("setting " + std::string(name) + " is not declared in the settings table");
  const char* v = std::getenv(std::string(s->name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string settings_help_text() {
  std::string out = "Settings (environment variables):\n";
  for (const auto& s : kSettings) {
    out += "  ";
    out += s.name;
    out += " (";
    out += s.kind;
    out += ", default ";
    out += s.default_value;
    if (!s.range.empty()) {
      out += "; ";
      out += s.range;
    }
    out += ")\n      ";
    out += s.doc;
    out += "\n";
  }
  return out;
}

std::string settings_markdown() {
  std::string out =
      "## Settings\n\n"
      "Read once at start-up from the environment; the command line wins where an option exists.\n"
      "This section is generated from the server's settings table (`orvane_server --help` prints the same).\n\n"
      "| Setting | Kind | Default | Accepted | What it does |\n"
      "| --- | --- | --- | --- | --- |\n";
  for (const auto& s : kSettings) {
    out += "| `";
    out += s.name;
    out += "` | ";
    out += s.kind;
    out += " | ";
    out += s.default_value;
    out += " | ";
    out += s.range;
    out += " | ";
    out += s.doc;
    out += " |\n";
  }
  return out;
}

}  // namespace ov::server
