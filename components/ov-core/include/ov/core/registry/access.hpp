// Role-based access policy: roles, grants and agent identities, the graph
// and node access decisions read from them, and the policy's saved form in
// the embedded key-value store (table "rbac_v1").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/core/rbac.hpp"
#include "ov/kvs/kvs.hpp"
#include "ov/types/property_filter.hpp"
#include "ov/util/result.hpp"

namespace ov::core::registry {

enum class GraphType : std::uint8_t { Agent = 0, Team = 1, Global = 2, Commons = 3 };
std::string_view graph_type_name(GraphType t);
std::optional<GraphType> parse_graph_type(std::string_view wire_name);

using ov::types::ResourceSelector;
using ov::types::AccessTarget;

using ov::core::GrantEffect;
using ov::core::Grant;
using ov::core::RbacAction;
using ov::core::RbacGrantModel;
using ov::core::Role;

struct AgentRole {
  enum class Kind : std::uint8_t { System, Manager, Agent };
  Kind kind = Kind::Agent;
  std::vector<std::string> subordinates;  // Manager only
};

struct AgentIdentity {
  std::string agent_id;
  AgentRole role;
  std::vector<std::string> teams;
  std::vector<std::string> roles;
};

struct NodeAccessMeta {
  std::vector<std::string> grants;
  std::optional<std::string> owner;
  bool is_public = true;
  bool has_acl_keys = false;
  bool operator==(const NodeAccessMeta&) const = default;
};

inline constexpr const char* kRbacTable = "rbac_v1";

// Roles and grants (with their own small operations) come from the grant
// model; identities, the store handle and the node default live here.
struct RbacPolicyState : RbacGrantModel {
  std::unordered_map<std::string, AgentIdentity> identities;
  std::optional<ov::kvs::Store> store;
  bool rls_default_deny = true;
  // Raised by every change of identities, roles or grants: answers cached
  // under an older revision were filtered by another policy.
  std::uint64_t revision = 0;

  // ---- decisions
  bool check_graph_access(std::string_view agent, std::string_view graph, GraphType type,
                          const std::optional<std::string>& owner, bool write) const;
  bool is_manager_of(std::string_view manager, std::string_view subject) const;
  bool is_admin(std::string_view agent) const;
  bool can_read_node(std::string_view agent, const NodeAccessMeta& meta) const;
  void filter_view_by_node_acl(std::string_view agent, GraphView& view) const;
  // Allow / Deny / no decision.
  std::optional<GrantEffect> evaluate_agent_grants(const std::vector<std::string>& roles, const AccessTarget& target,
                                                   RbacAction action) const;

  // ---- changes, each followed by a save whose failure is returned
  ov::Status upsert_identity(AgentIdentity identity);
  ov::Status add_role(Role role);
  ov::Status remove_role(std::string_view name);
  ov::Status add_grant(Grant grant);
  // Saves only when something was removed; true when it was.
  ov::Result<bool> remove_grant(const Grant& grant);
};

NodeAccessMeta parse_node_access_meta(ByteView properties);

// Refusal texts of the request handlers; an empty agent id reads "<anonymous>".
std::string graph_access_denied_text(std::string_view agent, bool write, std::string_view graph);
std::string admin_denied_text(std::string_view agent, std::string_view capability);
// ORVANE_RLS_DEFAULT_DENY: off only for "0", "no", "off", "false" (trimmed, any case).
bool parse_rls_default_deny(const char* value);

// ---- saved form
std::string rbac_policy_json(const RbacPolicyState& p);
std::string rbac_identities_json(const RbacPolicyState& p);
// No store: nothing written, success.
ov::Status persist_rbac_policy(const RbacPolicyState& p);
ov::Status load_rbac_policy(RbacPolicyState& p);

// ---- JSON-path predicates
struct PathSegment {
  enum class Kind : std::uint8_t { Name, Index, Wildcard };
  Kind kind = Kind::Name;
  std::string name;
  std::uint64_t index = 0;
  bool operator==(const PathSegment&) const = default;
};
std::optional<std::vector<PathSegment>> json_path_parse(std::string_view text);
std::vector<const ov::types::Value*> json_path_select(const ov::types::Value& v, std::string_view path);
bool json_path_equals(const ov::types::Value& v, std::string_view path, const ov::types::Value& expected);
bool json_path_contains(const ov::types::Value& v, std::string_view path, const ov::types::Value& expected);
bool json_value_contains(const ov::types::Value& a, const ov::types::Value& b);
std::optional<std::string> json_scalar_text(const ov::types::Value& v);

}  // namespace ov::core::registry
