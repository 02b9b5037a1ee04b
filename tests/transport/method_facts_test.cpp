// The method facts declared in the definitions against the tables and
// lists they replace, entry by entry.
#include <gtest/gtest.h>

#include "ov/method/descriptor.hpp"
#include "ov/method/method.hpp"
#include "server/access/access.hpp"
#include "server/dispatch/admin_ops.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/mutation/gateway.hpp"

namespace ov::method {
OperationDescriptor legacy_operation_descriptor(std::uint32_t index);
}

namespace {
using namespace ov::method;

// The method of an index with default params.
Method default_of(std::uint32_t ix) {
  Method m;
  ov::codec::type_of<Method>().enm->emplace(&m, ix);
  return m;
}

TEST(MethodFacts, GeneratedTableMatchesTheHandKeptOnes) {
  namespace mu = ov::server::mutation;
  using ov::server::OperationFacts;
  for (std::uint32_t ix = 0; ix < kMethodCount; ++ix) {
    const std::string_view name = method_name(ix);
    SCOPED_TRACE(std::string(name));
    const OperationDescriptor now = operation_descriptor(ix), old = legacy_operation_descriptor(ix);
    EXPECT_EQ(now.scope, old.scope);
    EXPECT_EQ(now.write_domain, old.write_domain);
    EXPECT_EQ(now.access_class, old.access_class);
    EXPECT_EQ(now.writes, old.writes);
    EXPECT_EQ(now.idempotent, old.idempotent);
    EXPECT_EQ(now.before_image, old.before_image);
    EXPECT_EQ(now.unbuilt, ov::server::dispatch::is_unbuilt_family(ix));
    EXPECT_EQ(now.family == HandlerFamily::Admin, ov::server::dispatch::is_shard_admin_op(ix));
    EXPECT_EQ(now.family == HandlerFamily::Gateway, mu::is_gateway_routed(ix));
    const Method m = default_of(ix);
    ASSERT_EQ(m.index(), ix);
    EXPECT_EQ(now.mutation(), mu::is_mutating_method(m));
    EXPECT_EQ(mu::mutation_kind_name(m), now.mutation() ? name : std::string_view("other"));
    EXPECT_EQ(now.journaled, mu::is_journaled(m));

    const OperationFacts plain{.method = name};
    const bool recorded = ov::server::is_graph_write_method(plain);
    const bool writes = ov::server::is_write_request(plain);
    const OperationFacts wb_on{.method = name, .writeback = true, .algorithm = name == "MineSubgraph" ? "gspan" : "x"};
    const OperationFacts text{.method = name, .text = name == "GraphQl" ? "mutation { x }" : "CREATE (n)"};
    auto sql_writes = [](std::string_view) { return true; };
    switch (now.write_rule) {
      case WriteRule::Never:
        EXPECT_FALSE(writes || ov::server::is_write_request(wb_on) || ov::server::is_write_request(text, sql_writes));
        break;
      case WriteRule::Recorded: EXPECT_TRUE(recorded && writes); break;
      case WriteRule::Always: EXPECT_TRUE(!recorded && writes); break;
      case WriteRule::Writeback:
        EXPECT_TRUE(!writes && ov::server::is_write_request(wb_on) && ov::server::is_graph_write_method(wb_on));
        break;
      case WriteRule::Text: EXPECT_TRUE(!writes && ov::server::is_write_request(text, sql_writes)); break;
    }
  }
}
}  // namespace
