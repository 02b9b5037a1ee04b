#include "ov/core/registry/access.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_set>

#include "ov/codec/msgpack.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/util/float_text.hpp"

namespace ov::core::registry {

std::string_view graph_type_name(GraphType t) {
  switch (t) {
    case GraphType::Agent: return "Agent";
    case GraphType::Team: return "Team";
    case GraphType::Global: return "Global";
    case GraphType::Commons: return "Commons";
  }
  return "Global";
}

std::optional<GraphType> parse_graph_type(std::string_view n) {
  if (n == "Agent") return GraphType::Agent;
  if (n == "Team") return GraphType::Team;
  if (n == "Global") return GraphType::Global;
  if (n == "Commons") return GraphType::Commons;
  return std::nullopt;
}

// ------------------------------------------------------------ decisions

std::optional<GrantEffect> RbacPolicyState::evaluate_agent_grants(const std::vector<std::string>& start,
                                                                  const AccessTarget& target,
                                                                  RbacAction action) const {
  return ov::core::evaluate_agent_grants(*this, start, target, action);
}

bool RbacPolicyState::is_manager_of(std::string_view manager, std::string_view subject) const {
  auto it = identities.find(std::string(manager));
  if (it == identities.end() || it->second.role.kind != AgentRole::Kind::Manager) return false;
  const auto& subs = it->second.role.subordinates;
  return std::find(subs.begin(), subs.end(), subject) != subs.end();
}

bool RbacPolicyState::is_admin(std::string_view agent) const {
  auto it = identities.find(std::string(agent));
  if (it == identities.end()) return false;
  if (it->second.role.kind == AgentRole::Kind::System) return true;
  return evaluate_agent_grants(it->second.roles, AccessTarget{"__admin__", std::nullopt}, RbacAction::Admin) ==
         GrantEffect::Allow;
}

bool RbacPolicyState::check_graph_access(std::string_view agent, std::string_view graph, GraphType type,
                                         const std::optional<std::string>& owner, bool write) const {
  auto it = identities.find(std::string(agent));
  const AgentIdentity* id = it == identities.end() ? nullptr : &it->second;
  if (id && id->role.kind == AgentRole::Kind::System) return true;
  if (!grants.empty() && id) {
    auto d = evaluate_agent_grants(id->roles, AccessTarget{std::string(graph), std::nullopt},
                                   write ? RbacAction::Write : RbacAction::Read);
    if (d) return *d == GrantEffect::Allow;
  }
  switch (type) {
    case GraphType::Agent:
      if (!owner) return false;
      if (agent == *owner) return true;
      return is_manager_of(agent, *owner);
    case GraphType::Team: {
      if (!id) return false;
      std::string_view team = graph;
      if (graph.size() >= 5 && graph.starts_with("team:")) team = graph.substr(5);
      if (std::find(id->teams.begin(), id->teams.end(), team) == id->teams.end()) return false;
      return !write || id->role.kind == AgentRole::Kind::Manager;
    }
    case GraphType::Global: return !write;
    case GraphType::Commons: return true;
  }
  return false;
}

NodeAccessMeta parse_node_access_meta(ByteView bytes) {
  NodeAccessMeta meta;
  auto m = decode_map(bytes);
  if (!m) return meta;
  const Object& o = *m;
  if (auto it = o.find("_owner"); it != o.end() && it->second.is_string()) meta.owner = it->second.as_string();
  if (auto it = o.find("_visibility"); it != o.end() && it->second.is_string()) {
    std::string v = it->second.as_string();
    for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (v == "private") meta.is_public = false;
  }
  if (auto it = o.find("_grants"); it != o.end() && it->second.is_string()) {
    std::string_view s = it->second.as_string();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      std::string_view piece = s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
      while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
      if (!piece.empty()) meta.grants.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  meta.has_acl_keys = o.count("_owner") || o.count("_visibility") || o.count("_grants");
  return meta;
}

bool RbacPolicyState::can_read_node(std::string_view agent, const NodeAccessMeta& meta) const {
  auto it = identities.find(std::string(agent));
  if (it != identities.end() && it->second.role.kind == AgentRole::Kind::System) return true;
  if (meta.owner) {
    if (meta.is_public || agent == *meta.owner) return true;
    if (std::find(meta.grants.begin(), meta.grants.end(), agent) != meta.grants.end()) return true;
    return is_manager_of(agent, *meta.owner);
  }
  if (!rls_default_deny) return true;
  return meta.has_acl_keys && meta.is_public;
}

void RbacPolicyState::filter_view_by_node_acl(std::string_view agent, GraphView& view) const {
  if (identities.empty()) return;
  std::vector<std::string> hidden;
  for (const auto& [id, buf] : view.node_properties) {
    ByteView b = buf ? view_of(*buf) : ByteView{};
    if (!can_read_node(agent, parse_node_access_meta(b))) hidden.push_back(id);
  }
  // Nodes in the index without a property record read as empty properties.
  for (const auto& [id, idx] : view.node_map)
    if (!view.node_properties.count(id) && !can_read_node(agent, parse_node_access_meta(ByteView{})))
      hidden.push_back(id);
  for (const auto& id : hidden) view.view_remove_node(id);
}

namespace {
std::string shown_agent(std::string_view agent) { return agent.empty() ? "<anonymous>" : std::string(agent); }
}  // namespace

std::string graph_access_denied_text(std::string_view agent, bool write, std::string_view graph) {
  return "ACCESS_DENIED: agent '" + shown_agent(agent) + "' lacks " + (write ? "write" : "read") +
         " access to graph '" + std::string(graph) + "'";
}

std::string admin_denied_text(std::string_view agent, std::string_view capability) {
  return "ACCESS_DENIED: agent '" + shown_agent(agent) + "' lacks admin capability required for '" +
         std::string(capability) + "'";
}

bool parse_rls_default_deny(const char* value) {
  if (!value) return true;
  std::string v(value);
  auto b = v.find_first_not_of(" \t\r\n\f\v");
  auto e = v.find_last_not_of(" \t\r\n\f\v");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// ------------------------------------------------------------ changes

ov::Status RbacPolicyState::upsert_identity(AgentIdentity identity) {
  ++revision;
  std::string key = identity.agent_id;
  identities.insert_or_assign(std::move(key), std::move(identity));
  return persist_rbac_policy(*this);
}

ov::Status RbacPolicyState::add_role(Role role) {
  ++revision;
  ov::core::add_role(*this, std::move(role));
  return persist_rbac_policy(*this);
}

ov::Status RbacPolicyState::remove_role(std::string_view name) {
  ++revision;
  ov::core::remove_role(*this, name);
  return persist_rbac_policy(*this);
}

ov::Status RbacPolicyState::add_grant(Grant grant) {
  ++revision;
  ov::core::add_grant(*this, std::move(grant));
  return persist_rbac_policy(*this);
}

ov::Result<bool> RbacPolicyState::remove_grant(const Grant& grant) {
  bool removed = ov::core::remove_grant(*this, grant);
  if (removed) ++revision;
  if (removed) OV_TRY(persist_rbac_policy(*this));
  return removed;
}

// ------------------------------------------------------------ JSON-path

std::optional<std::vector<PathSegment>> json_path_parse(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::vector<PathSegment>{};
  text = text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (!text.empty() && text[0] == '$') text.remove_prefix(1);
  std::vector<PathSegment> out;
  std::size_t i = 0;
  auto read_name = [&](std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text[end] != '.' && text[end] != '[') ++end;
    return end;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      if (i + 1 < text.size() && text[i + 1] == '*') {
        out.push_back({PathSegment::Kind::Wildcard, {}, 0});
        i += 2;
        continue;
      }
      std::size_t end = read_name(i + 1);
      if (end == i + 1) return std::nullopt;
      out.push_back({PathSegment::Kind::Name, std::string(text.substr(i + 1, end - i - 1)), 0});
      i = end;
    } else if (c == '[') {
      if (i + 1 >= text.size()) return std::nullopt;
      char q = text[i + 1];
      if (q == '\'' || q == '"') {
        std::size_t close = text.find(q, i + 2);
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ']')
          return std::nullopt;
        out.push_back({PathSegment::Kind::Name, std::string(text.substr(i + 2, close - i - 2)), 0});
        i = close + 2;
      } else if (q == '*') {
        if (i + 2 >= text.size() || text[i + 2] != ']') return std::nullopt;
        out.push_back({PathSegment::Kind::Wildcard, {}, 0});
        i += 3;
      } else {
        std::size_t j = i + 1;
        std::uint64_t v = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
          std::uint64_t d = std::uint64_t(text[j] - '0');
          if (v > (UINT64_MAX - d) / 10) return std::nullopt;
          v = v * 10 + d;
          ++j;
        }
        if (j == i + 1 || j >= text.size() || text[j] != ']') return std::nullopt;
        out.push_back({PathSegment::Kind::Index, {}, v});
        i = j + 1;
      }
    } else {
      if (!out.empty() || i != 0) return std::nullopt;
      std::size_t end = read_name(i);
      out.push_back({PathSegment::Kind::Name, std::string(text.substr(i, end - i)), 0});
      i = end;
    }
  }
  return out;
}

