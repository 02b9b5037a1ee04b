// Mining operations seen by a native client: results, refusals, written
// result nodes with their claims, and the same nodes after a restart (log
// replay under the snapshot backend, the stored graph under the shard-file
// backend).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "blackbox_client.hpp"
#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/util/crypto.hpp"

using ov::codec::Json;
using ov::codec::Writer;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
namespace m = ov::method;

namespace {

template <class P>
std::function<void(Writer&)> params(const P& p) {
  return [p](Writer& w) { w.write_raw(ov::codec::to_msgpack(p)); };
}

std::function<void(Writer&)> raw(const std::function<void(Writer&)>& f) { return f; }

Json json_of(const Reply& r) {
  EXPECT_TRUE(r.result) << r.error.value_or("");
  if (!r.result) return {};
  ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto j = ov::codec::read_json(rd);
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json();
}
std::string text_of(const Reply& r) { return r.result ? ov::codec::to_json_text(json_of(r)) : "error: " + *r.error; }

// "{prefix}:" and the first 12 bytes of SHA-256 of `input`, in hex.
std::string result_id(const std::string& prefix, const std::string& input) {
  auto d = ov::util::sha256(input);
  return prefix + ":" + ov::util::digest_hex(d).substr(0, 24);
}

struct Server {
  explicit Server(std::map<std::string, std::string> env = {}, std::optional<std::string> dir = std::nullopt)
      : port(ov::testing::free_loopback_port()) {
    ServerOptions o = transport_test::loopback_options(port, std::move(env));
    if (dir) o.args.insert(o.args.end(), {"--persist-dir", *dir});
    proc = std::make_unique<ServerProcess>(o);
    ready = proc->wait_for_stdout("Listening on TCP: " + loopback(port));
    if (ready) conn = std::make_unique<Conn>(port, 60);
  }
  Reply call(const std::string& graph, const std::string& method, const std::function<void(Writer&)>& p = nullptr) {
    return conn->call(request(++id, graph, "", method, p));
  }
  void create(const std::string& graph) {
    ASSERT_FALSE(
        call(graph, "CreateGraph", params(m::CreateGraphParams{.graph_name = graph, .graph_type = m::GraphType::Commons}))
            .error);
  }
  void add_node(const std::string& graph, const std::string& node, const std::string& type = "Item") {
    Json::Object o;
    o["type"] = Json::string(type);
    Writer props;
    ov::codec::write_json(props, Json::object(std::move(o)));
    ASSERT_FALSE(call(graph, "AddNode", params(m::AddNodeParams{.node_id = node, .properties_msgpack = props.take()}))
                     .error);
  }
  void add_edge(const std::string& graph, const std::string& a, const std::string& b) {
    ASSERT_FALSE(call(graph, "AddEdge", params(m::AddEdgeParams{.source_id = a, .target_id = b})).error);
  }
  // The node's properties as JSON; null when there is no such node.
  Json node(const std::string& graph, const std::string& id) {
    auto r = call(graph, "GetNodeProperties", params(m::GetNodePropertiesParams{.node_id = id}));
    EXPECT_TRUE(r.result) << r.error.value_or("");
    if (!r.result) return {};
    // The stored map, carried as bytes; nil when there is no such node.
    ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
    auto stored = rd.read_bin();
    if (!stored.ok()) return {};
    ov::codec::Reader inner(*stored);
    auto j = ov::codec::read_json(inner);
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : Json();
  }
  // The truth-maintenance status of a registered node; empty when unknown.
  std::string claim_status(const std::string& graph, const std::string& id) {
    auto r = call(graph, "MaterializationStatus", params(m::MaterializationStatusParams{.id = id}));
    EXPECT_TRUE(r.result) << r.error.value_or("");
    if (!r.result) return {};
    ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
    auto stored = rd.read_bin();
    if (!stored.ok()) return "unreadable reply";
    ov::codec::Reader inner(*stored);
    auto j = ov::codec::read_json(inner);
    if (!j.ok() || j->type() != Json::Type::Object) return "unreadable reply";
    auto st = j->as_object().find("status");
    if (st == j->as_object().end() || st->second.type() != Json::Type::String) return {};
    return st->second.as_string();
  }
  std::uint16_t port;
  std::unique_ptr<ServerProcess> proc;
  std::unique_ptr<Conn> conn;
  bool ready = false;
  std::uint64_t id = 0;
};

m::MineAssociateParams basket(bool writeback, bool as_claim) {
  return {.transactions = {{"a", "b"}, {"a", "b"}, {"a"}}, .min_support = 0.5, .min_confidence = 0.5,
          .writeback = writeback, .as_claim = as_claim};
}

TEST(MiningSurface, AssociationRulesTheirNodesAndClaims) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  s.create("g");
  for (const char* n : {"a", "b"}) s.add_node("g", n);

