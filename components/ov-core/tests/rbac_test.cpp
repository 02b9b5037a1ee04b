#include <gtest/gtest.h>

#include "ov/core/rbac.hpp"

using namespace ov::core;
using ov::types::AccessTarget;
using ov::types::ResourceSelector;

namespace {
Grant grant(const char* role, ResourceSelector r, RbacAction a, GrantEffect e) { return Grant{role, std::move(r), a, e}; }
constexpr auto kAllow = GrantEffect::Allow;
constexpr auto kDeny = GrantEffect::Deny;
}  // namespace

TEST(CoreRbac, GrantEvaluationOrder) {
  using R = ResourceSelector;
  using A = RbacAction;
  struct Case {
    const char* name;
    std::vector<Grant> grants;
    std::vector<std::string> roles;
    AccessTarget target;
    A action;
    std::optional<GrantEffect> expected;
  } cases[] = {
      {"graph allow beats pattern deny",
       {grant("r", R::pattern("team:*"), A::Read, kDeny), grant("r", R::graph("team:alpha"), A::Read, kAllow)},
       {"r"}, {"team:alpha", {}}, A::Read, kAllow},
      {"pattern deny beats all allow",
       {grant("r", R::all(), A::Read, kAllow), grant("r", R::pattern("team:*"), A::Read, kDeny)},
       {"r"}, {"team:alpha", {}}, A::Read, kDeny},
      {"deny wins at equal specificity, allow first",
       {grant("r", R::all(), A::Write, kAllow), grant("r", R::all(), A::Write, kDeny)},
       {"r"}, {"g", {}}, A::Write, kDeny},
      {"deny wins at equal specificity, deny first",
       {grant("r", R::all(), A::Write, kDeny), grant("r", R::all(), A::Write, kAllow)},
       {"r"}, {"g", {}}, A::Write, kDeny},
      {"write grant does not decide read", {grant("r", R::all(), A::Write, kAllow)}, {"r"}, {"g", {}}, A::Read, {}},
      {"no roles", {grant("r", R::all(), A::Read, kAllow)}, {}, {"g", {}}, A::Read, {}},
      {"undefined role still covered", {grant("ghost", R::all(), A::Read, kAllow)}, {"ghost"}, {"g", {}}, A::Read, kAllow},
      {"label grant needs a label", {grant("r", R::label("L"), A::Read, kAllow)}, {"r"}, {"g", {}}, A::Read, {}},
      {"label grant with label", {grant("r", R::label("L"), A::Read, kDeny), grant("r", R::all(), A::Read, kAllow)},
       {"r"}, {"g", std::string("L")}, A::Read, kDeny},
      {"prefix pattern misses", {grant("r", R::pattern("team:*"), A::Read, kAllow)}, {"r"}, {"my-team", {}}, A::Read, {}},
      {"star covers all", {grant("r", R::pattern("*"), A::Admin, kAllow)}, {"r"}, {"__admin__", {}}, A::Admin, kAllow},
      {"middle star is literal", {grant("r", R::pattern("a*b"), A::Read, kAllow)}, {"r"}, {"axb", {}}, A::Read, {}},
      {"middle star exact name", {grant("r", R::pattern("a*b"), A::Read, kAllow)}, {"r"}, {"a*b", {}}, A::Read, kAllow},
      {"inherited through parents", {grant("base", R::all(), A::Read, kAllow)}, {"child"}, {"g", {}}, A::Read, kAllow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RbacGrantModel p;
    add_role(p, Role{"child", {"mid"}});
    add_role(p, Role{"mid", {"base", "child"}});  // a cycle ends
    for (const auto& g : c.grants) add_grant(p, g);
    EXPECT_EQ(evaluate_agent_grants(p, c.roles, c.target, c.action), c.expected);
    // The decision depends on the set of matching grants, not their order.
    RbacGrantModel rev;
    rev.roles = p.roles;
    for (auto it = c.grants.rbegin(); it != c.grants.rend(); ++it) add_grant(rev, *it);
    EXPECT_EQ(evaluate_agent_grants(rev, c.roles, c.target, c.action), c.expected);
  }
}

TEST(CoreRbac, RolesAndGrantsChange) {
  RbacGrantModel p;
  auto g = grant("r", ResourceSelector::graph("g"), RbacAction::Read, kAllow);
  add_grant(p, g);
  add_grant(p, g);
  EXPECT_EQ(p.grants.size(), 1u);
  // All selectors carry no text that matters.
  add_grant(p, grant("r", ResourceSelector{ResourceSelector::Kind::All, "x"}, RbacAction::Read, kAllow));
  add_grant(p, grant("r", ResourceSelector{ResourceSelector::Kind::All, "y"}, RbacAction::Read, kAllow));
  EXPECT_EQ(p.grants.size(), 2u);
  EXPECT_TRUE(remove_grant(p, g));
  EXPECT_FALSE(remove_grant(p, g));
  EXPECT_EQ(p.grants.size(), 1u);

  add_role(p, Role{"r", {"a"}});
  add_role(p, Role{"r", {"b"}});
  EXPECT_EQ(p.roles.at("r").parents, std::vector<std::string>{"b"});
}

TEST(CoreRbac, RemovingARoleRevokesItsGrants) {
  RbacGrantModel p;
  add_role(p, Role{"admin", {"reader"}});
  add_role(p, Role{"reader", {}});
  add_grant(p, grant("admin", ResourceSelector::all(), RbacAction::Write, kAllow));
  add_grant(p, grant("reader", ResourceSelector::all(), RbacAction::Read, kAllow));
  AccessTarget t{"g", {}};
  EXPECT_EQ(evaluate_agent_grants(p, {"admin"}, t, RbacAction::Write), kAllow);
  EXPECT_EQ(evaluate_agent_grants(p, {"admin"}, t, RbacAction::Read), kAllow);
  remove_role(p, "admin");
  EXPECT_FALSE(evaluate_agent_grants(p, {"admin"}, t, RbacAction::Write));
  EXPECT_FALSE(evaluate_agent_grants(p, {"admin"}, t, RbacAction::Read));
  EXPECT_EQ(evaluate_agent_grants(p, {"reader"}, t, RbacAction::Read), kAllow);
  EXPECT_EQ(p.grants.size(), 1u);
  remove_role(p, "nobody");
  EXPECT_EQ(p.roles.size(), 1u);
}
