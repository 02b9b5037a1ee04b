// Request classification, access checks, SQL time-out, replication log,
// NL endpoint configuration and the online reshard driver.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ov/stream/metrics.hpp"
#include "server/access/access.hpp"
#include "server/services/nl_config.hpp"
#include "server/services/replication_log.hpp"
#include "server/services/reshard.hpp"
#include "server/services/sql_timeout.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::server;
namespace fs = std::filesystem;

namespace {
struct TempHome {
  ov::util::testing::TempDir tmp{"ov-nl"};
  const fs::path& path = tmp.path;
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

class Policy : public AccessPolicy {
 public:
  bool identities = true;
  bool allow = false;
  bool admin = false;
  bool has_identities() const override { return identities; }
  bool check_graph_access(std::string_view, std::string_view, persistence::GraphType, const std::optional<std::string>&,
                          bool) const override {
    return allow;
  }
  bool has_admin_capability(std::string_view) const override { return admin; }
};
}  // namespace

TEST(Classification, WriteRequestsAndGraphWrites) {
  struct Case {
    OperationFacts op;
    bool request_write;
    bool graph_write;
  };
  const Case cases[] = {
      {{"AddNode"}, true, true},
      {{"ClaimNext"}, true, true},
      {{"BrokerAck"}, true, true},
      {{"ClearGraph"}, true, true},
      {{"DeleteGraph"}, true, false},
      {{"KvPut"}, true, false},
      {{"GetNodes"}, false, false},
      {{"HasEdge"}, false, false},
      {{"StreamRead"}, false, false},
      {{"CreateGraph"}, false, false},
      {{"MineClassifyFit", "", true}, false, false},
      {{"MineCluster", "", false}, false, false},
      {{"MineCluster", "", true}, true, true},
      {{"MineText", "", true, "tfidf"}, false, false},
      {{"MineText", "", true, "lda"}, true, true},
      {{"MineSubgraph", "", true, "motif"}, false, false},
      {{"MineSubgraph", "", true, "gspan"}, true, true},
      {{"CypherQuery", "MATCH (n) RETURN n"}, false, false},
      {{"CypherQuery", "MATCH (n) set n.x = 1"}, true, false},
      {{"GraphQl", "mutation { a }"}, true, false},
      {{"GraphQl", "{ a }"}, false, false},
      {{"Sql", "INSERT INTO t VALUES (1)"}, false, false},  // no SQL classifier given: a read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_write_request(c.op), c.request_write) << c.op.method << " " << c.op.text;
    EXPECT_EQ(is_graph_write_method(c.op), c.graph_write) << c.op.method;
  }
  auto sql = [](std::string_view t) { return t.rfind("INSERT", 0) == 0; };
  EXPECT_TRUE(is_write_request({"Sql", "INSERT INTO t VALUES (1)"}, +sql));
  EXPECT_FALSE(is_write_request({"Sql", "SELECT 1"}, +sql));
}

TEST(Classification, CypherAndGraphqlScanners) {
  const std::pair<const char*, bool> cypher[] = {
      {"MATCH (n) RETURN n", false},
      {"MATCH (n) SET n.a = 1", true},
      {"MATCH (n) RETURN 'CREATE (x)'", false},
      {"MATCH (n) RETURN \"a\\\"CREATE\"", false},
      {"MATCH (n) RETURN n.created", false},
      {"MATCH (n) RETURN n.offset", false},
      {"MATCH (n) // delete later\nRETURN n", true},
      {"MATCH (n:Merge) RETURN n", true},
      {"MATCH (`create`) RETURN 1", false},
      {"detach", true},
      {"RETURN 'unterminated CREATE", false},
  };
  for (auto [t, w] : cypher) EXPECT_EQ(cypher_has_write_clause(t), w) << t;
  const std::pair<const char*, bool> gql[] = {
      {"mutation { add }", true},
      {"  # note\n mutation M { add }", true},
      {"query { a }", false},
      {"subscription { a }", false},
      {"{ a }", false},
      {"Mutation { a }", false},
      {"mutations { a }", false},
      {"", false},
  };
  for (auto [t, w] : gql) EXPECT_EQ(graphql_is_mutation(t), w) << t;
}

TEST(AccessChecks, DenialTextsAndCounter) {
  Policy p;
  auto& denied = ov::stream::access_denied_total_metric();
  uint64_t before = denied.value();
  auto r = require_graph_access(p, std::string("alice"), "g1", persistence::GraphType::Team, std::nullopt, false);
  EXPECT_EQ(r.message(), "ACCESS_DENIED: agent 'alice' lacks read access to graph 'g1'");
  r = require_graph_access(p, std::string(""), "g1", persistence::GraphType::Team, std::nullopt, true);
  EXPECT_EQ(r.message(), "ACCESS_DENIED: agent '<anonymous>' lacks write access to graph 'g1'");
  r = require_admin_capability(p, std::string("bob"), "security:admin");
  EXPECT_EQ(r.message(), "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'security:admin'");
  EXPECT_EQ(denied.value(), before + 3);
  p.allow = p.admin = true;
  EXPECT_TRUE(require_graph_access(p, std::string("a"), "g", persistence::GraphType::Agent, std::nullopt, true).ok());
  EXPECT_TRUE(require_admin_capability(p, std::string("a"), "admin:backup").ok());
  EXPECT_FALSE(require_admin_capability(p, std::nullopt, "admin:backup").ok());  // no identity, no admin
  Policy open;
  open.identities = false;  // no access control configured
  EXPECT_TRUE(require_graph_access(open, std::nullopt, "g", persistence::GraphType::Agent, std::nullopt, true).ok());
  EXPECT_TRUE(require_admin_capability(open, std::nullopt, "admin:backup").ok());
  for (auto [cap, want] : {std::pair{"security:admin", true}, {"admin:", true}, {"admin:cluster", true},
                           {"admin", false}, {"node:write", false}, {"security:admins", false}})
    EXPECT_EQ(needs_admin_capability(cap), want) << cap;
}

TEST(AccessChecks, TrustedAgentFollowsWhatAuthenticationBinds) {
  std::optional<std::string> agent = "alice";
  AuthSubject req;
  req.agent_id = &agent;
  req.auth_token = "00";
  EXPECT_EQ(trusted_agent("", req), agent);             // authentication off: trusted as sent
  EXPECT_EQ(trusted_agent("secret", req), std::nullopt);  // legacy token binds no agent
  std::string env = R"({"audience":"a","tenant":"t","principal":"alice","timestamp":1,"nonce":"n","idempotency_key":"","mac":"00"})";
  std::string hex;
  for (unsigned char c : env) {
    const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  std::string token = "ov1." + hex;
  req.auth_token = token;
  EXPECT_EQ(trusted_agent("secret", req), agent);
  std::optional<std::string> other = "mallory";
  req.agent_id = &other;
  EXPECT_EQ(trusted_agent("secret", req), std::nullopt);
}

TEST(SqlTimeout, SettingAndWatcher) {
  using opt = std::optional<std::string>;
  for (const char* v : {"", "0", "abc", "-5", "1 0"}) EXPECT_FALSE(sql_timeout_ms_from(opt(v))) << v;
  EXPECT_FALSE(sql_timeout_ms_from({}));
  EXPECT_EQ(sql_timeout_ms_from(opt(" 250 ")), 250u);
  EXPECT_EQ(sql_timeout_ms_from(opt("+250")), 250u);

  boost::asio::io_context io;
  auto fired = std::make_shared<ov::text::CancelToken>();
  auto aborted = std::make_shared<ov::text::CancelToken>();
  EXPECT_EQ(start_sql_timeout_watcher(io.get_executor(), fired, std::nullopt), nullptr);
  auto w1 = start_sql_timeout_watcher(io.get_executor(), fired, uint64_t{1});
  auto w2 = start_sql_timeout_watcher(io.get_executor(), aborted, uint64_t{60000});
  ASSERT_TRUE(w1 && w2);
  w2->abort();
  io.run();  // ends once the first fired and the second was aborted
  EXPECT_TRUE(fired->cancelled());
  EXPECT_FALSE(aborted->cancelled());
}

TEST(ReplicationLog, RingAndSequence) {
  ReplicationLog<std::string> one(true, 0);  // 0 is raised to 1
  EXPECT_EQ(one.capacity(), 1u);
  for (int i = 0; i < 3; ++i) one.append("g", "g", persistence::GraphType::Agent, "m" + std::to_string(i));
  EXPECT_EQ(one.held_seqs(), std::deque<uint64_t>{3});
  ReplicationLog<std::string> log(true, 3);
  EXPECT_EQ(log.next_seq(), 1u);
  EXPECT_EQ(log.append("a/b c", persistence::sanitize_file_component("a/b c"), persistence::GraphType::Team, "x"), 1u);
  for (int i = 0; i < 3; ++i) log.append("g", "g", persistence::GraphType::Agent, "y");
  EXPECT_EQ(log.held_seqs(), (std::deque<uint64_t>{2, 3, 4}));
  ReplicationLog<std::string> names(true, 5);
  names.append("a/b c", persistence::sanitize_file_component("a/b c"), persistence::GraphType::Team, "x");
  names.for_each([](const auto& r) {
    EXPECT_EQ(r.graph, "a/b c");
    EXPECT_EQ(r.graph_file_name, "a_b_c");
  });
}

TEST(NlConfig, LayersAndTemplate) {
  {  // fresh home: template written, empty endpoint, default model
    TempHome h;
    NlEnv env;
    env.home = h.path.string();
    auto c = load_nl_endpoint_config(env);
    EXPECT_EQ(c.endpoint, "");
    EXPECT_EQ(c.model, "gpt-4o-mini");
    std::ifstream in(h.path / ".config/quillmoor/config.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, nl_config_template());
    EXPECT_EQ(text.rfind("{\n  \"nl_query\": {\n    \"_comment\"", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    auto again = load_nl_endpoint_config(env);  // now read from the template
    EXPECT_EQ(again.endpoint, "");
    EXPECT_EQ(again.api_key_env, std::optional<std::string>("OPENAI_API_KEY"));
  }
  {  // environment over file; file section "llm"; headers and oauth2
    TempHome h;
    h.write(".config/quillmoor/config.json", R"({"llm":{"endpoint":"http://file","model":"m1",
      "headers":{"b":"2","a":"1","n":3},"tls_insecure":true,
      "oauth2":{"token_url":"http://t","client_id":"c","client_secret_env":"S","auth_style":"BASIC"}}})");
    NlEnv env;
    env.home = h.path.string();
    env.endpoint = "http://env";
    env.tls_insecure = " 2 ";
    auto c = load_nl_endpoint_config(env);
    EXPECT_EQ(c.endpoint, "http://env");
    EXPECT_EQ(c.model, "m1");
    EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
    EXPECT_FALSE(c.tls_insecure);
    ASSERT_TRUE(c.oauth2);
    EXPECT_TRUE(c.oauth2->basic_auth);
    env.tls_insecure = " Yes ";
    EXPECT_TRUE(load_nl_endpoint_config(env).tls_insecure);
  }
  {  // a directory at the first place is skipped; oauth2 without its secret name is dropped
    TempHome h;
    fs::create_directories(h.path / "xdg/quillmoor/config.json");
    h.write(".config/quillmoor/config.json", R"({"endpoint":"http://top","oauth2":{"token_url":"u","client_id":"c"}})");
    NlEnv env;
    env.xdg_config_home = (h.path / "xdg").string();
    env.home = h.path.string();
    auto c = load_nl_endpoint_config(env);
    EXPECT_EQ(c.endpoint, "http://top");
    EXPECT_FALSE(c.oauth2);
  }
  EXPECT_EQ(nl_config_from_file_text("not json").model, "gpt-4o-mini");
  NlEnv none;
  none.endpoint = "http://only-env";
  EXPECT_EQ(load_nl_endpoint_config(none).endpoint, "http://only-env");
}

namespace {
class FakeShards : public ReshardBackend {
 public:
  uint64_t shards = 4;
  bool catalog = true;
  std::optional<uint32_t> pinned;
  bool bulk_fails = false;
  int delta_calls = 0;
  std::shared_mutex gate;
  uint64_t shard_count() const override { return shards; }
  bool has_tenant_catalog() const override { return catalog; }
  std::optional<uint32_t> catalog_shard(std::string_view) const override { return pinned; }
  ov::Result<ReshardBulk> bulk_copy(uint64_t, uint64_t, std::string_view) override {
    if (bulk_fails) return ov::Error("kvs writer thread is gone");
    return ReshardBulk{3, 2, 1, 0, 4, {}};
  }
  ov::Result<ReshardOutcome> delta_switch(uint64_t from, uint64_t to, std::string_view g,
                                          const ReshardBulk& b) override {
    ++delta_calls;
    EXPECT_FALSE(gate.try_lock_shared());  // held exclusively by the driver
    return ReshardOutcome{std::string(g), from, to, b.nodes, b.edges, b.ledger, b.semantic, b.audit, 0, 0, false};
  }
  std::shared_mutex& reshard_gate() override { return gate; }
};
}  // namespace

TEST(Reshard, RoutingNoOpAndErrors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  FakeShards b;
  b.catalog = false;
  EXPECT_EQ(reshard_online(b, "g", 0).message(), std::string(kReshardNeedsCatalog));
  b.catalog = true;
  b.pinned = 6;  // pinned at or above the shard count: taken modulo
  auto r = reshard_online(b, "g", 6);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().no_op);
  EXPECT_EQ(r.value().from_shard, 2u);
  EXPECT_EQ(b.delta_calls, 0);
  r = reshard_online(b, "g", 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value(), (ReshardOutcome{"g", 2, 1, 3, 2, 1, 0, 4, 0, 0, false}));
  b.pinned.reset();
  uint64_t home = fnv1a64("tenant:g") % 4;
  EXPECT_TRUE(reshard_online(b, "tenant:g", static_cast<uint32_t>(home)).value().no_op);
  b.bulk_fails = true;
  EXPECT_EQ(reshard_online(b, "tenant:g", static_cast<uint32_t>((home + 1) % 4)).message(), "kvs writer thread is gone");
  b.shards = 1;
  EXPECT_TRUE(reshard_online(b, "x", 7).value().no_op);
}
