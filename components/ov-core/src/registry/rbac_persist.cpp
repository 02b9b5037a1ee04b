#include <map>
#include <nlohmann/json.hpp>

#include "ov/core/registry/access.hpp"

namespace ov::core::registry {

namespace {

using OJson = nlohmann::ordered_json;

OJson selector_json(const ResourceSelector& s) {
  switch (s.kind) {
    case ResourceSelector::Kind::All: return "All";
    case ResourceSelector::Kind::Pattern: return OJson{{"Pattern", s.text}};
    case ResourceSelector::Kind::Label: return OJson{{"Label", s.text}};
    case ResourceSelector::Kind::Graph: return OJson{{"Graph", s.text}};
  }
  return "All";
}

const char* action_text(RbacAction a) {
  return a == RbacAction::Read ? "Read" : a == RbacAction::Write ? "Write" : "Admin";
}

OJson identity_json(const AgentIdentity& id) {
  OJson role;
  switch (id.role.kind) {
    case AgentRole::Kind::System: role = "System"; break;
    case AgentRole::Kind::Agent: role = "Agent"; break;
    case AgentRole::Kind::Manager:
      role = OJson::object();
      role["Manager"] = OJson{{"subordinates", id.role.subordinates}};
      break;
  }
  OJson o = OJson::object();
  o["agent_id"] = id.agent_id;
  o["role"] = role;
  o["teams"] = id.teams;
  o["roles"] = id.roles;
  return o;
}

// ---- reading: every shape is checked; a mismatch names the key and cause.
using J = nlohmann::json;

ov::Result<std::vector<std::string>> strings(const J& j, std::string_view what) {
  if (!j.is_array()) return ov::Error(std::string(what) + " is not an array");
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return ov::Error(std::string(what) + " holds a non-text element");
    out.push_back(e.get<std::string>());
  }
  return out;
}

const J* member(const J& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

ov::Result<ResourceSelector> read_selector(const J& j) {
  if (j.is_string() && j.get<std::string>() == "All") return ResourceSelector::all();
  if (j.is_object() && j.size() == 1) {
    const auto& [k, v] = *j.items().begin();
    if (v.is_string()) {
      if (k == "Pattern") return ResourceSelector::pattern(v.get<std::string>());
      if (k == "Label") return ResourceSelector::label(v.get<std::string>());
      if (k == "Graph") return ResourceSelector::graph(v.get<std::string>());
    }
  }
  return ov::Error("unknown resource selector");
}

ov::Result<Grant> read_grant(const J& j) {
  if (!j.is_object()) return ov::Error("grant is not an object");
  const J* role = member(j, "role");
  const J* res = member(j, "resource");
  const J* act = member(j, "action");
  const J* eff = member(j, "effect");
  if (!role || !role->is_string() || !res || !act || !act->is_string() || !eff || !eff->is_string())
    return ov::Error("grant lacks a field");
  Grant g;
  g.role = role->get<std::string>();
  OV_ASSIGN_OR_RETURN(g.resource, read_selector(*res));
  std::string a = act->get<std::string>(), e = eff->get<std::string>();
  if (a == "Read") g.action = RbacAction::Read;
  else if (a == "Write") g.action = RbacAction::Write;
  else if (a == "Admin") g.action = RbacAction::Admin;
  else return ov::Error("unknown action '" + a + "'");
  if (e == "Allow") g.effect = GrantEffect::Allow;
  else if (e == "Deny") g.effect = GrantEffect::Deny;
  else return ov::Error("unknown effect '" + e + "'");
  return g;
}

ov::Result<AgentIdentity> read_identity(const J& j) {
  if (!j.is_object()) return ov::Error("identity is not an object");
  const J* id = member(j, "agent_id");
  const J* role = member(j, "role");
  const J* teams = member(j, "teams");
  const J* roles = member(j, "roles");
  if (!id || !id->is_string() || !role || !teams || !roles) return ov::Error("identity lacks a field");
  AgentIdentity out;
  out.agent_id = id->get<std::string>();
  if (role->is_string() && role->get<std::string>() == "System") {
    out.role.kind = AgentRole::Kind::System;
  } else if (role->is_string() && role->get<std::string>() == "Agent") {
    out.role.kind = AgentRole::Kind::Agent;
  } else if (role->is_object() && role->size() == 1 && role->contains("Manager")) {
    const J& m = (*role)["Manager"];
    const J* subs = m.is_object() ? member(m, "subordinates") : nullptr;
    if (!subs) return ov::Error("manager role lacks subordinates");
    out.role.kind = AgentRole::Kind::Manager;
    OV_ASSIGN_OR_RETURN(out.role.subordinates, strings(*subs, "subordinates"));
  } else {
    return ov::Error("unknown agent role");
  }
  OV_ASSIGN_OR_RETURN(out.teams, strings(*teams, "teams"));
  OV_ASSIGN_OR_RETURN(out.roles, strings(*roles, "roles"));
  return out;
}

ov::Status parse_policy(std::string_view text, RbacPolicyState& into) {
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return ov::Error("value is not valid JSON");
  if (!j.is_object()) return ov::Error("value is not a JSON object");
  const J* roles = member(j, "roles");
  const J* grants = member(j, "grants");
  if (!roles || !roles->is_object() || !grants || !grants->is_array())
    return ov::Error("value lacks \"roles\" or \"grants\"");
  for (const auto& [name, r] : roles->items()) {
    if (!r.is_object()) return ov::Error("role '" + name + "' is not an object");
    const J* rn = member(r, "name");
    const J* parents = member(r, "parents");
    if (!rn || !rn->is_string() || !parents) return ov::Error("role '" + name + "' lacks a field");
    Role role;
    role.name = rn->get<std::string>();
    OV_ASSIGN_OR_RETURN(role.parents, strings(*parents, "parents"));
    into.roles.insert_or_assign(name, std::move(role));
  }
  for (const auto& g : *grants) {
    OV_ASSIGN_OR_RETURN(Grant grant, read_grant(g));
    into.grants.push_back(std::move(grant));
  }
  return {};
}

ov::Status parse_identities(std::string_view text, RbacPolicyState& into) {
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return ov::Error("value is not valid JSON");
  if (!j.is_object()) return ov::Error("value is not a JSON object");
  for (const auto& [name, v] : j.items()) {
    OV_ASSIGN_OR_RETURN(AgentIdentity id, read_identity(v));
    into.identities.insert_or_assign(name, std::move(id));
  }
  return {};
}

}  // namespace

std::string rbac_policy_json(const RbacPolicyState& p) {
  OJson roles = OJson::object();
  for (const auto& [name, r] : p.roles) {
    OJson o = OJson::object();
    o["name"] = r.name;
    o["parents"] = r.parents;
    roles[name] = std::move(o);
  }
  OJson grants = OJson::array();
  for (const auto& g : p.grants) {
    OJson o = OJson::object();
    o["role"] = g.role;
    o["resource"] = selector_json(g.resource);
    o["action"] = action_text(g.action);
    o["effect"] = g.effect == GrantEffect::Allow ? "Allow" : "Deny";
    grants.push_back(std::move(o));
  }
  OJson top = OJson::object();
  top["roles"] = std::move(roles);
  top["grants"] = std::move(grants);
  return top.dump();
}

std::string rbac_identities_json(const RbacPolicyState& p) {
  std::map<std::string, const AgentIdentity*> ordered;
  for (const auto& [k, v] : p.identities) ordered.emplace(k, &v);
  OJson top = OJson::object();
  for (const auto& [k, v] : ordered) top[k] = identity_json(*v);
  return top.dump();
}

ov::Status persist_rbac_policy(const RbacPolicyState& p) {
  if (!p.store) return {};
  std::string policy, identities;
  try {
    policy = rbac_policy_json(p);
    identities = rbac_identities_json(p);
  } catch (const std::exception& e) {
    // Texts that are not valid UTF-8 cannot be written as JSON.
    return ov::Error(std::string("rbac policy encoding failed: ") + e.what());
  }
  ov::kvs::Store store = *p.store;
  OV_ASSIGN_OR_RETURN(ov::kvs::WriteTxn txn, store.begin_write());
  OV_ASSIGN_OR_RETURN(ov::kvs::Table t, txn.open_table(kRbacTable, true));
  OV_TRY(txn.put(t, "policy", policy));
  OV_TRY(txn.put(t, "identities", identities));
  return txn.commit(ov::kvs::Durability::Immediate);
}

ov::Status load_rbac_policy(RbacPolicyState& p) {
  p.roles.clear();
  p.grants.clear();
  p.identities.clear();
  if (!p.store) return {};
  RbacPolicyState tmp;
  auto fail = [&](std::string msg) -> ov::Status {
    p.roles.clear();
    p.grants.clear();
    p.identities.clear();
    return ov::Error(std::move(msg));
  };
  auto txn = p.store->begin_read();
  if (!txn) return fail("rbac_v1: " + txn.error().message);
  auto table = txn->find_table(kRbacTable);
  if (!table) return fail("rbac_v1: " + table.error().message);
  if (!*table) return {};
  for (const char* key : {"policy", "identities"}) {
    auto v = txn->get(**table, key);
    if (!v) return fail(std::string("rbac_v1 key '") + key + "': " + v.error().message);
    if (!*v) continue;
    auto st = std::string_view(key) == "policy" ? parse_policy(**v, tmp) : parse_identities(**v, tmp);
    if (!st) return fail(std::string("rbac_v1 key '") + key + "': " + st.error().message);
  }
  p.roles = std::move(tmp.roles);
  p.grants = std::move(tmp.grants);
  p.identities = std::move(tmp.identities);
  return {};
}

}  // namespace ov::core::registry
