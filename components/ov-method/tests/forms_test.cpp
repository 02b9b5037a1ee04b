// Golden bytes of the named MessagePack form and the JSON form.
#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace ov::method;
using ovm_test::B;
using ovm_test::hex;

namespace {

// The params value of a record method: everything after the "params" key.
Bytes params_of(const Method& m) {
  Bytes all = method_msgpack_bytes(m);
  Bytes key = B(R"(A6 "params")");
  auto it = std::search(all.begin(), all.end(), key.begin(), key.end());
  EXPECT_NE(it, all.end());
  return Bytes(it + key.size(), all.end());
}

TEST(MethodForms, WholeRequestGoldenBytes) {
  struct Case { const char* what; Method m; const char* bytes; };
  const Case cases[] = {
      {"Ping", Method::make_Ping(), R"(81 A6 "method" A4 "Ping")"},
      {"GetNodes", Method::make_GetNodes(), R"(81 A6 "method" A8 "GetNodes")"},
      {"NodeCount", Method::make_NodeCount(), R"(81 A6 "method" A9 "NodeCount")"},
      {"TopologicalSort", Method::make_TopologicalSort(), R"(81 A6 "method" AF "TopologicalSort")"},
      {"HasNode", Method::make_HasNode(HasNodeParams{.node_id = "x1"}),
       R"(82 A6 "method" A7 "HasNode" A6 "params" 81 A7 "node_id" A2 "x1")"},
      {"RemoveNode", Method::make_RemoveNode(RemoveNodeParams{.node_id = "x1"}),
       R"(82 A6 "method" AA "RemoveNode" A6 "params" 81 A7 "node_id" A2 "x1")"},
      {"AddNode", Method::make_AddNode(AddNodeParams{.node_id = "x1", .properties_msgpack = {0x80}}),
       R"(82 A6 "method" A7 "AddNode" A6 "params" 82 A7 "node_id" A2 "x1"
          B2 "properties_msgpack" C4 01 80)"},
      {"DeleteExchange", Method::make_DeleteExchange(DeleteExchangeParams{.exchange = "ex"}),
       R"(82 A6 "method" AE "DeleteExchange" A6 "params" 81 A8 "exchange" A2 "ex")"},
      {"BeginTxn empty", Method::make_BeginTxn(BeginTxnParams{}),
       R"(82 A6 "method" A8 "BeginTxn" A6 "params" 80)"},
  };
  for (const auto& c : cases) {
    Bytes got = method_msgpack_bytes(c.m);
    EXPECT_EQ(hex(got), hex(B(c.bytes))) << c.what;
  }
  EXPECT_EQ(method_msgpack_bytes(Method::make_Ping()).size(), 13u);
  EXPECT_EQ(method_msgpack_bytes(Method::make_HasNode(HasNodeParams{.node_id = "x1"})).size(), 35u);
  EXPECT_EQ(method_msgpack_bytes(Method::make_AddNode(
                AddNodeParams{.node_id = "x1", .properties_msgpack = {0x80}})).size(), 57u);
}

TEST(MethodForms, LongNamesTakeStr8Header) {
  FinanceProbabilityBacktestOverfitParams p;
  Bytes a = method_msgpack_bytes(Method::make_FinanceProbabilityBacktestOverfit(p));
  EXPECT_EQ(hex(Bytes(a.begin() + 8, a.begin() + 10)), "D9 21");
  Bytes b = method_msgpack_bytes(
      Method::make_FinancePosteriorCredibleInterval(FinancePosteriorCredibleIntervalParams{}));
  EXPECT_EQ(hex(Bytes(b.begin() + 8, b.begin() + 10)), "D9 20");
}

TEST(MethodForms, ParamsGoldenBytes) {
  DeclareQueueParams dq;
  dq.queue = "q";
  EXPECT_EQ(hex(params_of(Method::make_DeclareQueue(dq))),
            hex(B(R"(87 A5 "queue" A1 "q" AB "dl_exchange" C0 AE "dl_routing_key" C0
                     B2 "max_delivery_count" C0 AE "message_ttl_ms" C0 AF "queue_expiry_ms" C0
                     AC "max_priority" C0)")));
  dq.max_priority = 0;
  EXPECT_EQ(params_of(Method::make_DeclareQueue(dq)).back(), 0x00);

  DecayNodeParams dn{.node_id = "ab", .now_ms = 1000, .half_life_ms = 86400000};
  EXPECT_EQ(hex(params_of(Method::make_DecayNode(dn))),
            hex(B(R"(83 A7 "node_id" A2 "ab" A6 "now_ms" CD 03 E8 AC "half_life_ms" CE 05 26 5C 00)")));

  PageRankParams pr{.damping = 0.85, .iterations = 20};
  EXPECT_EQ(hex(params_of(Method::make_PageRank(pr))),
            hex(B(R"(82 A7 "damping" CB 3F EB 33 33 33 33 33 33 AA "iterations" 14)")));

  PersonalizedPageRankParams ppr{.seed_nodes = {{"s", 1.0}}, .damping = 0.5, .iterations = 1};
  Bytes pp = params_of(Method::make_PersonalizedPageRank(ppr));
  Bytes seed = B(R"(AA "seed_nodes" 91 92 A1 "s" CB 3F F0 00 00 00 00 00 00)");
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), pp.begin() + 1));

