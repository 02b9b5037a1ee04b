#include "server/dispatch/access_admin.hpp"

#include "ov/codec/engine.hpp"
#include "ov/server/server_records.hpp"
#include "ov/util/log.hpp"

namespace ov::server::dispatch {

using transport::Json;
using transport::Response;

namespace {

constexpr std::string_view kLogTarget = "orvane::server::dispatch";

namespace reg_ns = ov::core::registry;

reg_ns::AgentRole core_role(const ov::method::AgentRole& r) {
  reg_ns::AgentRole out;
  switch (r.index()) {
    case ov::method::AgentRole::kSystem: out.kind = reg_ns::AgentRole::Kind::System; break;
    case ov::method::AgentRole::kManager:
      out.kind = reg_ns::AgentRole::Kind::Manager;
      out.subordinates = r.if_Manager()->subordinates;
      break;
    default: out.kind = reg_ns::AgentRole::Kind::Agent; break;
  }
  return out;
}

ov::types::ResourceSelector core_selector(const ov::method::ResourceSelector& s) {
  switch (s.index()) {
    case ov::method::ResourceSelector::kPattern: return ov::types::ResourceSelector::pattern(*s.if_Pattern());
    case ov::method::ResourceSelector::kLabel: return ov::types::ResourceSelector::label(*s.if_Label());
    case ov::method::ResourceSelector::kGraph: return ov::types::ResourceSelector::graph(*s.if_Graph());
    default: return ov::types::ResourceSelector::all();
  }
}

ov::core::Grant core_grant(const ov::method::Grant& g) {
  ov::core::Grant out;
  out.role = g.role;
  out.resource = core_selector(g.resource);
  out.action = g.action == ov::method::RbacAction::Write   ? ov::core::RbacAction::Write
               : g.action == ov::method::RbacAction::Admin ? ov::core::RbacAction::Admin
                                                           : ov::core::RbacAction::Read;
  out.effect = g.effect == ov::method::GrantEffect::Deny ? ov::core::GrantEffect::Deny : ov::core::GrantEffect::Allow;
  return out;
}

ov::method::Grant method_grant(const ov::core::Grant& g) {
  using K = ov::types::ResourceSelector::Kind;
  using Sel = ov::method::ResourceSelector;
  ov::method::Grant out;
  out.role = g.role;
  out.resource = g.resource.kind == K::Pattern ? Sel::make_Pattern(g.resource.text)
                 : g.resource.kind == K::Label ? Sel::make_Label(g.resource.text)
                 : g.resource.kind == K::Graph ? Sel::make_Graph(g.resource.text)
                                               : Sel::make_All();
  out.action = g.action == ov::core::RbacAction::Write   ? ov::method::RbacAction::Write
               : g.action == ov::core::RbacAction::Admin ? ov::method::RbacAction::Admin
                                                         : ov::method::RbacAction::Read;
  out.effect = g.effect == ov::core::GrantEffect::Deny ? ov::method::GrantEffect::Deny : ov::method::GrantEffect::Allow;
  return out;
}

std::string persist_failed(const ov::Status& st) { return "failed to persist access policy: " + st.message(); }

}  // namespace

Response register_identity(const ov::method::RegisterIdentityParams& p, std::uint64_t id, const StateHandle& state) {
  std::string role = std::string(p.role.index() == ov::method::AgentRole::kSystem    ? "System"
                                 : p.role.index() == ov::method::AgentRole::kManager ? "Manager"
                                                                                      : "Agent");
  if (const auto* mgr = p.role.if_Manager()) {
    role += "[";
    for (std::size_t i = 0; i < mgr->subordinates.size(); ++i) role += (i ? ", " : "") + mgr->subordinates[i];
    role += "]";
  }
  // The signature is credential material: it never reaches the log.
  ov::log::info(kLogTarget, "RegisterIdentity: agent_id={}, role={}, signature=<redacted>", p.agent_id, role);
  reg_ns::AgentIdentity identity{p.agent_id, core_role(p.role), p.teams, p.roles};
  auto st = state->write([&](ServerState& s) { return s.rbac.upsert_identity(std::move(identity)); });
  if (!st.ok()) return Response::fail(id, persist_failed(st));
  return Response::ok(id, std::string("registered"));
}

Response rbac_admin(const ov::method::RbacAdminParams& p, std::uint64_t id, const StateHandle& state) {
  const auto& op = p.op;
  switch (op.index()) {
    case ov::method::RbacAdminOp::kAddRole: {
      ov::core::Role role{op.if_AddRole()->name, op.if_AddRole()->parents};
      auto st = state->write([&](ServerState& s) { return s.rbac.add_role(std::move(role)); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return Response::ok(id, std::string("role_added"));
    }
    case ov::method::RbacAdminOp::kRemoveRole: {
      auto st = state->write([&](ServerState& s) { return s.rbac.remove_role(*op.if_RemoveRole()); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return Response::ok(id, std::string("role_removed"));
    }
    case ov::method::RbacAdminOp::kAddGrant: {
      auto st = state->write([&](ServerState& s) { return s.rbac.add_grant(core_grant(*op.if_AddGrant())); });
      if (!st.ok()) return Response::fail(id, persist_failed(st));
      return Response::ok(id, std::string("grant_added"));
    }
    case ov::method::RbacAdminOp::kRemoveGrant: {
      auto r = state->write([&](ServerState& s) { return s.rbac.remove_grant(core_grant(*op.if_RemoveGrant())); });
      if (!r.ok()) return Response::fail(id, "failed to persist access policy: " + r.message());
      return Response::ok(id, ov::codec::json_of(records::GrantRemoved{r.value()}));
    }
    default: {
      Json list = state->read([](const ServerState& s) {
        const reg_ns::RbacPolicyState& pol = s.rbac;
        ov::method::RbacPolicyListing listing;
        for (const auto& g : pol.grants) listing.grants.push_back(method_grant(g));
        for (const auto& [name, r] : pol.roles) listing.roles.push_back({r.name, {r.parents.begin(), r.parents.end()}});
        return ov::codec::json_of(listing);
      });
      return Response::ok(id, std::move(list));
    }
  }
}

}  // namespace ov::server::dispatch
