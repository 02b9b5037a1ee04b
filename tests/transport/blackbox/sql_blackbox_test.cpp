// The Sql operation against a running server: statements over the graph
// and the catalogues, errors, the request time-out, row-level rules and
// results that spill.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox_client.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/types/value.hpp"

namespace {

namespace fs = std::filesystem;
using ov::method::Method;
using ov::testing::ServerProcess;
using ov::types::Object;
using ov::types::Value;
using transport_test::loopback;
using transport_test::MethodClient;
using transport_test::Reply;

struct SqlReply {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  bool truncated = false;
  std::string error;
};

// {"columns": [...], "rows": [[byte, ...], ...]}, each row the MessagePack
// array of its values.
SqlReply sql_reply(const Reply& r) {
  SqlReply out;
  if (r.error || !r.result) {
    out.error = r.error.value_or("<no reply>");
    return out;
  }
  ov::codec::Reader outer(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto bin = outer.read_bin().value();
  ov::codec::Reader in(bin);
  const auto n = in.read_map_header().value();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string key(in.read_str().value());
    if (key == "columns") {
      const auto k = in.read_array_header().value();
      for (std::uint32_t c = 0; c < k; ++c) out.columns.emplace_back(in.read_str().value());
    } else if (key == "rows") {
      const auto k = in.read_array_header().value();
      for (std::uint32_t c = 0; c < k; ++c) {
        const auto len = in.read_array_header().value();
        ov::codec::Bytes bytes;
        for (std::uint32_t b = 0; b < len; ++b) bytes.push_back(std::uint8_t(in.read_uint().value()));
        auto v = ov::core::decode_value(ov::codec::ByteView(bytes.data(), bytes.size()));
        EXPECT_TRUE(v && v->is_array());
        out.rows.push_back(v && v->is_array() ? v->as_array() : ov::types::Array{});
      }
    } else if (key == "truncated") {
      out.truncated = in.read_bool().value();
    }
  }
  return out;
}

std::string show(const std::vector<std::vector<Value>>& rows) {
  std::string s = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + ov::types::to_json_text(Value(rows[i]), false);
  return s + "]";
}

ov::codec::Bytes props(const Object& o) { return ov::core::encode_value(Value(o)).value(); }

struct Server {
  std::uint16_t port = ov::testing::free_loopback_port();
  std::unique_ptr<ServerProcess> proc;
  std::unique_ptr<MethodClient> client;