  EXPECT_EQ(text_of(s.call("g", "MineAssociate", params(basket(false, true)))),
            R"({"n_rules":2,"n_transactions":3,"rules":[)"
            R"({"antecedent":["b"],"confidence":1.0,"consequent":["a"],"lift":1.0,"support":0.6666666666666666},)"
            R"({"antecedent":["a"],"confidence":0.6666666666666666,"consequent":["b"],"lift":1.0,"support":0.6666666666666666}],)"
            R"("written_back":0})");
  // Without writeback nothing is written, whatever as_claim says.
  const std::string rule = result_id("assocrule", std::string("b\0a", 3));
  EXPECT_TRUE(s.node("g", rule).is_null());

  auto wrote = json_of(s.call("g", "MineAssociate", params(basket(true, true))));
  EXPECT_EQ(wrote.as_object().at("written_back").as_uint(), 2u);
  EXPECT_EQ(ov::codec::to_json_text(s.node("g", rule)),
            R"({"antecedent":["b"],"confidence":1.0,"consequent":["a"],"lift":1.0,"support":0.6666666666666666,)"
            R"("type":"AssociationRule"})");

  const std::string claim = result_id("claim", "claim" + std::string(1, '\0') + "association" + std::string(1, '\0') + rule);
  const std::string evidence = result_id("evidence", "evidence" + std::string(1, '\0') + "association" +
                                                         std::string(1, '\0') + rule + std::string(1, '\0') + "txn:explicit");
  const std::string activity =
      result_id("activity", "activity" + std::string(1, '\0') + "association" + std::string(1, '\0') + "txn:explicit");
  auto c = s.node("g", claim);
  ASSERT_EQ(c.type(), Json::Type::Object) << claim;
  const auto& co = c.as_object();
  EXPECT_EQ(co.at("about").as_string(), rule);
  EXPECT_DOUBLE_EQ(co.at("confidence").as_float(), 2.0 / 3.0);
  EXPECT_EQ(ov::codec::to_json_text(co.at("invalidation_deps")), "[\"" + rule + "\",\"" + evidence + "\"]");
  EXPECT_EQ(co.at("algo_env_version").as_string(), "linux-x86_64");
  EXPECT_EQ(co.at("algo_provenance").as_string(), "txn:explicit");
  EXPECT_EQ(co.at("type").as_string(), "Claim");
  EXPECT_EQ(co.at("validation_state").as_string(), "unvalidated");
  EXPECT_EQ(s.node("g", evidence).as_object().at("type").as_string(), "Evidence");
  EXPECT_EQ(s.node("g", activity).as_object().at("type").as_string(), "Activity");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(MiningSurface, RefusalsNameTheFault) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  s.create("g");
  const struct {
    const char* method;
    std::function<void(Writer&)> p;
    const char* error;
  } cases[] = {
      {"MineCluster", params(m::MineClusterParams{.features = {{1, 2}, {}}, .writeback = true}),
       "mining: all feature rows must have the same dimensionality"},
      {"MineAnomaly", params(m::MineAnomalyParams{.features = {{}, {1}}}), "mining: feature rows must be non-empty"},
      {"MineForecast", params(m::MineForecastParams{.values = {}, .writeback = true}),
       "mining: forecast requires a non-empty `values` series"},
      {"MineRootCause", params(m::MineRootCauseParams{.nodes = {"a", "b"}, .symptom = "z"}),
       "mining: root_cause requires `symptom` to be present in `nodes`"},
      {"MineReduce",
       params(m::MineReduceParams{.x = {{1, 2}, {3, 4}}, .labels = {}, .algorithm = m::ReductionAlgorithm::Lda}),
       "mining: LDA requires one label per row (supervised)"},
      {"MineCluster",
       params(m::MineClusterParams{.features = std::vector<std::vector<double>>(10'001, {1.0}),
                                   .algorithm = m::ClusterAlgorithm::Hierarchical, .writeback = true}),
       "mining: hierarchical accepts at most 10000 rows, got 10001"},
      {"MineProcess", params(m::MineProcessParams{.writeback = true}), "mining: process mining requires non-empty `traces`"},
      {"MineCausalImpact", params(m::MineCausalImpactParams{.writeback = true}),
       "mining: causal_impact requires a non-empty `series`"},
      {"MineRiskPropagation", params(m::MineRiskPropagationParams{.writeback = true}),
       "mining: risk_propagation requires non-empty `nodes`"},
      {"MineRetrievalQuality", params(m::MineRetrievalQualityParams{.writeback = true}),
       "mining: retrieval_quality requires non-empty `traces`"},
      {"MineSubgraph", params(m::MineSubgraphParams{.max_edges = 7, .writeback = true}),
       "mining: max_edges must be at most 6"},
      {"MineEntityResolve",
       params(m::MineEntityResolveParams{.vectors = {{1.0}, {1.0}}, .bucket_precision = 70'000, .writeback = true}),
       "mining: bucket_precision must be at most 65535"},
      {"MineCluster",
       params(m::MineClusterParams{.features = {{1.0}}, .algorithm = m::ClusterAlgorithm::Gmm, .max_iter = 1'000'000}),
       "mining: max_iter 1000000 exceeds the limit of 100000"},
      {"MineRiskPropagation", params(m::MineRiskPropagationParams{.nodes = {"a"}, .max_iterations = 1ull << 40}),
       "mining: max_iterations 1099511627776 exceeds the limit of 100000"},
      {"MineEntityResolve",
       params(m::MineEntityResolveParams{.records = std::vector<std::vector<std::string>>(10'001, {"t"}),
                                         .writeback = true}),
       "mining: entity resolution would compare 50005000 pairs, more than the limit of 50000000; use finer block "
       "keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(s.call("g", c.method, c.p).error, c.error);
  }
  // A refused writeback wrote nothing.
  EXPECT_EQ(json_of(s.call("g", "NodeCount")).as_uint(), 0u);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(MiningSurface, OperationsAnswerWithTheirFindings) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  s.create("g");
  // An ontology: C1 is a subclass of X, which is no class; C2 stands alone.
  s.add_node("g", "C1", "Class");
  s.add_node("g", "C2", "Class");
  s.add_node("g", "X", "Thing");
  Writer relation;  // {"relation": "subClassOf"}
  relation.write_map_header(1);
  relation.write_str("relation");
  relation.write_str("subClassOf");
  ASSERT_FALSE(
      s.call("g", "AddEdge",
             params(m::AddEdgeParams{.source_id = "C1", .target_id = "X", .properties_msgpack = relation.take()}))
          .error);
  const struct {
    const char* method;
    std::function<void(Writer&)> p;
    const char* result;
  } cases[] = {
      {"MineProcess", params(m::MineProcessParams{.traces = {{"a", "b", "c"}, {"a", "c"}}}),
       R"({"causal":[{"from":"a","to":"b"},{"from":"a","to":"c"},{"from":"b","to":"c"}],)"
       R"("dfg":[{"count":1,"from":"a","to":"b"},{"count":1,"from":"a","to":"c"},{"count":1,"from":"b","to":"c"}],)"
       R"("end_activities":["c"],"n_activities":3,"n_traces":2,"parallel":[],"start_activities":["a"],"written_back":0})"},
      {"MineSequence", params(m::MineSequenceParams{.sequences = {{"a", "b"}, {"a", "b"}, {"b"}}, .min_support = 0.6}),
       R"({"n_patterns":3,"n_sequences":3,"patterns":[{"count":2,"items":["a"],"support":0.6666666666666666},)"
       R"({"count":3,"items":["b"],"support":1.0},{"count":2,"items":["a","b"],"support":0.6666666666666666}],)"
       R"("written_back":0})"},
      {"MineRetrievalQuality",
       params(m::MineRetrievalQualityParams{.traces = {{.retrieved = {"x", "y"}, .relevant = {"y"}},
                                                       {.retrieved = {"z"}, .relevant = {}}}}),
       R"({"f1":0.6666666666666666,"k":0,"mrr":0.5,"n_queries":1,"precision_at_k":0.5,"recall_at_k":1.0,)"
       R"("written_back":0})"},
      {"MineRiskPropagation", params(m::MineRiskPropagationParams{.nodes = {"a", "b"}, .seed = {}}),
       R"({"converged":true,"iterations":0,"scores":[{"node":"a","score":0.0},{"node":"b","score":0.0}],)"
       R"("written_back":0})"},
      {"MineOntologyGap", params(m::MineOntologyGapParams{}),
       R"({"gaps":[{"class":"C1","kind":"orphan_subclass","severity":0.8},)"
       R"({"class":"C1","kind":"no_properties","severity":0.5},{"class":"C2","kind":"disconnected","severity":1.0},)"
       R"({"class":"C2","kind":"no_properties","severity":0.5}],"n_classes":2,"n_gaps":4,"written_back":0})"},
      {"MineEntityResolve",
       params(m::MineEntityResolveParams{.records = {{"a", "b"}, {"b", "a"}, {"c"}}, .ids = {"r1", "r2"}}),
       R"({"matches":[{"block_key":"","left":"r1","right":"r2","similarity":1.0}],"n_matches":1,"n_records":3,)"
       R"("written_back":0})"},
      {"MineText", params(m::MineTextParams{.writeback = true}),
       R"({"doc_terms":[],"doc_topics":[],"n_docs":0,"topics":[],"written_back":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(text_of(s.call("g", c.method, c.p)), c.result);
  }
  auto motifs = json_of(s.call("g", "MineSubgraph", params(m::MineSubgraphParams{.algorithm = m::SubgraphAlgorithm::Motif})));
  EXPECT_EQ(ov::codec::to_json_text(motifs.as_object().at("n_host_edges")), "1");

  // Topics written back from explicit documents: one node per topic, no edges.
  auto lda = json_of(s.call("g", "MineText", params(m::MineTextParams{.docs = {{"x", "y"}, {"y", "z"}},
                                                                      .algorithm = m::TextMiningAlgorithm::Lda,
                                                                      .k = 2, .iterations = 20, .writeback = true})));
  EXPECT_EQ(lda.as_object().at("written_back").as_uint(), lda.as_object().at("topics").as_array().size());
  EXPECT_EQ(lda.as_object().at("algorithm").as_string(), "lda");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(MiningSurface, ClassifierFitThenPredictAndAForgedModel) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  s.create("g");
  auto fit = s.call("g", "MineClassifyFit",
                    params(m::MineClassifyFitParams{.x = {{0, 0}, {0, 1}, {5, 5}, {5, 6}}, .y = {3, 3, 7, 7}}));
  auto fitted = json_of(fit);
  ASSERT_EQ(fitted.type(), Json::Type::Object);
  EXPECT_EQ(fitted.as_object().at("algorithm").as_string(), "gaussiannb");
  EXPECT_EQ(ov::codec::to_json_text(fitted.as_object().at("classes")), "[3,7]");
  EXPECT_EQ(fitted.as_object().at("n_samples").as_uint(), 4u);

  // The model goes back as the client received it.
  auto predict = [&](const Json& model) {
    return s.call("g", "MineClassifyPredict", raw([&](Writer& w) {
                    w.write_map_header(2);
                    w.write_str("model");
                    ov::codec::write_json(w, model);
                    w.write_str("x");
                    w.write_array_header(2);
                    for (double v : {0.2, 5.4}) {
                      w.write_array_header(2);
                      w.write_f64(v);
                      w.write_f64(v);
                    }
                  }));
  };
  const Json& model = fitted.as_object().at("model");
  auto got = json_of(predict(model));
  ASSERT_EQ(got.type(), Json::Type::Object);
  const auto& rows = got.as_object().at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ov::codec::to_json_text(rows[0].as_object().at("label")), "3");
  EXPECT_EQ(ov::codec::to_json_text(rows[1].as_object().at("label")), "7");
  EXPECT_EQ(rows[0].as_object().at("proba").as_array().size(), 2u);
  EXPECT_EQ(got.as_object().at("written_back").as_uint(), 0u);

  // One class's means gone: refused by name, nothing computed.
  auto forged = model.as_object();
  auto inner = forged.at("model").as_object();
  auto means = inner.at("means").as_array();
  means.pop_back();
  inner["means"] = Json::array(means);
  forged["model"] = Json::object(inner);
  auto refused = predict(Json::object(forged));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->rfind("mining: invalid classifier model: ", 0), 0u) << *refused.error;
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(MiningSurface, CommunitiesDoNotDependOnInsertionOrder) {
  Server s;
  ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
  const std::vector<std::pair<std::string, std::string>> edges = {
      {"a1", "a2"}, {"a2", "a3"}, {"a3", "a1"}, {"b1", "b2"}, {"b2", "b3"}, {"b3", "b1"}, {"a1", "b1"}};
  const std::vector<std::string> nodes = {"a1", "a2", "a3", "b1", "b2", "b3"};
  s.create("fwd");
  s.create("rev");
  for (const auto& n : nodes) s.add_node("fwd", n);
  for (const auto& [a, b] : edges) s.add_edge("fwd", a, b);
  for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) s.add_node("rev", *n);
  for (auto e = edges.rbegin(); e != edges.rend(); ++e) s.add_edge("rev", e->first, e->second);

  m::MineCommunityParams p{.label = std::string("Item"), .writeback = true, .as_claim = true};
  auto fwd = text_of(s.call("fwd", "MineCommunity", params(p)));
  auto rev = text_of(s.call("rev", "MineCommunity", params(p)));
  EXPECT_EQ(fwd, rev);
  EXPECT_NE(fwd.find(R"("members":["a1","a2","a3"])"), std::string::npos) << fwd;
  const std::string community = result_id("community", std::string("a1\x01" "a2\x01" "a3"));
  EXPECT_EQ(ov::codec::to_json_text(s.node("fwd", community)), ov::codec::to_json_text(s.node("rev", community)));
  EXPECT_EQ(s.node("fwd", community).as_object().at("type").as_string(), "Community");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

// Written clusters and their claims and a written community, then a restart: replay of the log
// (snapshot backend, killed before any checkpoint) or the stored graph
// (shard-file backend) gives the same nodes.
TEST(MiningSurface, ClusterNodesAndClaimsSurviveARestart) {
  const m::MineClusterParams p{.features = {{0, 0}, {0, 0.1}, {0.1, 0}, {9, 9}, {9, 9.1}, {9.1, 9}},
                               .eps = 0.5, .min_pts = 2, .writeback = true, .as_claim = true};
  const std::string cluster = result_id("cluster", std::string("dbscan\0" "0\x01" "1\x01" "2", 12));
  const std::string claim =
      result_id("claim", "claim" + std::string(1, '\0') + "cluster" + std::string(1, '\0') + cluster);
  const std::string evidence = result_id("evidence", "evidence" + std::string(1, '\0') + "cluster" +
                                                         std::string(1, '\0') + cluster + std::string(1, '\0') +
                                                         "vectors:explicit");
  const std::string activity =
      result_id("activity", "activity" + std::string(1, '\0') + "cluster" + std::string(1, '\0') + "vectors:explicit");
  const std::string community = result_id("community", std::string("0\x01" "1\x01" "2"));

  for (const char* backend : {"snapshot", "kvs"}) {
    SCOPED_TRACE(backend);
    ScratchDir dir(std::string("mining-") + backend);
    // The kill comes right after the last write: only a log synced before
    // each answer promises that write survives it (kvs is authoritative).
    std::map<std::string, std::string> env{{"ORVANE_PERSIST_BACKEND", backend}, {"ORVANE_WAL_FSYNC", "each"}};
    std::map<std::string, std::string> before;
    {
      Server s(env, dir.path.string());
      ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
      s.create("g");
      for (const char* n : {"0", "1", "2"}) s.add_node("g", n);
      auto r = json_of(s.call("g", "MineCluster", params(p)));
      ASSERT_EQ(r.type(), Json::Type::Object);
      EXPECT_EQ(r.as_object().at("n_clusters").as_uint(), 2u);
      EXPECT_EQ(r.as_object().at("written_back").as_uint(), 2u);
      for (const auto& id : {cluster, claim, evidence, activity}) {
        auto n = s.node("g", id);
        ASSERT_EQ(n.type(), Json::Type::Object) << id;
        before[id] = ov::codec::to_json_text(n);
      }
      EXPECT_EQ(s.node("g", cluster).as_object().at("members").as_array().size(), 3u);
      // A community over the same nodes, mined after edges were added: replay
      // recomputes it from the graph as it stood at that point of the log.
      for (auto [a, b] : {std::pair{"0", "1"}, {"1", "2"}, {"2", "0"}}) s.add_edge("g", a, b);
      auto cm = json_of(s.call("g", "MineCommunity",
                               params(m::MineCommunityParams{.label = std::string("Item"), .writeback = true})));
      ASSERT_EQ(cm.type(), Json::Type::Object);
      EXPECT_EQ(cm.as_object().at("written_back").as_uint(), 1u);
      before[community] = ov::codec::to_json_text(s.node("g", community));
      s.proc->kill_now();
    }
    Server s(env, dir.path.string());
    ASSERT_TRUE(s.ready) << s.proc->stdout_text() << s.proc->stderr_text();
    for (const auto& [id, text] : before) {
      auto n = s.node("g", id);
      ASSERT_EQ(n.type(), Json::Type::Object) << id;
      // Whole nodes, the graph version a claim names included.
      EXPECT_EQ(ov::codec::to_json_text(n), text) << id;
    }
    // Replay does not register claims again; the registration the live run
    // stored still makes the claim go stale when its subject goes.
    EXPECT_EQ(s.claim_status("g", claim), "Fresh");
    ASSERT_FALSE(s.call("g", "RemoveNode", params(m::RemoveNodeParams{.node_id = cluster})).error);
    EXPECT_EQ(s.claim_status("g", claim), "Stale");
    EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
  }
}

}  // namespace

namespace {

// While the policy holds identities, a mining read sees only the rows the
// agent may read, and a writeback (recomputed over the whole graph on
// replay) needs the admin capability.
TEST(MiningSurface, RowLevelRulesBoundWhatMiningReadsAndWrites) {
  const auto port = ov::testing::free_loopback_port();
  ServerProcess p(transport_test::loopback_options(port));
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  transport_test::MethodClient c(port);
  using m::AgentRole;
  using m::Method;
  ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(), .teams = {},
                                                     .signature = "", .roles = {}}))
                   .error);
  ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = "ann", .role = AgentRole::make_Agent(), .teams = {},
                                                     .signature = "", .roles = {}}),
                      "__commons__", std::string("root"))
                   .error);
  const std::optional<std::string> ann("ann"), root("root");
  ASSERT_FALSE(c.call(Method::make_CreateGraph({.graph_name = "g", .graph_type = m::GraphType::Agent}), "x", ann).error);
  auto node = [](const char* owner, const char* visibility) {
    Json::Object o;
    o["_owner"] = Json::string(owner);
    o["_visibility"] = Json::string(visibility);
    o["type"] = Json::string("Item");
    Writer w;
    ov::codec::write_json(w, Json::object(std::move(o)));
    return w.take();
  };
  ASSERT_FALSE(c.call(Method::make_AddNode({.node_id = "mine", .properties_msgpack = node("ann", "private")}), "g", ann)
                   .error);
  ASSERT_FALSE(c.call(Method::make_AddNode({.node_id = "theirs", .properties_msgpack = node("root", "private")}), "g",
                      ann)
                   .error);
  ASSERT_FALSE(c.call(Method::make_AddEdge({.source_id = "mine", .target_id = "theirs"}), "g", ann).error);

  auto nodes_seen = [&](const std::optional<std::string>& agent) {
    auto r = c.call(Method::make_MineCommunity({.label = std::string("Item")}), "g", agent);
    return r.result ? ov::codec::to_json_text(json_of(r).as_object().at("n_nodes")) : "error: " + *r.error;
  };
  EXPECT_EQ(nodes_seen(ann), "1");
  EXPECT_EQ(nodes_seen(root), "2");
  EXPECT_EQ(c.call(Method::make_MineCommunity({.label = std::string("Item"), .writeback = true}), "g", ann).error,
            "ACCESS_DENIED: agent 'ann' lacks admin capability required for 'mining:writeback'");
  EXPECT_FALSE(c.call(Method::make_MineCommunity({.label = std::string("Item"), .writeback = true}), "g", root).error);
  EXPECT_EQ(p.interrupt_and_wait(), 0);
}

}  // namespace
