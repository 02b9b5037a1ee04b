// Mining and learning write-back (read road and write road), rule
// inference, SPARQL update and the integrity-constraint settings, through
// dispatch and the mutation gateway against a recording backend.
#include <gtest/gtest.h>

#include "mutation_fixture.hpp"
#include "ov/codec/json.hpp"
#include "server/mutation/mining_ops.hpp"

namespace d = ov::server::dispatch;
namespace mu = ov::server::mutation;
namespace tr = ov::server::transport;
using ov::method::Method;

namespace {

struct Fixture {
  std::shared_ptr<transport_test::RecordingBackend> backend = std::make_shared<transport_test::RecordingBackend>();
  ov::server::StateHandle st = transport_test::make_state(backend);
  tr::Response call(Method m, std::string graph, std::optional<std::string> agent = std::nullopt,
                    std::uint64_t id = 77) {
    return transport_test::call(st, std::move(m), std::move(graph), std::move(agent), id);
  }
  std::shared_ptr<ov::core::DoxalGraph> create(const std::string& name,
                                               ov::method::GraphType type = ov::method::GraphType::Commons) {
    EXPECT_FALSE(call(Method::make_CreateGraph({.graph_name = name, .graph_type = type}), "x").error);
    return d::registry_of(st)->find(name)->graph;
  }
  std::size_t records_of(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [key, name] : backend->records) n += name == method;
    return n;
  }
};

Method risk(bool writeback, std::vector<std::string> nodes = {"a"}) {
  return Method::make_MineRiskPropagation(
      {.nodes = std::move(nodes), .seed = {1.0}, .edges = {}, .damping = 0.85, .tolerance = 1e-9,
       .max_iterations = 10, .writeback = writeback, .as_claim = true});
}

// A stand-in computation: writes one result node per node when writeback
// is set and reports how many it wrote.
struct InstalledRiskComputation {
  explicit InstalledRiskComputation(const ov::server::StateHandle& st) {
    st->read([](const ov::server::ServerState& s) { return s.mining; })->install(Method::kMineRiskPropagation, [](const mu::MiningScope& scope, const Method& m) -> ov::Result<tr::Json> {
      auto& g = scope.graph;
      const auto* p = m.if_MineRiskPropagation();
      if (p->nodes.empty()) return ov::Error("mining: risk_propagation requires non-empty `nodes`");
      std::uint64_t written = 0;
      if (p->writeback)
        for (const auto& n : p->nodes) {
          (void)g.add_node("risk:" + n + ":" + std::to_string(g.node_count()), {0x80});
          ++written;
        }
      tr::Json::Object o;
      o["written_back"] = tr::Json::uint(written);
      return tr::Json::object(std::move(o));
    });
  }
};

std::string json_text(const tr::Response& r) {
  if (r.error) return "error: " + *r.error;
  const auto* j = std::get_if<tr::Json>(&*r.result);
  return j ? ov::codec::to_json_text(*j) : "<not json>";
}

}  // namespace

TEST(MiningMutation, WithoutItsComputationEveryRoadIsNotAvailable) {
  Fixture f;
  auto g = f.create("m");
  const Method requests[] = {
      Method::make_MineForecast({.values = {1, 2}, .writeback = false}),
      Method::make_MineForecast({.values = {1, 2}, .writeback = true}),
      Method::make_MineCommunity({.writeback = true}),
      Method::make_GraphLearnFit({.source = {}, .writeback = true}),
  };
  for (const auto& m : requests) {
    auto r = f.call(m, "m");
    EXPECT_EQ(r.error, d::kNotAvailable) << ov::method::method_name(m.index());
    EXPECT_EQ(r.id, 77u);
  }
  EXPECT_TRUE(f.backend->records.empty());
  EXPECT_EQ(g->change_count(), 0u);
}

TEST(MiningMutation, ReadRoadRecordsNothingAndWriteRoadRecordsTheRequest) {
  Fixture f;
  InstalledRiskComputation installed(f.st);
  auto g = f.create("m");

  auto read = f.call(risk(false), "m");
  EXPECT_EQ(json_text(read), R"({"written_back":0})");
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_TRUE(f.backend->records.empty());
  EXPECT_EQ(g->change_count(), 0u);

  // Two identical write-road requests both run; neither is answered from a cache.
  for (int i = 1; i <= 2; ++i) {
    auto wrote = f.call(risk(true), "m", std::nullopt, 100 + i);
    EXPECT_EQ(json_text(wrote), R"({"written_back":1})");
    EXPECT_EQ(wrote.id, std::uint64_t(100 + i));
    EXPECT_EQ(g->node_count(), std::uint64_t(i));
    EXPECT_EQ(f.records_of("MineRiskPropagation"), std::size_t(i));
  }

  // A failing computation passes the post-commit step unchanged: nothing recorded.
  const auto before = g->change_count();
  auto failed = f.call(risk(true, {}), "m");
  EXPECT_EQ(failed.error, "mining: risk_propagation requires non-empty `nodes`");
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.id, 77u);
  EXPECT_EQ(f.records_of("MineRiskPropagation"), 2u);
  EXPECT_EQ(g->change_count(), before);
}

