#include "server/access/access.hpp"

#include <cctype>

#include "ov/method/method.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/util/hex.hpp"

namespace ov::server {
namespace {
using ov::method::WriteRule;

WriteRule write_rule_of(std::string_view method) {
  const auto ix = ov::method::method_index(method);
  return ix ? ov::method::operation_descriptor(*ix).write_rule : WriteRule::Never;
}

bool mining_write(const OperationFacts& op) {
  if (write_rule_of(op.method) != WriteRule::Writeback || !op.writeback.value_or(false)) return false;
  if (op.method == "MineText") return op.algorithm != "tfidf";
  if (op.method == "MineSubgraph") return op.algorithm == "gspan";
  return true;
}

std::string agent_text(const std::optional<std::string>& agent) {
  return (agent && !agent->empty()) ? *agent : std::string("<anonymous>");
}
}  // namespace

bool is_graph_write_method(const OperationFacts& op) {
  return write_rule_of(op.method) == WriteRule::Recorded || mining_write(op);
}

bool is_write_request(const OperationFacts& op, bool (*sql_is_write)(std::string_view)) {
  const WriteRule rule = write_rule_of(op.method);
  if (rule == WriteRule::Recorded || rule == WriteRule::Always) return true;
  if (op.method == "Sql") return sql_is_write ? sql_is_write(op.text) : false;
  if (op.method == "CypherQuery") return cypher_has_write_clause(op.text);
  if (op.method == "GraphQl") return graphql_is_mutation(op.text);
  return mining_write(op);
}

bool cypher_has_write_clause(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  auto is_word_start = [](unsigned char c) { return std::isalpha(c) || c == '_'; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\'' || c == '"') {
      ++i;
      while (i < n && t[i] != static_cast<char>(c)) i += (t[i] == '\\') ? 2 : 1;
      ++i;
    } else if (c == '`') {
      ++i;
      while (i < n && t[i] != '`') ++i;
      ++i;
    } else if (c < 0x80 && is_word_start(c)) {
      size_t start = i;
      while (i < n && static_cast<unsigned char>(t[i]) < 0x80 &&
             (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_'))
        ++i;
      std::string w(t.substr(start, i - start));
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (w == "CREATE" || w == "MERGE" || w == "DELETE" || w == "DETACH" || w == "REMOVE" || w == "SET") return true;
    } else {
      ++i;
    }
  }
  return false;
}

bool graphql_is_mutation(std::string_view d) {
  // Skip ignored tokens (white space, commas, byte-order mark, comments).
  size_t i = 0;
  for (;;) {
    while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == ','))
      ++i;
    if (d.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      i += 3;
      continue;
    }
    if (i < d.size() && d[i] == '#') {
      while (i < d.size() && d[i] != '\n' && d[i] != '\r') ++i;
      continue;
    }
    break;
  }
  std::string_view rest = d.substr(i);
  if (rest.substr(0, 8) != "mutation") return false;
  if (rest.size() == 8) return false;  // a bare keyword is not a document
  unsigned char next = static_cast<unsigned char>(rest[8]);
  return !(std::isalnum(next) || next == '_');
}

Status require_graph_access(const AccessPolicy& policy, const std::optional<std::string>& agent,
                            std::string_view graph, persistence::GraphType type,
                            const std::optional<std::string>& owner, bool write) {
  if (!policy.has_identities()) return {};
  if (policy.check_graph_access(agent.value_or(""), graph, type, owner, write)) return {};
  ov::stream::access_denied_total_metric().inc();
  return Error("ACCESS_DENIED: agent '" + agent_text(agent) + "' lacks " + (write ? "write" : "read") +
               " access to graph '" + std::string(graph) + "'");
}

bool needs_admin_capability(std::string_view cap) {
  return cap == "security:admin" || (cap.size() >= 6 && cap.substr(0, 6) == "admin:");
}

Status require_admin_capability(const AccessPolicy& policy, const std::optional<std::string>& agent,
                                std::string_view capability) {
  if (!policy.has_identities()) return {};
  if (agent && !agent->empty() && policy.has_admin_capability(*agent)) return {};
  ov::stream::access_denied_total_metric().inc();
  return Error("ACCESS_DENIED: agent '" + agent_text(agent) + "' lacks admin capability required for '" +
               std::string(capability) + "'");
}

std::optional<std::string> trusted_agent(std::string_view secret, const AuthSubject& req) {
  const std::optional<std::string> sent = (req.agent_id && req.agent_id->has_value()) ? *req.agent_id : std::nullopt;
  if (secret.empty()) return sent;
  std::string_view token = req.auth_token;
  if (token.size() < 4 || token.substr(0, 4) != "ov1.") return std::nullopt;
  auto json = ov::util::from_hex(token.substr(4));
  if (!json) return std::nullopt;
  auto env = parse_envelope_json(*json);
  if (!env || env->principal.empty() || !sent || *sent != env->principal) return std::nullopt;
  return env->principal;
}

}  // namespace ov::server
