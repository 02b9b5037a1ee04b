// Whole requests and params values against reference bytes, one row per
// family; catches field order, type and presence mistakes in the records.
#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace ov::method;
using ovm_test::B;
using ovm_test::hex;

namespace {

Bytes params_of(const Method& m) {
  Bytes all = method_msgpack_bytes(m);
  Bytes key = B(R"(A6 "params")");
  auto it = std::search(all.begin(), all.end(), key.begin(), key.end());
  return it == all.end() ? Bytes{} : Bytes(it + key.size(), all.end());
}

struct Golden {
  const char* what;
  Method m;
  bool whole;  // whole request, else the params value
  const char* bytes;
};

Bytes points_doc() { return B("91 92 CD 03 E8 91 CB 3F E0 00 00 00 00 00 00"); }

std::vector<Golden> cases() {
  std::vector<Golden> g;
  g.push_back({"GetMatView", Method::make_GetMatView(GetMatViewParams{.name = "daily"}), true,
               "82 A6 6D 65 74 68 6F 64 AA 47 65 74 4D 61 74 56 69 65 77 A6 70 61 72 61 6D 73 81 A4 6E "
               "61 6D 65 A5 64 61 69 6C 79"});
  g.push_back({"CreateMatView",
               Method::make_CreateMatView(CreateMatViewParams{
                   .name = "v", .graphs = {"g1"}, .algo = DistAlgo::make_ConnectedComponents()}),
               true,
               "82 A6 6D 65 74 68 6F 64 AD 43 72 65 61 74 65 4D 61 74 56 69 65 77 A6 70 61 72 61 6D 73 "
               "83 A4 6E 61 6D 65 A1 76 A6 67 72 61 70 68 73 91 A2 67 31 A4 61 6C 67 6F B3 43 6F 6E 6E "
               "65 63 74 65 64 43 6F 6D 70 6F 6E 65 6E 74 73"});
  g.push_back({"DistributedCompute PageRank",
               Method::make_DistributedCompute(DistributedComputeParams{
                   .graphs = {}, .algo = DistAlgo::make_PageRank(DistAlgoPageRank{.damping = 0.85, .iterations = 20})}),
               false,
               R"(82 A6 "graphs" 90 A4 "algo" 81 A8 50 61 67 65 52 61 6E 6B 82 A7 64 61 6D 70 69 6E 67 CB 3F EB
                  33 33 33 33 33 33 AA 69 74 65 72 61 74 69 6F 6E 73 14)"});
  g.push_back({"BeginTxn isolation",
               Method::make_BeginTxn(BeginTxnParams{.graph = std::nullopt, .isolation = "serializable:label=Task"}), true,
               "82 A6 6D 65 74 68 6F 64 A8 42 65 67 69 6E 54 78 6E A6 70 61 72 61 6D 73 81 A9 69 73 6F 6C "
               "61 74 69 6F 6E B7 73 65 72 69 61 6C 69 7A 61 62 6C 65 3A 6C 61 62 65 6C 3D 54 61 73 6B"});
  g.push_back({"Commit", Method::make_Commit(CommitParams{.txn_id = "txn-1"}), true,
               "82 A6 6D 65 74 68 6F 64 A6 43 6F 6D 6D 69 74 A6 70 61 72 61 6D 73 81 A6 74 78 6E 5F 69 64 "
               "A5 74 78 6E 2D 31"});
  g.push_back({"TxnAddEmbedding",
               Method::make_TxnAddEmbedding(TxnAddEmbeddingParams{.txn_id = "txn-7", .node_id = "a", .embedding = {0.5f, 1.0f}}),
               false,
               "83 A6 74 78 6E 5F 69 64 A5 74 78 6E 2D 37 A7 6E 6F 64 65 5F 69 64 A1 61 A9 65 6D 62 65 64 "
               "64 69 6E 67 92 CA 3F 00 00 00 CA 3F 80 00 00"});
  g.push_back({"TsAppend",
               Method::make_TsAppend(TsAppendParams{.series_id = "cpu", .n_fields = 1, .bucket_ns = 60000000000ull,
                                                    .field_names = {"v"}, .points_msgpack = points_doc()}),
               false,
               "85 A9 73 65 72 69 65 73 5F 69 64 A3 63 70 75 A8 6E 5F 66 69 65 6C 64 73 01 A9 62 75 63 6B "
               "65 74 5F 6E 73 CF 00 00 00 0D F8 47 58 00 AB 66 69 65 6C 64 5F 6E 61 6D 65 73 91 A1 76 AE "
               "70 6F 69 6E 74 73 5F 6D 73 67 70 61 63 6B C4 0F 91 92 CD 03 E8 91 CB 3F E0 00 00 00 00 00 00"});
  g.push_back({"KvCas",
               Method::make_KvCas(KvCasParams{.namespace_ = "app", .key = "k", .expected = std::nullopt, .new_ = Bytes{0x78}}),
               true,
               "82 A6 6D 65 74 68 6F 64 A5 4B 76 43 61 73 A6 70 61 72 61 6D 73 84 A9 6E 61 6D 65 73 70 61 "
               "63 65 A3 61 70 70 A3 6B 65 79 A1 6B A8 65 78 70 65 63 74 65 64 C0 A3 6E 65 77 C4 01 78"});
  g.push_back({"BlobChunkGet", Method::make_BlobChunkGet(BlobChunkGetParams{.cursor = 3, .idx = 0}), false,
               "82 A6 63 75 72 73 6F 72 03 A3 69 64 78 00"});
  g.push_back({"BlobGc", Method::make_BlobGc(), true, "81 A6 6D 65 74 68 6F 64 A6 42 6C 6F 62 47 63"});
  g.push_back({"AddTriples",
               Method::make_AddTriples(AddTriplesParams{.turtle = "", .ntriples = "<a> <b> <c> ."}), true,
               "82 A6 6D 65 74 68 6F 64 AA 41 64 64 54 72 69 70 6C 65 73 A6 70 61 72 61 6D 73 82 A6 74 75 "
               "72 74 6C 65 A0 A8 6E 74 72 69 70 6C 65 73 AD 3C 61 3E 20 3C 62 3E 20 3C 63 3E 20 2E"});
  g.push_back({"RunRules defaults", Method::make_RunRules(RunRulesParams{}), false,
               "85 AC 6F 6E 74 6F 6C 6F 67 79 5F 74 74 6C A0 A5 72 75 6C 65 73 90 AF 71 75 65 72 79 5F 70 "
               "72 65 64 69 63 61 74 65 C0 AE 6D 69 6E 5F 63 6F 6E 66 69 64 65 6E 63 65 CB 00 00 00 00 00 "
               "00 00 00 AC 64 65 72 69 76 65 64 5F 6F 6E 6C 79 C2"});
  g.push_back({"IcvConfigure", Method::make_IcvConfigure(IcvConfigureParams{.graph = "g", .mode = "warn", .shapes = "S"}),
               false, "83 A5 67 72 61 70 68 A1 67 A4 6D 6F 64 65 A4 77 61 72 6E A6 73 68 61 70 65 73 A1 53"});
  g.push_back({"IcvConfigure without graph", Method::make_IcvConfigure(IcvConfigureParams{.graph = std::nullopt, .mode = "warn", .shapes = "S"}),
               false, "82 A4 6D 6F 64 65 A4 77 61 72 6E A6 73 68 61 70 65 73 A1 53"});
  g.push_back({"ShexValidate",
               Method::make_ShexValidate(ShexValidateParams{.schema = "S", .data_graph = "", .shape_map = {{"ex:a", "START"}}}),
               false,
               "83 A6 73 63 68 65 6D 61 A1 53 AA 64 61 74 61 5F 67 72 61 70 68 A0 A9 73 68 61 70 65 5F 6D "
               "61 70 91 92 A4 65 78 3A 61 A5 53 54 41 52 54"});
  g.push_back({"Watch", Method::make_Watch(WatchParams{.graph = "g", .from_seq = 0, .label = "", .timeout_ms = 5000}), true,
               "82 A6 6D 65 74 68 6F 64 A5 57 61 74 63 68 A6 70 61 72 61 6D 73 84 A5 67 72 61 70 68 A1 67 "
               "A8 66 72 6F 6D 5F 73 65 71 00 A5 6C 61 62 65 6C A0 AA 74 69 6D 65 6F 75 74 5F 6D 73 CD 13 88"});
  g.push_back({"CdcRead", Method::make_CdcRead(CdcReadParams{.graph = "g", .from_seq = 100, .limit = 0}), false,
               "83 A5 67 72 61 70 68 A1 67 A8 66 72 6F 6D 5F 73 65 71 64 A5 6C 69 6D 69 74 00"});
  g.push_back({"CepSubscribe", Method::make_CepSubscribe(CepSubscribeParams{.pattern_msgpack = {0x80}, .buffer = 0}), true,
               "82 A6 6D 65 74 68 6F 64 AC 43 65 70 53 75 62 73 63 72 69 62 65 A6 70 61 72 61 6D 73 82 AF "
               "70 61 74 74 65 72 6E 5F 6D 73 67 70 61 63 6B C4 01 80 A6 62 75 66 66 65 72 00"});
  g.push_back({"MineAssociate defaults", Method::make_MineAssociate(MineAssociateParams{}), false,
               R"(87 AC "transactions" 90 A6 "source" C0 AB "min_support" CB 3F B9 99 99 99 99 99 9A
                  AE "min_confidence" CB 3F E0 00 00 00 00 00 00 A9 "algorithm" A8 "fpgrowth"
                  A9 "writeback" C2 A8 "as_claim" C2)"});
  {
    MineAssociateParams p;
    p.source = TransactionSource{.node_label = "Order", .direction = "out", .limit = 1000};
    g.push_back({"TransactionSource", Method::make_MineAssociate(p), false,
                 R"(87 AC "transactions" 90 A6 "source" 85 AA "node_label" A5 "Order" A9 "direction" A3 "out"
                    AA "item_field" C0 A8 "relation" C0 A5 "limit" CD 03 E8
                    AB "min_support" CB 3F B9 99 99 99 99 99 9A AE "min_confidence" CB 3F E0 00 00 00 00 00 00
                    A9 "algorithm" A8 "fpgrowth" A9 "writeback" C2 A8 "as_claim" C2)"});
  }
  g.push_back({"FinanceVar", Method::make_FinanceVar(FinanceVarParams{.returns = {-0.01, 0.02}, .confidence = 0.95}), false,
               "82 A7 72 65 74 75 72 6E 73 92 CB BF 84 7A E1 47 AE 14 7B CB 3F 94 7A E1 47 AE 14 7B AA 63 "
               "6F 6E 66 69 64 65 6E 63 65 CB 3F EE 66 66 66 66 66 66"});
  g.push_back({"FinanceMatchOrders",
               Method::make_FinanceMatchOrders(FinanceMatchOrdersParams{
                   .orders = {Order{.id = "o1", .side = "buy", .price = 10.5, .quantity = 2.0, .timestamp = 1}}}),
               false,
               R"(81 A6 "orders" 91 85 A2 "id" A2 6F 31 A4 "side" A3 "buy" A5 "price" CB 40 25 00 00 00 00 00 00
                  A8 "quantity" CB 40 00 00 00 00 00 00 00 A9 "timestamp" 01)"});
  g.push_back({"FinanceKellyFraction",
               Method::make_FinanceKellyFraction(FinanceKellyFractionParams{.q = 0.6, .c = 0.5, .fraction = 0.5}), false,
               "83 A1 71 CB 3F E3 33 33 33 33 33 33 A1 63 CB 3F E0 00 00 00 00 00 00 A8 66 72 61 63 74 69 "
               "6F 6E CB 3F E0 00 00 00 00 00 00"});
  g.push_back({"RbacAdmin List", Method::make_RbacAdmin(RbacAdminParams{.op = RbacAdminOp::make_List()}), false,
               "81 A2 6F 70 A4 4C 69 73 74"});
  g.push_back({"RbacAdmin RemoveRole", Method::make_RbacAdmin(RbacAdminParams{.op = RbacAdminOp::make_RemoveRole("ops")}),
               false, "81 A2 6F 70 81 AA 52 65 6D 6F 76 65 52 6F 6C 65 A3 6F 70 73"});
  g.push_back({"RbacAdmin AddRole",
               Method::make_RbacAdmin(RbacAdminParams{.op = RbacAdminOp::make_AddRole(Role{.name = "analyst"})}), false,
               R"(81 A2 "op" 81 A7 "AddRole" 82 A4 "name" A7 "analyst" A7 "parents" 90)"});
  g.push_back({"RbacAdmin AddGrant",
               Method::make_RbacAdmin(RbacAdminParams{.op = RbacAdminOp::make_AddGrant(
                   Grant{.role = "r", .resource = ResourceSelector::make_Graph("g"), .action = RbacAction::Write,
                         .effect = GrantEffect::Deny})}),
               false,
               R"(81 A2 "op" 81 A8 "AddGrant" 84 A4 "role" A1 "r" A8 "resource" 81 A5 "Graph" A1 "g"
                  A6 "action" A5 "Write" A6 "effect" A4 "Deny")"});
  g.push_back({"AnalyticsJob Status",
               Method::make_AnalyticsJob(AnalyticsJobParams{.op = JobOp::make_Status(JobOpStatus{.job_id = "j-17"})}), false,
               "81 A2 6F 70 81 A6 53 74 61 74 75 73 81 A6 6A 6F 62 5F 69 64 A4 6A 2D 31 37"});
  g.push_back({"RegisterIdentity Manager",
               Method::make_RegisterIdentity(RegisterIdentityParams{
                   .agent_id = "a", .role = AgentRole::make_Manager(AgentRoleManager{.subordinates = {"b"}}),
                   .teams = {}, .signature = "s", .roles = {}}),
               false,
               R"(85 A8 "agent_id" A1 "a" A4 "role" 81 A7 "Manager" 81 AC "subordinates" 91 A1 "b"
                  A5 "teams" 90 A9 "signature" A1 "s" A5 "roles" 90)"});
  g.push_back({"DsSoftmax", Method::make_DsSoftmax(DsSoftmaxParams{.logits = {1.0, 2.0}, .temperature = 1.0}), false,
               R"(82 A6 "logits" 92 CB 3F F0 00 00 00 00 00 00 CB 40 00 00 00 00 00 00 00
                  AB "temperature" CB 3F F0 00 00 00 00 00 00)"});
  g.push_back({"FinanceMarkovTransitionMatrix",
               Method::make_FinanceMarkovTransitionMatrix(FinanceMarkovTransitionMatrixParams{.states = {0, 1, 1, 200}, .n_states = 3}),
               false, R"(82 A6 "states" 94 00 01 01 CC C8 A8 "n_states" 03)"});
  {
    FittedClassifier fc = FittedClassifier::make_MultinomialNb(
        FittedClassifierMultinomialNb{.classes = {0, 1}, .class_log_prior = {}, .feature_log_prob = {}});
    MineClassifyPredictParams p;
    p.model = fc;
    // Checked by prefix below: the rest of the record is the general rule.
    g.push_back({"MineClassifyPredict", Method::make_MineClassifyPredict(p), false, nullptr});
  }
  return g;
}

TEST(MethodGolden, ReferenceBytes) {
  for (const Golden& c : cases()) {
    Bytes got = c.whole ? method_msgpack_bytes(c.m) : params_of(c.m);
    if (c.bytes == nullptr) {
      Bytes want = B(R"(86 A5 "model" 82 A4 "kind" AD "MultinomialNb" A5 "model" 83 A7 "classes" 92 00 01)");
      ASSERT_GE(got.size(), want.size()) << c.what;
      EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + want.size())), hex(want)) << c.what;
    } else {
      EXPECT_EQ(hex(got), hex(B(c.bytes))) << c.what;
    }
    // Every reference decodes back to the same value.
    auto back = method_from_msgpack(method_msgpack_bytes(c.m));
    ASSERT_TRUE(back) << c.what << ": " << back.error().message;
    EXPECT_TRUE(*back == c.m) << c.what;
  }
}

TEST(MethodGolden, DefaultsOnDecode) {
  // An empty params map takes every default, and writes back as the reference.
  auto ma = method_from_params("MineAssociate", B("80"));
  ASSERT_TRUE(ma) << ma.error().message;
  EXPECT_EQ(params_of(*ma), params_of(Method::make_MineAssociate(MineAssociateParams{})));
  auto mf = method_from_params("MineForecast", B(R"(81 A6 "values" 91 CB 3F F0 00 00 00 00 00 00)"));
  ASSERT_TRUE(mf) << mf.error().message;
  const MineForecastParams& f = *mf->if_MineForecast();
  EXPECT_EQ(f.algorithm, ForecastAlgorithm::Arima);
  EXPECT_EQ(f.horizon, 10u);
  EXPECT_EQ(f.p, 1u);
  EXPECT_DOUBLE_EQ(f.confidence, 0.95);
  EXPECT_EQ(params_of(*mf)[0], 0x8E);
  auto bb = method_from_params("BlobBegin", B("80"));
  ASSERT_TRUE(bb);
  EXPECT_EQ(bb->if_BlobBegin()->chunk_size, 0u);
  auto ro = method_from_params("RbacAdmin", B(R"(81 A2 "op" 81 A7 "AddRole" 81 A4 "name" A7 "analyst")"));
  ASSERT_TRUE(ro) << ro.error().message;
  EXPECT_TRUE(ro->if_RbacAdmin()->op.if_AddRole()->parents.empty());
  auto fh = method_from_params("MineForecast", B(R"(81 A9 "algorithm" A3 "ets")"));
  ASSERT_TRUE(fh) << fh.error().message;
  EXPECT_EQ(fh->if_MineForecast()->algorithm, ForecastAlgorithm::Holtwinters);
  // Alternative spellings are read, the canonical one is written.
  Bytes w = params_of(*fh);
  Bytes hw = B(R"(A9 "algorithm" AB "holtwinters")");
  EXPECT_NE(std::search(w.begin(), w.end(), hw.begin(), hw.end()), w.end());
}

}  // namespace