TEST(MiningMutation, WritebackNeedsWriteAccessAndReadingOnlyRead) {
  Fixture f;
  InstalledRiskComputation installed(f.st);
  auto g = f.create("shared", ov::method::GraphType::Global);
  using ov::method::AgentRole;
  ASSERT_FALSE(f.call(Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(), .teams = {},
                                                     .signature = "", .roles = {}}), "x").error);
  ASSERT_FALSE(f.call(Method::make_RegisterIdentity({.agent_id = "bob", .role = AgentRole::make_Agent(), .teams = {},
                                                     .signature = "", .roles = {}}), "x", std::string("root")).error);
  // A global graph is readable by every agent and writable by none.
  EXPECT_EQ(json_text(f.call(risk(false), "shared", std::string("bob"))), R"({"written_back":0})");
  auto refused = f.call(risk(true), "shared", std::string("bob"));
  EXPECT_EQ(refused.error, "ACCESS_DENIED: agent 'bob' lacks Write access to graph 'shared'");
  auto anon = f.call(risk(true), "shared");
  EXPECT_EQ(anon.error, "ACCESS_DENIED: agent '<anonymous>' lacks Write access to graph 'shared'");
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_TRUE(f.backend->records.empty());
}

TEST(ReasoningMutation, DatalogReasoningReportsWhatItInferred) {
  Fixture f;
  auto g = f.create("kg");
  const auto typed = [](const char* t) {
    return ov::core::encode_value(ov::core::Value(ov::core::Object{{"type", ov::core::Value(t)}})).value();
  };
  ASSERT_TRUE(g->add_node("rex", typed("Dog")).ok());
  ASSERT_TRUE(g->add_node("ann", typed("Person")).ok());
  ASSERT_TRUE(g->add_edge("ann", "rex", typed("owns")).ok());

  ov::method::RunDatalogReasoningParams p;
  p.subclass_relations = {{"Dog", "Animal"}};
  p.domain_rules = {{"owns", "Owner"}};
  auto r = f.call(Method::make_RunDatalogReasoning(p), "kg");
  ASSERT_FALSE(r.error) << *r.error;
  const auto& o = std::get<tr::Json>(*r.result).as_object();
  ASSERT_EQ(o.size(), 2u);
  const auto& triples = o.at("inferred_triples").as_array();
  EXPECT_EQ(o.at("inferred_count").as_uint(), triples.size());
  ASSERT_EQ(triples.size(), 2u);
  // Closure records first, then domain and range records.
  EXPECT_EQ(ov::codec::to_json_text(triples[0]),
            R"({"inference_type":"rule_closure","object":"Animal","predicate":"type","subject":"rex"})");
  EXPECT_EQ(ov::codec::to_json_text(triples[1]),
            R"({"inference_type":"domain_inference","object":"Owner","predicate":"rdf:type","subject":"ann"})");
  // Not journaled: the change reaches storage through the next checkpoint.
  EXPECT_TRUE(f.backend->records.empty());
  EXPECT_GT(g->change_count(), 0u);

  auto none = f.call(Method::make_RunDatalogReasoning({}), "kg");
  EXPECT_EQ(json_text(none), R"({"inferred_count":0,"inferred_triples":[]})");
}

TEST(ReasoningMutation, SparqlUpdateAndConstraintSettings) {
  Fixture f;
  f.create("kg");
  auto update =
      f.call(Method::make_ApplyMutation({.event_type = "e", .query = "INSERT DATA { <urn:a> <urn:b> <urn:c> }"}), "kg");
  EXPECT_EQ(json_text(update), R"({"deleted":0,"inserted":1,"operations":1})");
  auto relative = f.call(Method::make_ApplyMutation({.event_type = "e", .query = "INSERT DATA { <a> <b> <c> }"}), "kg");
  ASSERT_TRUE(relative.error);
  EXPECT_EQ(relative.error->rfind("ApplyMutation: update failed: sparql update parse: ", 0), 0u) << *relative.error;

  const struct {
    const char* mode;
    const char* shapes;
    std::optional<std::string> graph;
    const char* want;  // "true" or the error
  } cases[] = {
      {"Strict", "", std::nullopt, "IcvConfigure: unknown mode 'strict' (want off/warn/enforce)"},
      {"Warn", "   \n", std::nullopt, "IcvConfigure: mode 'Warn' requires a non-empty `shapes_ttl`"},
      {"ENFORCE", "", std::string("g"), "IcvConfigure: mode 'ENFORCE' requires a non-empty `shapes_ttl`"},
      {"OFF", "", std::nullopt, "true"},
      {"off", " ", std::string("g"), "true"},
      {"enforce", "@prefix sh: <http://www.w3.org/ns/shacl#> .", std::nullopt, d::kNotAvailable},
  };
  for (const auto& c : cases) {
    auto r = f.call(Method::make_IcvConfigure({.graph = c.graph, .mode = c.mode, .shapes = c.shapes}), "kg");
    const std::string got = r.error ? *r.error : (std::get<bool>(*r.result) ? "true" : "false");
    EXPECT_EQ(got, c.want) << c.mode;
  }
  EXPECT_TRUE(f.backend->records.empty());
}
