#include "ov/core/rbac.hpp"

#include <algorithm>
#include <unordered_set>

namespace ov::core {

bool operator==(const Grant& a, const Grant& b) {
  if (a.role != b.role || a.action != b.action || a.effect != b.effect) return false;
  if (a.resource.kind != b.resource.kind) return false;
  return a.resource.kind == ov::types::ResourceSelector::Kind::All || a.resource.text == b.resource.text;
}

void add_role(RbacGrantModel& policy, Role role) {
  std::string key = role.name;
  policy.roles.insert_or_assign(std::move(key), std::move(role));
}

void remove_role(RbacGrantModel& policy, std::string_view name) {
  auto it = policy.roles.find(std::string(name));
  if (it != policy.roles.end()) policy.roles.erase(it);
  std::erase_if(policy.grants, [&](const Grant& g) { return g.role == name; });
}

void add_grant(RbacGrantModel& policy, Grant grant) {
  if (std::find(policy.grants.begin(), policy.grants.end(), grant) != policy.grants.end()) return;
  policy.grants.push_back(std::move(grant));
}

bool remove_grant(RbacGrantModel& policy, const Grant& grant) {
  return std::erase(policy.grants, grant) > 0;
}

std::optional<GrantEffect> evaluate_agent_grants(const RbacGrantModel& policy,
                                                 const std::vector<std::string>& agent_roles,
                                                 const ov::types::AccessTarget& target, RbacAction action) {
  std::unordered_set<std::string> closure;
  std::vector<std::string> stack(agent_roles.begin(), agent_roles.end());
  while (!stack.empty()) {
    std::string r = std::move(stack.back());
    stack.pop_back();
    if (closure.count(r)) continue;
    auto it = policy.roles.find(r);
    closure.insert(r);
    if (it != policy.roles.end())
      for (const auto& p : it->second.parents)
        if (!closure.count(p)) stack.push_back(p);
  }
  if (closure.empty()) return std::nullopt;
  std::optional<GrantEffect> decision;
  int best = -1;
  for (const auto& g : policy.grants) {
    if (g.action != action || !closure.count(g.role)) continue;
    if (!ov::types::resource_selector_matches(g.resource, target)) continue;
    int spec = int(g.resource.kind);
    if (spec > best) {
      best = spec;
      decision = g.effect;
    } else if (spec == best && g.effect == GrantEffect::Deny) {
      decision = GrantEffect::Deny;
    }
  }
  return decision;
}

}  // namespace ov::core
