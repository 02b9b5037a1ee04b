// The descriptor table against the class memberships it must reproduce.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test_util.hpp"

using namespace ov::method;

namespace {

TEST(OperationDescriptors, TableCountsAndInvariants) {
  std::map<WriteDomain, int> domains;
  std::map<AccessClass, int> classes;
  int writes = 0, idem = 0, backed = 0, before = 0, admin = 0;
  std::set<std::string_view> scopes;
  for (std::uint32_t i = 0; i < kMethodCount; ++i) {
    OperationDescriptor d = operation_descriptor(i);
    ASSERT_GE(d.scope.size(), 7u) << method_name(i);
    ASSERT_LE(d.scope.size(), 19u) << method_name(i);
    scopes.insert(d.scope);
    ++domains[d.write_domain];
    ++classes[d.access_class];
    writes += d.writes;
    idem += d.idempotent;
    backed += d.graph_backed();
    before += d.before_image;
    admin += is_admin_scope(d.scope);
    EXPECT_TRUE(d.write_domain == WriteDomain::Other || d.writes) << method_name(i);
    EXPECT_TRUE(!d.before_image || d.write_domain == WriteDomain::Graph) << method_name(i);
    EXPECT_TRUE(d.access_class != AccessClass::Write || d.writes) << method_name(i);
    EXPECT_TRUE(d.access_class != AccessClass::Read || !d.writes) << method_name(i);
  }
  EXPECT_EQ(scopes.size(), 77u);
  EXPECT_EQ(domains[WriteDomain::Graph], 45);
  EXPECT_EQ(domains[WriteDomain::TimeSeries], 1);
  EXPECT_EQ(domains[WriteDomain::KeyValue], 3);
  EXPECT_EQ(domains[WriteDomain::Jobs], 1);
  EXPECT_EQ(domains[WriteDomain::Blob], 6);
  EXPECT_EQ(domains[WriteDomain::Broker], 19);
  EXPECT_EQ(classes[AccessClass::Write], 105);
  EXPECT_EQ(classes[AccessClass::Coordinated], 35);
  EXPECT_EQ(classes[AccessClass::Read], 117);
  EXPECT_EQ(classes[AccessClass::Standalone], 94);
  EXPECT_EQ(writes, 138);
  EXPECT_EQ(idem, 261);
  EXPECT_EQ(backed, 64);
  EXPECT_EQ(before, 6);
  EXPECT_EQ(admin, 14);
  EXPECT_EQ(operation_descriptor(kMethodCount).scope, "");
}

TEST(OperationDescriptors, RowsAndAdminGate) {
  auto add = operation_descriptor(Method::make_AddNode(AddNodeParams{}));
  EXPECT_EQ(add.scope, "node:write");
  EXPECT_EQ(add.write_domain, WriteDomain::Graph);
  EXPECT_EQ(add.access_class, AccessClass::Write);
  EXPECT_TRUE(add.writes && !add.idempotent && add.graph_backed() && add.before_image);
  auto mc = operation_descriptor(350u);
  EXPECT_EQ(mc.scope, "mining:write");
  EXPECT_TRUE(mc.writes && !mc.idempotent && mc.graph_backed() && !mc.before_image);
  EXPECT_TRUE(operation_descriptor(Method::make_ClearGraph()).before_image);
  EXPECT_TRUE(operation_descriptor(Method::make_GetNodes()).idempotent);

  for (const char* n : {"Reshard", "CatalogAssign", "CatalogReassign", "CatalogRemove", "RebalanceExecute",
                        "CatalogList", "RebalancePlan", "PlacementRoute", "Backup", "Restore",
                        "RegisterIdentity", "RbacAdmin", "ApplyMultisigMutation", "IcvConfigure"})
    EXPECT_TRUE(is_admin_scope(operation_descriptor(*method_index(n)).scope)) << n;
  for (const char* n : {"Shutdown", "Checkpoint", "DeclareExchange", "CreateGraph"})
    EXPECT_FALSE(is_admin_scope(operation_descriptor(*method_index(n)).scope)) << n;
  EXPECT_TRUE(is_admin_scope("admin:"));  // six bytes: still an admin scope
  EXPECT_FALSE(is_admin_scope("admin"));
  EXPECT_TRUE(is_admin_scope("admin:x"));
  EXPECT_FALSE(is_admin_scope("security:admins"));
  EXPECT_FALSE(is_admin_scope("xadmin:backup"));

  auto backup = operation_descriptor(*method_index("Backup"));
  EXPECT_EQ(admin_denied_message("", backup.scope),
            "ACCESS_DENIED: agent '<anonymous>' lacks admin capability required for 'admin:backup'");
  EXPECT_EQ(admin_denied_message("a1", "security:admin"),
            "ACCESS_DENIED: agent 'a1' lacks admin capability required for 'security:admin'");
}

}  // namespace
