// The query surface: which methods it serves, the pieces its arms share
// (views under row-level rules, cache keys, error wrapping) and the Sql
// arm's reply, through dispatch.
#include <gtest/gtest.h>

#include <stdexcept>

#include "mutation_fixture.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/util/hex.hpp"
#include "server/config/sql_settings.hpp"
#include "server/handlers/query/surface.hpp"

namespace q = ov::server::query;
namespace tr = ov::server::transport;
using ov::method::Method;
using ov::types::Object;
using ov::types::Value;

namespace {

using transport_test::make_state;

tr::Response call(const ov::server::StateHandle& st, Method m, std::optional<std::string> agent = std::nullopt) {
  return transport_test::call(st, std::move(m), "__commons__", std::move(agent), 7);
}

using transport_test::add_node;
std::string hex_of(const tr::Response& r) { return transport_test::bytes_hex(r); }

tr::Response sql(const ov::server::StateHandle& st, const std::string& text, std::optional<std::string> agent = {}) {
  return call(st, Method::make_Sql({.query = text, .params_msgpack = {}}), std::move(agent));
}

TEST(QuerySurface, ServesTheQueryPositionsOnly) {
  for (std::uint32_t ix : {Method::kSql, Method::kCypherQuery, Method::kNlQuery, Method::kTxnUnifiedQuery,
                           Method::kTxnUnifiedQueryText})
    EXPECT_TRUE(q::is_query_surface_method(ix)) << ix;
  for (std::uint32_t ix : {Method::kAddNode, Method::kRegisterForeignSource, Method::kTxnMaterializeBelief,
                           Method::kCommit})
    EXPECT_FALSE(q::is_query_surface_method(ix)) << ix;

  auto st = make_state();
  auto reg = ov::server::dispatch::registry_of(st);
  auto g = reg->find("__commons__");
  ASSERT_TRUE(g);
  const Method add = Method::make_AddNode({.node_id = "x", .properties_msgpack = {0x80}});
  EXPECT_FALSE(q::try_handle_query({add, *g, std::nullopt, 1, st}));
  EXPECT_EQ(g->graph->node_count(), 0u);
}

TEST(QuerySurface, SqlRepliesWithColumnsAndEncodedRows) {
  auto st = make_state();
  add_node(st, "a", {{"k", Value::i64(3)}});
  // {"columns": ["id", "k"], "rows": [[0x92, 0xa1, 'a', 0x03]]} inside a bin.
  EXPECT_EQ(hex_of(sql(st, "SELECT id, k FROM nodes")),
            "82" "a7636f6c756d6e73" "92" "a26964" "a16b" "a4726f7773" "91" "94" "cc92" "cca1" "61" "03");
  EXPECT_EQ(hex_of(sql(st, "SELECT id FROM nodes WHERE false")), "82a7636f6c756d6e7391a26964a4726f777390");
  EXPECT_EQ(hex_of(sql(st, "SELEC 1")), "error: SQL error: sql: syntax error at or near \"SELEC\"");
}

TEST(QuerySurface, ViewsFollowTheAgentsRowLevelRules) {
  auto st = make_state();
  ASSERT_FALSE(call(st, Method::make_RegisterIdentity({.agent_id = "r", .role = ov::method::AgentRole::make_Agent(),
                                                       .teams = {}, .signature = "", .roles = {}}))
                   .error);
  add_node(st, "mine", {{"_owner", Value("r")}});
  add_node(st, "theirs", {{"_owner", Value("o")}, {"_visibility", Value("private")}});
  EXPECT_EQ(hex_of(sql(st, "SELECT count(*) FROM nodes", std::string("r"))), "82a7636f6c756d6e7391a5636f756e74a4726f77739192" "cc9101");
  auto reg = ov::server::dispatch::registry_of(st);
  auto g = reg->find("__commons__");
  const Method m = Method::make_Ping();
  q::QueryRequest as_r{m, *g, std::string("r"), 1, st}, as_o{m, *g, std::string("o"), 1, st};
  EXPECT_EQ(q::agent_view(as_r).node_properties.size(), 1u);
  // "o" owns the private node; the other is public.
  auto [view, version] = q::agent_view_versioned(as_o);
  EXPECT_EQ(view.node_properties.size(), 2u);
  EXPECT_EQ(version, g->graph->change_count());
  // With identities in the policy, each agent's answers are keyed apart.
  EXPECT_NE(q::query_cache_key(as_r, "cypher", "MATCH", version), q::query_cache_key(as_o, "cypher", "MATCH", version));
  EXPECT_EQ(q::query_cache_key(as_r, "cypher", "MATCH", version)[2], version);
}

TEST(QuerySurface, CacheKeysAreSharedWithoutIdentities) {
  auto st = make_state();
  auto g = ov::server::dispatch::registry_of(st)->find("__commons__");
  const Method m = Method::make_Ping();
  q::QueryRequest a{m, *g, std::string("a"), 1, st}, b{m, *g, std::nullopt, 1, st};
  EXPECT_EQ(q::query_cache_key(a, "cypher", "MATCH", 3), q::query_cache_key(b, "cypher", "MATCH", 3));
  auto [w1, w2] = ov::core::result_cache_key("cypher", "MATCH");
  EXPECT_EQ(q::query_cache_key(a, "cypher", "MATCH", 3), (ov::core::ResultCacheKey{w1, w2, 3, 0}));
  EXPECT_NE(q::query_cache_key(a, "cypher", "MATCH", 3), q::query_cache_key(a, "graphql", "MATCH", 3));
}

TEST(QuerySurface, ArmOutcomes) {
  EXPECT_EQ(q::run_arm(4, "SQL", [] { return ov::Result<tr::Bytes>(ov::Error("boom")); }).error, "SQL error: boom");
  EXPECT_EQ(q::run_arm(4, "Cypher", []() -> ov::Result<tr::Bytes> { throw std::runtime_error("gone"); }).error,
            "Blocking compute task failed: gone");
  auto ok = q::run_arm(4, "SQL", [] { return ov::Result<tr::Bytes>(tr::Bytes{0x90}); });
  EXPECT_EQ(ok.id, 4u);
  EXPECT_EQ(hex_of(ok), "90");
}

TEST(SqlSettings, SpillThresholdText) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 200000}, {" 500 ", 500}, {"+500", 500}, {"0", 200000}, {"-5", 200000}, {"abc", 200000},
      {"1e3", 200000},        {"99999999999999999999999", 200000}};
  for (const auto& [text, rows] : cases) EXPECT_EQ(ov::server::sql_spill_rows_from(text), rows) << text.value_or("unset");
}

}  // namespace
