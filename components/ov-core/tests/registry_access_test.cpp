#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "helpers.hpp"
#include "ov/core/registry/access.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace {
using namespace ovt;
using namespace ov::core::registry;
using ov::types::ResourceSelector;

AgentIdentity ident(std::string id, AgentRole::Kind kind, std::vector<std::string> roles = {},
                    std::vector<std::string> teams = {}, std::vector<std::string> subs = {}) {
  AgentIdentity a;
  a.agent_id = std::move(id);
  a.role.kind = kind;
  a.role.subordinates = std::move(subs);
  a.roles = std::move(roles);
  a.teams = std::move(teams);
  return a;
}

using ov::util::testing::TempDir;

TEST(RegistryAccess, GraphAccessByTypeAndGrants) {
  RbacPolicyState p;
  ASSERT_TRUE(p.upsert_identity(ident("sys", AgentRole::Kind::System, {"r"})));
  ASSERT_TRUE(p.upsert_identity(ident("boss", AgentRole::Kind::Manager, {}, {"blue"}, {"alice"})));
  ASSERT_TRUE(p.upsert_identity(ident("alice", AgentRole::Kind::Agent, {"r"}, {"blue"})));
  ASSERT_TRUE(p.upsert_identity(ident("bob", AgentRole::Kind::Agent)));
  struct Case {
    const char* agent;
    const char* graph;
    GraphType type;
    std::optional<std::string> owner;
    bool write;
    bool allowed;
  } cases[] = {
      {"alice", "g", GraphType::Agent, "alice", true, true},
      {"boss", "g", GraphType::Agent, "alice", true, true},
      {"bob", "g", GraphType::Agent, "alice", false, false},
      {"bob", "g", GraphType::Agent, std::nullopt, false, false},
      {"alice", "team:blue", GraphType::Team, std::nullopt, false, true},
      {"alice", "team:blue", GraphType::Team, std::nullopt, true, false},
      {"boss", "team:blue", GraphType::Team, std::nullopt, true, true},
      {"alice", "blue", GraphType::Team, std::nullopt, false, true},
      {"bob", "team:blue", GraphType::Team, std::nullopt, false, false},
      {"nobody", "team:blue", GraphType::Team, std::nullopt, false, false},
      {"bob", "glob", GraphType::Global, std::nullopt, false, true},
      {"bob", "glob", GraphType::Global, std::nullopt, true, false},
      {"bob", "c", GraphType::Commons, std::nullopt, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.check_graph_access(c.agent, c.graph, c.type, c.owner, c.write), c.allowed)
        << c.agent << " " << c.graph << " write=" << c.write;

  // The most specific matching grant decides; a Deny among equals wins;
  // grants of one action never decide another; System ignores grants.
  ASSERT_TRUE(p.add_grant(Grant{"r", ResourceSelector::graph("g1"), RbacAction::Write, GrantEffect::Allow}));
  ASSERT_TRUE(p.add_grant(Grant{"r", ResourceSelector::all(), RbacAction::Write, GrantEffect::Deny}));
  EXPECT_TRUE(p.check_graph_access("alice", "g1", GraphType::Global, std::nullopt, true));
  EXPECT_FALSE(p.check_graph_access("alice", "g2", GraphType::Commons, std::nullopt, true));
  EXPECT_TRUE(p.check_graph_access("alice", "g2", GraphType::Commons, std::nullopt, false));
  EXPECT_TRUE(p.check_graph_access("sys", "g2", GraphType::Agent, std::nullopt, true));
  ASSERT_TRUE(p.add_grant(Grant{"r", ResourceSelector::graph("g1"), RbacAction::Write, GrantEffect::Deny}));
  EXPECT_FALSE(p.check_graph_access("alice", "g1", GraphType::Global, std::nullopt, true));

  // "**" covers every graph name, not only names beginning with '*'.
  ASSERT_TRUE(p.add_grant(Grant{"r", ResourceSelector::pattern("**"), RbacAction::Read, GrantEffect::Deny}));
  EXPECT_FALSE(p.check_graph_access("alice", "plain", GraphType::Commons, std::nullopt, false));

  EXPECT_FALSE(p.is_manager_of("sys", "alice"));
  EXPECT_TRUE(p.is_manager_of("boss", "alice"));
  EXPECT_TRUE(p.is_admin("sys"));
  EXPECT_FALSE(p.is_admin("alice"));
  ASSERT_TRUE(p.add_grant(Grant{"r", ResourceSelector::graph("__admin__"), RbacAction::Admin, GrantEffect::Allow}));
  EXPECT_TRUE(p.is_admin("alice"));
}

TEST(RegistryAccess, NodeMetadataAndVisibility) {
  auto meta = [](const Object& o) { return parse_node_access_meta(view_of(enc(o))); };
  auto m = meta(Object{{"_owner", Value("o")}, {"_visibility", Value("PRIVATE")}, {"_grants", Value(" a, ,b ,")}});
  EXPECT_EQ(m.owner, "o");
  EXPECT_FALSE(m.is_public);
  EXPECT_EQ(m.grants, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(meta(Object{{"_visibility", Value("pri vate")}}).is_public);
  EXPECT_TRUE(meta(Object{{"_visibility", Value::i64(1)}}).has_acl_keys);
  EXPECT_TRUE(meta(Object{{"_grants", Value(Array{Value("a")})}}).grants.empty());
  // A bin value anywhere gives the default metadata.
  Bytes with_bin = raw({0x82, 0xa6, '_', 'o', 'w', 'n', 'e', 'r', 0xa1, 'o', 0xa1, 'b', 0xc4, 0x01, 0x00});
  auto d = parse_node_access_meta(view_of(with_bin));
  EXPECT_FALSE(d.owner);
  EXPECT_FALSE(d.has_acl_keys);

  RbacPolicyState p;
  ASSERT_TRUE(p.upsert_identity(ident("sys", AgentRole::Kind::System)));
  ASSERT_TRUE(p.upsert_identity(ident("boss", AgentRole::Kind::Manager, {}, {}, {"o"})));
  NodeAccessMeta priv{{"a"}, "o", false, true};
  for (const char* who : {"o", "a", "boss", "sys"}) EXPECT_TRUE(p.can_read_node(who, priv)) << who;
  EXPECT_FALSE(p.can_read_node("x", priv));
  NodeAccessMeta bare{};
  EXPECT_FALSE(p.can_read_node("x", bare));  // default deny
  p.rls_default_deny = false;
  EXPECT_TRUE(p.can_read_node("x", bare));

  EXPECT_EQ(graph_access_denied_text("", true, "g"), "ACCESS_DENIED: agent '<anonymous>' lacks write access to graph 'g'");
  EXPECT_EQ(admin_denied_text("a", "rbac_admin"),
            "ACCESS_DENIED: agent 'a' lacks admin capability required for 'rbac_admin'");

  EXPECT_TRUE(parse_rls_default_deny(nullptr));
  EXPECT_TRUE(parse_rls_default_deny("yes"));
  EXPECT_FALSE(parse_rls_default_deny(" OFF "));
  EXPECT_FALSE(parse_rls_default_deny("0"));
}

TEST(RegistryAccess, FilterViewRemovesHiddenNodesAndTheirEdges) {
  auto g = DoxalGraph::create();
  ASSERT_TRUE(g->add_node("pub", enc(Object{{"_owner", Value("o")}})));
  ASSERT_TRUE(g->add_node("sec", enc(Object{{"_owner", Value("o")}, {"_visibility", Value("private")}})));
  ASSERT_TRUE(g->add_edge("pub", "sec", enc(Object{})));
  ASSERT_TRUE(g->add_edge("sec", "pub", enc(Object{})));
  RbacPolicyState open;
  auto v = build_graph_view(*g);
  open.filter_view_by_node_acl("x", v);
  EXPECT_TRUE(v.view_has_node("sec"));  // open mode: nothing hidden

  RbacPolicyState p;
  ASSERT_TRUE(p.upsert_identity(ident("x", AgentRole::Kind::Agent)));
  p.filter_view_by_node_acl("x", v);
  EXPECT_TRUE(v.view_has_node("pub"));
  EXPECT_FALSE(v.view_has_node("sec"));
  EXPECT_TRUE(v.edge_properties.empty());
}

TEST(RegistryAccess, PolicyJsonForms) {
  RbacPolicyState p;
  EXPECT_EQ(rbac_policy_json(p), R"({"roles":{},"grants":[]})");
  EXPECT_EQ(rbac_identities_json(p), "{}");
  for (const char* id : {"b", "a", "c"}) p.identities[id] = ident(id, AgentRole::Kind::Agent);
  p.identities["m"] = ident("m", AgentRole::Kind::Manager);
  p.grants.push_back(Grant{"r", ResourceSelector::all(), RbacAction::Read, GrantEffect::Allow});
  p.grants.push_back(Grant{"r", ResourceSelector::pattern("x*"), RbacAction::Admin, GrantEffect::Deny});
  EXPECT_EQ(rbac_policy_json(p),
            R"({"roles":{},"grants":[{"role":"r","resource":"All","action":"Read","effect":"Allow"},)"
            R"({"role":"r","resource":{"Pattern":"x*"},"action":"Admin","effect":"Deny"}]})");
  EXPECT_EQ(rbac_identities_json(p),
            R"({"a":{"agent_id":"a","role":"Agent","teams":[],"roles":[]},)"
            R"("b":{"agent_id":"b","role":"Agent","teams":[],"roles":[]},)"
            R"("c":{"agent_id":"c","role":"Agent","teams":[],"roles":[]},)"
            R"("m":{"agent_id":"m","role":{"Manager":{"subordinates":[]}},"teams":[],"roles":[]}})");
}

TEST(RegistryAccess, PolicyStoreRoundTripAndFailures) {
  TempDir dir;
  auto store = ov::kvs::Store::open((dir.path / "db").string());
  ASSERT_TRUE(store) << store.error().message;
  {
    RbacPolicyState empty;
    empty.store = *store;
    ASSERT_TRUE(load_rbac_policy(empty));  // no table yet
    EXPECT_TRUE(empty.identities.empty());
  }
  RbacPolicyState p;
  p.store = *store;
  ASSERT_TRUE(p.add_role(Role{"child", {"parent"}}));
  ASSERT_TRUE(p.add_grant(Grant{"child", ResourceSelector::graph("g"), RbacAction::Write, GrantEffect::Allow}));
  ASSERT_TRUE(p.add_grant(Grant{"child", ResourceSelector::label("L"), RbacAction::Read, GrantEffect::Deny}));
  ASSERT_TRUE(p.upsert_identity(ident("m", AgentRole::Kind::Manager, {"child"}, {"t"}, {"s1"})));
  auto removed = p.remove_grant(Grant{"nobody", ResourceSelector::all(), RbacAction::Read, GrantEffect::Allow});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  RbacPolicyState q;
  q.store = *store;
  ASSERT_TRUE(load_rbac_policy(q));
  EXPECT_EQ(rbac_policy_json(q), rbac_policy_json(p));
  EXPECT_EQ(rbac_identities_json(q), rbac_identities_json(p));
  ASSERT_EQ(q.grants.size(), 2u);
  EXPECT_EQ(q.grants[1].resource.kind, ResourceSelector::Kind::Label);

  // A save that cannot be encoded is an error, and the stored pair stays.
  AgentIdentity bad = ident(std::string("\xff\xfe", 2), AgentRole::Kind::Agent);
  EXPECT_FALSE(p.upsert_identity(bad));
  RbacPolicyState r;
  r.store = *store;
  ASSERT_TRUE(load_rbac_policy(r));
  EXPECT_EQ(r.identities.size(), 1u);

  // Invalid stored JSON fails the load and leaves the policy empty.
  ASSERT_TRUE(store->update([](ov::kvs::WriteTxn& t) -> ov::Status {
    OV_ASSIGN_OR_RETURN(auto tab, t.open_table(kRbacTable));
    return t.put(tab, "identities", "{not json");
  }));
  auto st = load_rbac_policy(r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("identities"), std::string::npos);
  EXPECT_TRUE(r.grants.empty());
  EXPECT_TRUE(r.identities.empty());

  // Without a store every change succeeds and nothing is written.
  RbacPolicyState mem;
  EXPECT_TRUE(mem.add_role(Role{"x", {}}));
}

TEST(RegistryJsonPath, ParseSelectAndCompare) {
  Object inner{{"y", Value::i64(2)}, {"x", Value::i64(1)}};
  Object doc{{"a", Value(inner)},
             {"arr", Value(Array{Value::i64(3), Value::i64(4)})},
             {"a.b", Value("dotted")},
             {"first name", Value("Ann")},
             {"flag", Value(true)},
             {"f", Value::f64(1.0)},
             {"n", Value::i64(42)},
             {"nest", Value(Array{Value::i64(1), Value(Array{Value::i64(2), Value::i64(3)})})},
             {"items", Value(Array{Value("only")})}};
  Value v(doc);
  auto sel = [&](const char* p) {
    std::vector<Value> out;
    for (const Value* x : json_path_select(v, p)) out.push_back(*x);
    return out;
  };
  EXPECT_EQ(sel("$.a.*"), (std::vector<Value>{Value::i64(1), Value::i64(2)}));
  EXPECT_EQ(sel("$.arr[*]"), (std::vector<Value>{Value::i64(3), Value::i64(4)}));
  EXPECT_EQ(sel("$['a.b']"), (std::vector<Value>{Value("dotted")}));
  EXPECT_TRUE(sel("$.a.b").empty());
  EXPECT_TRUE(sel("$.items[1]").empty());
  EXPECT_EQ(sel("$.arr[0]"), (std::vector<Value>{Value::i64(3)}));
  EXPECT_EQ(sel("$.arr[001]"), (std::vector<Value>{Value::i64(4)}));
  EXPECT_TRUE(sel("$.arr.0").empty());
  EXPECT_EQ(sel("$.first name"), (std::vector<Value>{Value("Ann")}));
  EXPECT_EQ(sel("a.x"), (std::vector<Value>{Value::i64(1)}));
  EXPECT_EQ(sel("$").size(), 1u);
  EXPECT_EQ(sel("").size(), 1u);
  for (const char* bad : {"$..a", "$.", "$.a[", "$['a'", "$.arr[-1]", "$.arr[ 1]", "$.a b[0]x",
                          "$.arr[99999999999999999999]"})
    EXPECT_FALSE(json_path_parse(bad)) << bad;

  EXPECT_TRUE(json_path_equals(v, "$.flag", Value("true")));
  EXPECT_TRUE(json_path_equals(v, "$.n", Value("42")));
  EXPECT_FALSE(json_path_equals(v, "$.n", Value(" 42")));
  EXPECT_FALSE(json_path_equals(v, "$.f", Value::i64(1)));
  EXPECT_TRUE(json_path_equals(v, "$.f", Value("1.0")));
  EXPECT_TRUE(json_path_contains(v, "$.nest", Value::i64(2)));
  EXPECT_TRUE(json_path_contains(v, "$.a", Value(Object{{"x", Value::i64(1)}})));
  EXPECT_TRUE(json_path_contains(v, "$.arr", Value(Array{})));
  EXPECT_FALSE(json_path_contains(v, "$.a", Value(Object{{"x", Value::i64(2)}})));
  EXPECT_EQ(json_scalar_text(Value::f64(2.0)), "2.0");
  EXPECT_EQ(json_scalar_text(Value::f64(0.25)), "0.25");
  EXPECT_EQ(json_scalar_text(Value::i64(-7)), "-7");
  EXPECT_FALSE(json_scalar_text(Value()));
}

}  // namespace
