// Roles, grants and the grant evaluation of the access-control policy.
// The policy record that holds them (with the identities and its storage)
// embeds RbacGrantModel.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/types/property_filter.hpp"

namespace ov::core {

enum class RbacAction : std::uint8_t { Read, Write, Admin };
enum class GrantEffect : std::uint8_t { Allow, Deny };

struct Role {
  std::string name;
  std::vector<std::string> parents;
  bool operator==(const Role&) const = default;
};

struct Grant {
  std::string role;
  ov::types::ResourceSelector resource;
  RbacAction action = RbacAction::Read;
  GrantEffect effect = GrantEffect::Allow;
};
bool operator==(const Grant& a, const Grant& b);

struct RbacGrantModel {
  std::unordered_map<std::string, Role> roles;
  std::vector<Grant> grants;  // in the order they were added; no two equal
};

void add_role(RbacGrantModel& policy, Role role);
// Also drops the grants naming the role: a revoked role must stop
// granting, also to agents that still carry its name.
void remove_role(RbacGrantModel& policy, std::string_view name);
void add_grant(RbacGrantModel& policy, Grant grant);
bool remove_grant(RbacGrantModel& policy, const Grant& grant);

// Allow, Deny, or nullopt for no decision.
std::optional<GrantEffect> evaluate_agent_grants(const RbacGrantModel& policy,
                                                 const std::vector<std::string>& agent_roles,
                                                 const ov::types::AccessTarget& target, RbacAction action);

}  // namespace ov::core
