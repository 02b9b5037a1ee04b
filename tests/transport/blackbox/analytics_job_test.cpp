// Analytics jobs seen by a native client: a submitted association job runs
// in the background to Succeeded and leaves its claim in the graph; the
// refusals; another agent's jobs; and the record after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "blackbox_client.hpp"
#include "ov/codec/json.hpp"

namespace {

using ov::codec::Json;
using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::loopback;
using transport_test::MethodClient;
using transport_test::Reply;
namespace m = ov::method;

Json json_of(const Reply& r) {
  EXPECT_TRUE(r.result) << r.error.value_or("");
  if (!r.result) return Json::null();
  ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto j = ov::codec::read_json(rd);
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json::null();
}

Method submit(const std::string& graph, const std::string& algorithm) {
  m::SubmitJobSpec spec;
  spec.graph = graph;
  spec.tenant = "t";
  spec.actor = "analyst";
  spec.kind = m::JobKind::make_MineAssociate(
      {.transactions = {{"a", "b"}, {"a", "b"}, {"a"}}, .min_support = 0.5, .min_confidence = 0.5, .algorithm = algorithm});
  return Method::make_AnalyticsJob({.op = m::JobOp::make_Submit(spec)});
}
Method status(const std::string& job) { return Method::make_AnalyticsJob({.op = m::JobOp::make_Status({.job_id = job})}); }
Method cancel(const std::string& job) { return Method::make_AnalyticsJob({.op = m::JobOp::make_Cancel({.job_id = job})}); }

struct Server {
  Server(std::optional<std::string> dir = std::nullopt) : port(ov::testing::free_loopback_port()) {
    ServerOptions o = transport_test::loopback_options(port);
    if (dir) o.args.insert(o.args.end(), {"--persist-dir", *dir});
    proc = std::make_unique<ServerProcess>(o);
    ready = proc->wait_for_stdout("Listening on TCP: " + loopback(port));
    if (ready) client = std::make_unique<MethodClient>(port);
  }
  // The job's record once its state is no longer Submitted or Running.
  Json finished(const std::string& job, const std::optional<std::string>& agent = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Json j = json_of(client->call(status(job), "g", agent));
      if (j.type() != Json::Type::Object) return j;
      const Json& st = j.as_object().at("state");
      if (st.type() == Json::Type::Object && !st.as_object().count("Running")) return j;
      if (std::chrono::steady_clock::now() > deadline) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::uint16_t port;
  std::unique_ptr<ServerProcess> proc;
  std::unique_ptr<MethodClient> client;
  bool ready = false;
};

TEST(AnalyticsJobSurface, SubmittedJobSucceedsAndLeavesItsClaim) {
  ScratchDir dir("analytics-jobs");
  std::string result_ref;
  {
    Server s(dir.path.string());
    ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
    auto& c = *s.client;
    ASSERT_FALSE(c.call(Method::make_CreateGraph({.graph_name = "g", .graph_type = m::GraphType::Commons})).error);

    Json sub = json_of(c.call(submit("g", "FP-Growth"), "g"));
    ASSERT_EQ(sub.type(), Json::Type::Object);
    const auto& o = sub.as_object();
    EXPECT_EQ(o.at("job_id").as_string(), "job-0000000000000001");
    EXPECT_EQ(ov::codec::to_json_text(o.at("state")), "\"Submitted\"");
    EXPECT_EQ(o.at("algo").as_object().at("family").as_string(), "mining.association");
    EXPECT_EQ(o.at("algo").as_object().at("algorithm").as_string(), "FP-Growth");
    EXPECT_EQ(o.at("algo").as_object().at("env_version").as_string(), "ov-jobs-v1");
    EXPECT_EQ(o.at("input_snapshot").as_object().at("graph").as_string(), "g");
    EXPECT_EQ(ov::codec::to_json_text(o.at("policy")),
              R"({"actor":"analyst","deadline_unix_ms":null,"priority":0,"purpose":"","quota_cpu_ms":null,"tenant":"t"})");
    EXPECT_EQ(o.at("created_at_ms").type(), Json::Type::UInt);

    Json done = s.finished("job-0000000000000001");
    ASSERT_EQ(done.type(), Json::Type::Object);
    const Json& st = done.as_object().at("state");
    ASSERT_TRUE(st.type() == Json::Type::Object && st.as_object().count("Succeeded")) << ov::codec::to_json_text(done);
    const auto& succeeded = st.as_object().at("Succeeded").as_object();
    result_ref = succeeded.at("result_ref").as_string();
    EXPECT_EQ(ov::codec::to_json_text(succeeded.at("checkpoint").as_object().at("progress")), "1.0");
    EXPECT_EQ(succeeded.at("checkpoint").as_object().at("stage").as_string(), "computed");

    auto has = c.call(Method::make_HasNode({.node_id = "jobclaim:" + result_ref}), "g");
    EXPECT_EQ(ov::codec::to_json_text(json_of(has)), "true");

    const struct {
      Method request;
      std::string error;
    } refusals[] = {
        {cancel("job-0000000000000001"),
         "invalid transition on job job-0000000000000001 in state succeeded: cannot cancel a job already in a "
         "terminal state"},
        {submit("nope", "Apriori "), "unknown graph 'nope'"},
        {submit("g", "Apriori "), "unknown MineAssociate job algorithm 'apriori ' (expected apriori|fpgrowth|eclat)"},
        {status("job-00000000000000ff"), "job not found: job-00000000000000ff"},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.error);
      EXPECT_EQ(c.call(r.request, "g").error, r.error);
    }
    // A deadline beyond the signed 64-bit range does not decode.
    transport_test::Conn raw(s.port);
    auto late = raw.call(transport_test::request(9, "g", "", "AnalyticsJob", [](ov::codec::Writer& w) {
      w.write_map_header(1);
      w.write_str("op");
      w.write_map_header(1);
      w.write_str("Submit");
      w.write_map_header(3);
      w.write_str("graph");
      w.write_str("g");
      w.write_str("deadline_unix_ms");
      w.write_uint(~0ull);
      w.write_str("kind");
      w.write_map_header(1);
      w.write_str("MineAssociate");
      w.write_map_header(1);
      w.write_str("transactions");
      w.write_array_header(0);
    }));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(late.error->rfind("Invalid request MsgPack: ", 0), 0u) << *late.error;
    // A refused submission made no job: the next one takes id 2.
    EXPECT_EQ(json_of(c.call(submit("g", "eclat"), "g")).as_object().at("job_id").as_string(), "job-0000000000000002");
    EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
  }
  Server s(dir.path.string());
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  Json after = json_of(s.client->call(status("job-0000000000000001"), "g"));
  ASSERT_EQ(after.type(), Json::Type::Object);
  EXPECT_EQ(after.as_object().at("state").as_object().at("Succeeded").as_object().at("result_ref").as_string(),
            result_ref);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(AnalyticsJobSurface, AgentsNeedAccessAndSeeOnlyTheirJobs) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  auto& c = *s.client;
  using m::AgentRole;
  ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(), .teams = {},
                                                     .signature = "", .roles = {}}))
                   .error);
  for (const char* a : {"ann", "bob"})
    ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = a, .role = AgentRole::make_Agent(), .teams = {},
                                                       .signature = "", .roles = {}}),
                        "__commons__", std::string("root"))
                     .error);
  const std::optional<std::string> ann("ann"), bob("bob");
  ASSERT_FALSE(c.call(Method::make_CreateGraph({.graph_name = "shared", .graph_type = m::GraphType::Global}), "x",
                      std::string("root"))
                   .error);
  // A global graph is readable by every agent and writable by none.
  EXPECT_EQ(c.call(submit("shared", "apriori"), "shared", bob).error,
            "ACCESS_DENIED: agent 'bob' lacks Write access to graph 'shared'");

  ASSERT_FALSE(c.call(Method::make_CreateGraph({.graph_name = "g", .graph_type = m::GraphType::Agent}), "x", ann).error);
  Json sub = json_of(c.call(submit("g", "apriori"), "g", ann));
  ASSERT_EQ(sub.type(), Json::Type::Object);
  const std::string job = sub.as_object().at("job_id").as_string();
  // The job belongs to the verified agent, not to the actor the client named.
  EXPECT_EQ(sub.as_object().at("policy").as_object().at("actor").as_string(), "ann");
  EXPECT_EQ(s.finished(job, ann).as_object().at("state").as_object().count("Succeeded"), 1u);
  EXPECT_EQ(c.call(status(job), "g", bob).error, "job not found: " + job);
  EXPECT_EQ(c.call(cancel(job), "g", bob).error, "job not found: " + job);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

}  // namespace
