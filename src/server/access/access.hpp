// Request classification (does it write?) and the access checks that turn
// the policy's decisions into the caller's error texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"
#include "server/config/auth.hpp"
#include "server/persistence/backend.hpp"

namespace ov::server {

// The parts of a request operation that classification reads. The request
// vocabulary fills it from a `Method`; only the fields of the operation at
// hand matter.
struct OperationFacts {
  std::string_view method = {};        // variant name, e.g. "AddNode", "Sql", "MineText"
  std::string_view text = {};          // Sql / CypherQuery / GraphQl text
  std::optional<bool> writeback = {};  // mining params, when the variant has the flag
  std::string_view algorithm = {};     // MineText / MineSubgraph
};

// Access-control notion: the request changes state (admission lane and the
// per-graph access kind). `sql_is_write` classifies Sql texts (the SQL
// statement classifier); without one, Sql counts as a read.
bool is_write_request(const OperationFacts& op, bool (*sql_is_write)(std::string_view) = nullptr);
// The operation itself must be recorded with the persistence backend.
bool is_graph_write_method(const OperationFacts& op);

bool cypher_has_write_clause(std::string_view text);
// True when the document's leading operation keyword is `mutation`.
bool graphql_is_mutation(std::string_view document);

// The policy as the checks see it; the role-based policy implements it.
class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  virtual bool has_identities() const = 0;
  virtual bool check_graph_access(std::string_view agent, std::string_view graph, persistence::GraphType type,
                                  const std::optional<std::string>& owner, bool write) const = 0;
  virtual bool has_admin_capability(std::string_view agent) const = 0;
};

// The role-based policy of the server state as an AccessPolicy.
class RbacAccessPolicy : public AccessPolicy {
 public:
  explicit RbacAccessPolicy(const ov::core::registry::RbacPolicyState& p) : p_(p) {}
  bool has_identities() const override { return !p_.identities.empty(); }
  bool check_graph_access(std::string_view agent, std::string_view graph, persistence::GraphType type,
                          const std::optional<std::string>& owner, bool write) const override {
    return p_.check_graph_access(agent, graph, type, owner, write);
  }
  bool has_admin_capability(std::string_view agent) const override { return p_.is_admin(agent); }

 private:
  const ov::core::registry::RbacPolicyState& p_;
};

Status require_graph_access(const AccessPolicy& policy, const std::optional<std::string>& agent,
                            std::string_view graph, persistence::GraphType type,
                            const std::optional<std::string>& owner, bool write);
bool needs_admin_capability(std::string_view capability);
Status require_admin_capability(const AccessPolicy& policy, const std::optional<std::string>& agent,
                                std::string_view capability);

// The agent id that access checks may rely on, for a request that passed
// verify_request_auth: with authentication off, the id as sent; with a
// signed envelope naming a principal, that principal (which must equal the
// id); otherwise none, so the request counts as anonymous — a legacy token
// or an envelope without principal binds no agent.
std::optional<std::string> trusted_agent(std::string_view secret, const AuthSubject& req);

}  // namespace ov::server