  GetEdgePropertiesBatchParams eb{.edges = {{"a", "b"}}};
  EXPECT_EQ(hex(params_of(Method::make_GetEdgePropertiesBatch(eb))),
            hex(B(R"(81 A5 "edges" 91 92 A1 "a" A1 "b")")));

  // Signed fields: non-negative values take unsigned markers.
  PublishExParams px{.exchange = "e", .routing_key = "r", .payload = {}, .priority = -200};
  Bytes pxb = params_of(Method::make_PublishEx(px));
  Bytes want = B(R"(A8 "priority" D1 FF 38)");
  EXPECT_NE(std::search(pxb.begin(), pxb.end(), want.begin(), want.end()), pxb.end());
  px.priority = 200;
  pxb = params_of(Method::make_PublishEx(px));
  want = B(R"(A8 "priority" CC C8)");
  EXPECT_NE(std::search(pxb.begin(), pxb.end(), want.begin(), want.end()), pxb.end());

  // A map is written in ascending key order.
  CausalCounterfactualParams cf;
  cf.actual = {{"beta", 1.0}, {"alpha", 2.0}};
  Bytes cfb = params_of(Method::make_CausalCounterfactual(cf));
  want = B(R"(A6 "actual" 82 A5 "alpha" CB 40 00 00 00 00 00 00 00 A4 "beta")");
  EXPECT_NE(std::search(cfb.begin(), cfb.end(), want.begin(), want.end()), cfb.end());
}

TEST(MethodForms, OmittedWhenAbsentFields) {
  GraphQlParams g{.query = "{a}"};
  EXPECT_EQ(hex(params_of(Method::make_GraphQl(g))), hex(B(R"(81 A5 "query" A3 "{a}")")));
  Json::Object vars;
  vars["z"] = Json::uint(1);
  vars["a"] = Json::null();
  g.variables = Json::object(vars);
  EXPECT_EQ(hex(params_of(Method::make_GraphQl(g))),
            hex(B(R"(82 A5 "query" A3 "{a}" A9 "variables" 82 A1 "a" C0 A1 "z" 01)")));

  RetrievalCandidateWire c{.id = "d", .similarity = 1, .source_reliability = 1, .freshness = 1};
  RankByProvenanceParams rp{.candidates = {c}};
  Bytes r = params_of(Method::make_RankByProvenance(rp));
  EXPECT_EQ(r[0], 0x82);
  EXPECT_EQ(hex(Bytes(r.begin() + 12, r.begin() + 14)), hex(B(R"(91 84)")));
  rp.candidates[0].calibration = CalibrationWire{.interval = {0.1, 0.9}, .level = 0.9, .evidence_count = 3};
  r = params_of(Method::make_RankByProvenance(rp));
  EXPECT_EQ(hex(Bytes(r.begin() + 12, r.begin() + 14)), hex(B(R"(91 85)")));
  // Defaulted weights are still written.
  Bytes w = B(R"(A7 "weights" 82 AA "similarity" CB 3F E0 00 00 00 00 00 00)");
  EXPECT_NE(std::search(r.begin(), r.end(), w.begin(), w.end()), r.end());

  TxnAddNodeParams t{.txn_id = "txn-1", .node_id = "n", .properties_msgpack = {0x80}};
  EXPECT_EQ(params_of(Method::make_TxnAddNode(t))[0], 0x83);
  t.graph = "g";
  Bytes tb = params_of(Method::make_TxnAddNode(t));
  EXPECT_EQ(tb[0], 0x84);
  Bytes tail = B(R"(A5 "graph" A1 "g")");
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), tb.rbegin()));
}