std::vector<const Value*> json_path_select(const Value& v, std::string_view path) {
  auto segs = json_path_parse(path);
  if (!segs) return {};
  std::vector<const Value*> cur{&v};
  for (const auto& s : *segs) {
    std::vector<const Value*> next;
    for (const Value* x : cur) {
      switch (s.kind) {
        case PathSegment::Kind::Name:
          if (const Value* m = x->find(s.name)) next.push_back(m);
          break;
        case PathSegment::Kind::Index:
          if (x->is_array() && s.index < x->as_array().size()) next.push_back(&x->as_array()[s.index]);
          break;
        case PathSegment::Kind::Wildcard:
          if (x->is_array())
            for (const auto& e : x->as_array()) next.push_back(&e);
          else if (x->is_object())
            for (const auto& [k, e] : x->as_object()) next.push_back(&e);
          break;
      }
    }
    cur = std::move(next);
  }
  return cur;
}

std::optional<std::string> json_scalar_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::UInt: return std::to_string(v.as_uint());
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Float: {
      double d = v.as_float();
      if (d == 0) return std::string(std::signbit(d) ? "-0.0" : "0.0");
      auto fd = ov::util::shortest_digits(d);
      // Plain decimal notation: digits with the point placed by exponent.
      std::string s = fd.negative ? "-" : "";
      const std::string& dg = fd.digits;
      int e = fd.exponent;
      if (e <= 0) {
        s += "0.";
        s.append(std::size_t(-e), '0');
        s += dg;
      } else if (std::size_t(e) >= dg.size()) {
        s += dg;
        s.append(std::size_t(e) - dg.size(), '0');
        s += ".0";
      } else {
        s += dg.substr(0, std::size_t(e));
        s += ".";
        s += dg.substr(std::size_t(e));
      }
      return s;
    }
    case Value::Kind::String: return v.as_string();
    default: return std::nullopt;
  }
}

bool json_path_equals(const Value& v, std::string_view path, const Value& expected) {
  for (const Value* x : json_path_select(v, path)) {
    if (*x == expected) return true;
    if (expected.is_string()) {
      auto t = json_scalar_text(*x);
      if (t && *t == expected.as_string()) return true;
    }
  }
  return false;
}

bool json_value_contains(const Value& a, const Value& b) {
  if (a.is_array() && !b.is_array()) {
    for (const auto& e : a.as_array())
      if (json_value_contains(e, b)) return true;
    return false;
  }
  if (a.is_array() && b.is_array()) {
    for (const auto& be : b.as_array()) {
      bool found = false;
      for (const auto& ae : a.as_array())
        if (json_value_contains(ae, be)) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    for (const auto& [k, bv] : b.as_object()) {
      const Value* av = a.find(k);
      if (!av || !json_value_contains(*av, bv)) return false;
    }
    return true;
  }
  return a == b;
}

bool json_path_contains(const Value& v, std::string_view path, const Value& expected) {
  for (const Value* x : json_path_select(v, path))
    if (json_value_contains(*x, expected)) return true;
  return false;
}

}  // namespace ov::core::registry