  explicit Server(std::map<std::string, std::string> env = {}) {
    proc = std::make_unique<ServerProcess>(transport_test::loopback_options(port, std::move(env)));
    EXPECT_TRUE(proc->wait_for_stdout("Listening on TCP: " + loopback(port))) << proc->stderr_text();
    client = std::make_unique<MethodClient>(port);
  }
  void add_node(const std::string& id, const Object& p) {
    ASSERT_FALSE(client->call(Method::make_AddNode({.node_id = id, .properties_msgpack = props(p)})).error);
  }
  void add_edge(const std::string& a, const std::string& b) {
    ASSERT_FALSE(client->call(Method::make_AddEdge({.source_id = a, .target_id = b, .properties_msgpack = props({})}))
                     .error);
  }
  SqlReply sql(const std::string& q, const std::optional<std::string>& agent = std::nullopt) {
    return sql_reply(client->call(Method::make_Sql({.query = q, .params_msgpack = {}}), "__commons__", agent));
  }
};

TEST(SqlBlackbox, StatementsOverTheGraphAndTheCatalogue) {
  Server s;
  s.add_node("a", {{"name", Value("x")}, {"score", Value::i64(5)}});
  s.add_node("b", {{"score", Value::f64(2.5)}});
  s.add_edge("a", "b");

  auto r = s.sql("SELECT id, score FROM nodes ORDER BY id");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "score"}));
  EXPECT_EQ(show(r.rows), R"([["a",5.0],["b",2.5]])");
  EXPECT_FALSE(r.truncated);

  r = s.sql("SELECT id, score FROM nodes WHERE false");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "score"}));
  EXPECT_TRUE(r.rows.empty());

  EXPECT_EQ(show(s.sql("SELECT relname, oid FROM pg_catalog.pg_class ORDER BY oid").rows),
            R"([["nodes",16384],["edges",16385]])");
  r = s.sql("SELECT pg_catalog.version()");
  ASSERT_EQ(r.rows.size(), 1u) << r.error;
  EXPECT_EQ(r.rows[0][0].as_string().rfind("PostgreSQL 16.6 (orvane pgwire) on x86_64-doxal, compiled by ", 0), 0u);
  EXPECT_EQ(show(s.sql("SELECT format_type(1043, -1)").rows), R"([["varchar"]])");
  EXPECT_EQ(show(s.sql("SELECT pg_get_userbyid(10)").rows), R"([["doxal"]])");
  EXPECT_EQ(show(s.sql("SELECT e.src, n.score FROM edges e JOIN nodes n ON n.id = e.dst").rows), R"([["a",2.5]])");

  EXPECT_EQ(s.sql("SELEC 1").error, "SQL error: sql: syntax error at or near \"SELEC\"");
  EXPECT_EQ(s.sql("SELECT 9223372036854775807 + 1").error, "SQL error: stream: bigint out of range");
  EXPECT_EQ(s.sql("DELETE FROM nodes").error,
            "SQL error: sql: DELETE is not supported: the SQL engine only runs queries");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(SqlBlackbox, SystemFunctions) {
  Server s;
  s.add_node("a", {{"name", Value("x")}});
  s.add_node("b", {});
  s.add_node("c", {});
  s.add_edge("a", "b");

  auto first = [&](const std::string& q) {
    auto r = s.sql(q);
    EXPECT_EQ(r.error, "") << q;
    return r.rows.empty() ? Value() : Value(r.rows[0]);
  };
  auto near = [&](const std::string& q, double want) {
    auto v = first(q);
    ASSERT_TRUE(v.is_array() && v.as_array()[0].is_number()) << q;
    EXPECT_NEAR(*v.as_array()[0].number_f64(), want, 1e-6) << q;
  };
  near("SELECT bm25_score('the cat sat', 'cat')", 0.2876821);
  EXPECT_EQ(show(s.sql("SELECT bm25_snippet('The quick brown fox jumps over the lazy dog', 'fox', 10), "
                       "bm25_match('Concatenate', 'CAT')").rows),
            R"([["…<b>fox</b> jumps…",true]])");
  EXPECT_EQ(s.sql("SELECT bm25_score()").error,
            "SQL error: stream: Function bm25_score does not implement invoke_no_args but called");
  EXPECT_EQ(show(s.sql("SELECT time_bucket('5 minutes', TIMESTAMP '2024-01-01 00:07:30'), time_bucket('1 hour', -1), "
                       "time_bucket('5min', 1)").rows),
            "[[1704067500,-3600,null]]");
  EXPECT_EQ(show(s.sql("SELECT int4range(1, 5, '[]'), range_contains('[1,5)', 5), range_overlaps('[1,5]', '[5,9)')")
                     .rows),
            R"x([["[1,5]",false,true]])x");
  EXPECT_EQ(show(s.sql("SELECT * FROM generate_series(1, 10, 4)").rows), "[[1],[5],[9]]");
  EXPECT_EQ(s.sql("SELECT * FROM generate_series(1, 5, 0)").error,
            "SQL error: sql: generate_series: step must be non-zero");
  EXPECT_EQ(s.sql("SELECT * FROM generate_series(1, 10000001)").error,
            "SQL error: sql: generate_series: series exceeds 10000000 rows");
  EXPECT_EQ(show(s.sql("SELECT vector_ip('[1, 2]', '[3, 4]'), vector_l2('[0, 0]', '[3, 4]'), "
                       "cosine_sim('[1, 0]', '[0, 1]'), l2_normalize('[3, 4]'), doxal_decay(0.8, 0, 2592000)")
                     .rows),
            "[[-11.0,5.0,0.0,[0.6000000238418579,0.800000011920929],0.4]]");
  EXPECT_EQ(show(s.sql("SELECT svd(v) FROM (VALUES ('[3,0]'), ('[0,4]')) t(v)").rows), "[[[4.0,3.0]]]");
  EXPECT_EQ(show(s.sql("SELECT covariance(x, y) FROM (VALUES (1, 2), (2, 4), (3, 6)) t(x, y)").rows), "[[2.0]]");
  auto z = s.sql("SELECT zscore(x) FROM (VALUES (1), (2), (3)) t(x)");
  ASSERT_EQ(z.rows.size(), 3u) << z.error;
  const double want[] = {-1.224744871391589, 0, 1.224744871391589};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(*z.rows[i][0].number_f64(), want[i], 1e-12);
  EXPECT_EQ(show(s.sql("SELECT count(*) FROM pagerank()").rows), "[[3]]");
  near("SELECT sum(score) FROM pagerank()", 1.0);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(SqlBlackbox, TimeOutEndsAStatementWithAnErrorAndTheServerAnswers) {
  Server s(std::map<std::string, std::string>{{"ORVANE_SQL_REQUEST_TIMEOUT_MS", "100"}});
  for (int i = 0; i < 2000; ++i) s.add_node("n" + std::to_string(i), {{"k", Value::i64(i)}});
  auto r = s.sql("SELECT count(*) FROM nodes a, nodes b, nodes c, nodes d");
  EXPECT_EQ(r.error, "SQL error: statement cancelled");
  EXPECT_TRUE(r.rows.empty());
  EXPECT_FALSE(s.client->call(Method::make_Ping()).error);
  EXPECT_EQ(show(s.sql("SELECT count(*) FROM nodes").rows), "[[2000]]");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(SqlBlackbox, RowLevelRulesHideNodesFromTheAgent) {
  Server s;
  ASSERT_FALSE(s.client
                   ->call(Method::make_RegisterIdentity({.agent_id = "r", .role = ov::method::AgentRole::make_Agent(),
                                                         .teams = {}, .signature = "", .roles = {}}))
                   .error);
  s.add_node("a", {{"_owner", Value("r")}});
  s.add_node("b", {{"_owner", Value("someone")}, {"_visibility", Value("private")}});
  EXPECT_EQ(show(s.sql("SELECT id FROM nodes ORDER BY id", std::string("r")).rows), R"([["a"]])");
  EXPECT_EQ(show(s.sql("SELECT count(*) FROM nodes n JOIN nodes m ON m.id = n.id", std::string("r")).rows), "[[1]]");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

std::vector<fs::path> spill_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind("ov-query-sql-spill-", 0) == 0) out.push_back(it->path());
  return out;
}

TEST(SqlBlackbox, SpilledResultsEqualTheUnspilledAndLeaveNoFile) {
  const std::string q = "SELECT a.id, b.id FROM nodes a, nodes b ORDER BY 1, 2";
  std::vector<SqlReply> answers;
  for (const char* spill : {"3", "200000"}) {
    Server s(std::map<std::string, std::string>{{"ORVANE_SQL_SPILL_ROWS", spill}});
    for (int i = 0; i < 250; ++i) s.add_node("n" + std::to_string(1000 + i), {});
    answers.push_back(s.sql(q));
    EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
  }
  ASSERT_EQ(answers[0].error, "");
  EXPECT_EQ(answers[0].rows.size(), 50000u);
  EXPECT_TRUE(answers[0].truncated);
  EXPECT_EQ(answers[0].rows, answers[1].rows);
  EXPECT_EQ(show({answers[0].rows.front()}), R"([["n1000","n1000"]])");
  EXPECT_TRUE(spill_files(transport_test::scratch_tmp()).empty());
}

}  // namespace