TEST(MethodForms, EstimatorParamsAndModels) {
  DsFitEstimatorParams fe;
  Bytes all = params_of(Method::make_DsFitEstimator(fe));
  Bytes key = B(R"(A6 "params")");
  auto it = std::search(all.begin(), all.end(), key.begin(), key.end());
  ASSERT_NE(it, all.end());
  Bytes est(it + key.size(), all.end());
  ASSERT_EQ(est.size(), 178u);
  EXPECT_EQ(hex(Bytes(est.begin(), est.begin() + 3)), "DE 00 10");
  const char* keys[] = {"alpha", "l1_ratio", "max_depth", "min_samples_split", "min_samples_leaf",
                        "n_estimators", "learning_rate", "max_features", "subsample",
                        "random_state", "C", "epsilon", "gamma", "kernel", "max_iter", "tol"};
  Bytes expect = B("DE 00 10");
  for (const char* k : keys) {
    std::string s(k);
    expect.push_back(std::uint8_t(0xA0 + s.size()));
    expect.insert(expect.end(), s.begin(), s.end());
    expect.push_back(0xC0);
  }
  EXPECT_EQ(hex(est), hex(expect));

  // A tree model: adjacently tagged, signed node links.
  DecisionTree tree{.nodes = {TreeNode{.feature = -1, .threshold = 0, .left = -1, .right = -1, .value = 2}}};
  DsPredictEstimatorParams pe{.model = FittedModel::make_Tree(tree), .x = {}};
  Bytes pb = params_of(Method::make_DsPredictEstimator(pe));
  Bytes want = B(R"(82 A5 "model" 82 A4 "kind" A4 "Tree" A5 "model" 81 A5 "nodes" 91 85
                    A7 "feature" FF A9 "threshold" CB 00 00 00 00 00 00 00 00 A4 "left" FF A5 "right" FF)");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), pb.begin()));

  // YearData has 17 fields: the map 16 header.
  Bytes fr = params_of(Method::make_FinanceForensicReport(FinanceForensicReportParams{}));
  Bytes yd = B(R"(A9 "this_year" DE 00 11)");
  EXPECT_TRUE(std::equal(yd.begin(), yd.end(), fr.begin() + 1));
}

TEST(MethodForms, MiningRecordsWriteEveryField) {
  MineRiskPropagationParams rp;
  Bytes b = params_of(Method::make_MineRiskPropagation(rp));
  EXPECT_EQ(b[0], 0x88);
  Bytes tol = B(R"(A9 "tolerance" CB 3E 11 2E 0B E8 26 D6 95)");
  EXPECT_NE(std::search(b.begin(), b.end(), tol.begin(), tol.end()), b.end());
  rp.edges = {{"a", "b", 0.5}};
  b = params_of(Method::make_MineRiskPropagation(rp));
  Bytes e = B(R"(A5 "edges" 91 93 A1 "a" A1 "b" CB 3F E0)");
  EXPECT_NE(std::search(b.begin(), b.end(), e.begin(), e.end()), b.end());

  MineClusterParams mc;
  b = params_of(Method::make_MineCluster(mc));
  Bytes alg = B(R"(A9 "algorithm" A6 "dbscan")");
  EXPECT_NE(std::search(b.begin(), b.end(), alg.begin(), alg.end()), b.end());
  Bytes lk = B(R"(A7 "linkage" A7 "average")");
  EXPECT_NE(std::search(b.begin(), b.end(), lk.begin(), lk.end()), b.end());

  MineEntityResolveParams er;
  er.bucket_precision = -1;
  b = params_of(Method::make_MineEntityResolve(er));
  Bytes bp = B(R"(B0 "bucket_precision" FF)");
  EXPECT_NE(std::search(b.begin(), b.end(), bp.begin(), bp.end()), b.end());
}

TEST(MethodForms, JsonFormAndName) {
  Json p = method_to_json(Method::make_Ping());
  ASSERT_EQ(p.type(), Json::Type::Object);
  EXPECT_EQ(p.as_object().size(), 1u);
  EXPECT_EQ(p.as_object().at("method").as_string(), "Ping");

  Json a = method_to_json(Method::make_AddNode(AddNodeParams{.node_id = "alpha", .properties_msgpack = {0x80}}));
  const auto& params = a.as_object().at("params").as_object();
  EXPECT_EQ(params.at("node_id").as_string(), "alpha");
  const auto& arr = params.at("properties_msgpack").as_array();
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0].as_uint(), 128u);

  EXPECT_EQ(method_name(Method::make_DoxalStatus(DoxalStatusParams{.node_id = "n"})), "DoxalStatus");

  // Absent optional values are null under their key.
  Json r = method_to_json(Method::make_ResolveCandidates(ResolveCandidatesParams{}));
  EXPECT_TRUE(r.as_object().at("params").as_object().at("node_type").is_null());
}

}  // namespace

TEST(MethodForms, GrantEditsInBothForms) {
  Grant g{"analyst", ResourceSelector::make_Label("Person"), RbacAction::Read, GrantEffect::Allow};
  EXPECT_EQ(hex(::ov::codec::to_msgpack(RbacAdminOp::make_AddGrant(g))),
            hex(B(R"(81 A8 "AddGrant" 84 A4 "role" A7 "analyst" A8 "resource" 81 A5 "Label" A6 "Person")"
                  R"( A6 "action" A4 "Read" A6 "effect" A5 "Allow")")));
  Grant all{"ops", ResourceSelector::make_All(), RbacAction::Admin, GrantEffect::Deny};
  EXPECT_EQ(hex(::ov::codec::to_msgpack(RbacAdminOp::make_RemoveGrant(all), false)),
            hex(B(R"(81 AB "RemoveGrant" 94 A3 "ops" A3 "All" A5 "Admin" A4 "Deny")")));
  // The selector's variant index is its specificity rank: All, Pattern, Label, Graph.
  EXPECT_EQ(ResourceSelector::make_Pattern("p").index(), 1u);
  EXPECT_EQ(ResourceSelector::make_Graph("g").index(), 3u);
}
