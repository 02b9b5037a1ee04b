// The catalogue: names, indexes, unit variants, and decoding by name or index.
#include <gtest/gtest.h>

#include <set>

#include "test_util.hpp"

using namespace ov::method;
using ovm_test::B;

namespace {

TEST(MethodCatalogue, NamesAndIndexesAgree) {
  std::set<std::string_view> seen;
  int units = 0;
  for (std::uint32_t i = 0; i < kMethodCount; ++i) {
    std::string_view n = method_name(i);
    ASSERT_GE(n.size(), 3u) << i;
    ASSERT_LE(n.size(), 33u) << i;
    EXPECT_TRUE(seen.insert(n).second) << n;
    EXPECT_EQ(method_index(n), i) << n;
    if (is_unit_method(i)) ++units;
    if (n.size() > 31) {
      EXPECT_TRUE(n == "FinanceProbabilityBacktestOverfit" || n == "FinancePosteriorCredibleInterval");
    }
  }
  EXPECT_EQ(units, 33);
  EXPECT_EQ(method_name(0u), "AddNode");
  EXPECT_EQ(method_name(159u), "DsFitEstimator");
  EXPECT_EQ(method_name(246u), "DoxalStatus");
  EXPECT_EQ(method_name(350u), "MineCommunity");
  EXPECT_EQ(method_name(351u), "");
  EXPECT_EQ(method_index("Sql"), 236u);
  for (const char* bad : {"Publis", "Sparq", "ping", "PING", "", "SparqlVirtualX"})
    EXPECT_FALSE(method_index(bad).has_value()) << bad;
  for (std::uint32_t u : {3u, 102u, 309u, 127u}) EXPECT_TRUE(is_unit_method(u)) << u;
  EXPECT_FALSE(is_unit_method(4u));
}

TEST(MethodCatalogue, DecodesByNameOrIndex) {
  auto a = method_from_msgpack(B(R"(82 A6 "method" A7 "HasNode" A6 "params" 81 A7 "node_id" A2 "x1")"));
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_NE(a->if_HasNode(), nullptr);
  EXPECT_EQ(a->if_HasNode()->node_id, "x1");

  auto b = method_from_msgpack(B(R"(82 A6 "method" 02 A6 "params" 81 A7 "node_id" A2 "x1")"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->index(), Method::kHasNode);

  auto p = method_from_msgpack(B(R"(81 A6 "method" A4 "Ping")"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->index(), Method::kPing);

  auto bad = method_from_msgpack(B(R"(82 A6 "method" CD 01 5F A6 "params" 80)"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("variant index 0 <= i < 351"), std::string::npos) << bad.error().message;

  auto unk = method_from_msgpack(B(R"(81 A6 "method" A6 "Publis")"));
  ASSERT_FALSE(unk);
  EXPECT_EQ(unk.error().message.rfind("unknown variant `Publis`, expected one of `AddNode`", 0), 0u)
      << unk.error().message.substr(0, 200);

  auto q = method_from_params("GetNodesByLabel", B(R"(82 A5 "label" A4 "Task" A5 "limit" 00)"));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->if_GetNodesByLabel()->label, "Task");
  EXPECT_TRUE(method_from_params("Ping", {}));
  EXPECT_TRUE(method_from_params(127u, B("C0")));
  EXPECT_FALSE(method_from_params(351u, {}));
  EXPECT_FALSE(method_from_params("HasNode", {}));
  EXPECT_FALSE(method_from_params("NoSuchMethod", B("80")));
}

ov::Result<Method> params(std::string_view name, std::string_view pat) { return method_from_params(name, B(pat)); }

TEST(MethodCatalogue, RequiredFieldsDefaultsAndUnknownKeys) {
  struct Bad { const char* method; const char* params; const char* error; };
  const Bad bad[] = {
      {"PublishEx", R"(82 A8 "exchange" A1 "e" AB "routing_key" A1 "r")", "missing field `payload`"},
      {"AppendStep", R"(83 A7 "traj_id" A1 "t" AE "action_msgpack" C4 00 A6 "reward" CB 00 00 00 00 00 00 00 00)",
       "missing field `t`"},
      {"HasNode", R"(82 A7 "node_id" A1 "a" A7 "node_id" A1 "b")", "duplicate field `node_id`"},
      {"MineCluster", R"(81 A9 "algorithm" A5 "means")", "unknown variant `means`"},
      {"GraphLearnFit", R"(80)", "missing field `source`"},
      {"GetContextView", R"(82 A8 "agent_id" A1 "a" AA "max_tokens" CF 00 00 00 01 00 00 00 00)", "u32"},
  };
  for (const auto& c : bad) {
    auto r = params(c.method, c.params);
    ASSERT_FALSE(r) << c.method;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.method << ": " << r.error().message;
  }

  auto px = params("PublishEx", R"(83 A8 "exchange" A1 "e" AB "routing_key" A1 "r" A7 "payload" C4 00)");
  ASSERT_TRUE(px) << px.error().message;
  EXPECT_EQ(px->if_PublishEx()->priority, 0);
  EXPECT_FALSE(px->if_PublishEx()->now_ms.has_value());

  // Unknown keys are skipped; nil reads as absent.
  auto rc = params("ResolveCandidates",
                   R"(84 AD "sim_threshold" CB 3F E0 00 00 00 00 00 00 AF "merge_threshold" CB 3F E0 00 00 00 00 00 00
                      A9 "node_type" C0 A5 "extra" 92 01 02)");
  ASSERT_TRUE(rc) << rc.error().message;
  EXPECT_FALSE(rc->if_ResolveCandidates()->node_type.has_value());

  auto mc = params("MineCommunity", "80");
  ASSERT_TRUE(mc) << mc.error().message;
  EXPECT_TRUE(mc->if_MineCommunity()->weighted);
  EXPECT_EQ(mc->if_MineCommunity()->max_iterations, 100u);
  EXPECT_EQ(mc->if_MineCommunity()->algorithm, CommunityAlgorithm::Louvain);

  auto cf = params("MineClassifyFit", R"(81 A9 "algorithm" A3 "gnb")");
  ASSERT_TRUE(cf) << cf.error().message;
  EXPECT_EQ(cf->if_MineClassifyFit()->algorithm, ClassifierAlgorithm::Gaussiannb);
  EXPECT_EQ(cf->if_MineClassifyFit()->k, 5u);

  auto ad = params("DsAdamStep", R"(83 A6 "params" 90 A5 "grads" 90 A2 "lr" CB 3F 50 62 4D D2 F1 A9 FC)");
  ASSERT_FALSE(ad);  // `t` is required
  auto ad2 = params("DsAdamStep", R"(84 A6 "params" 90 A5 "grads" 90 A2 "lr" CB 3F 50 62 4D D2 F1 A9 FC A1 "t" 01)");
  ASSERT_TRUE(ad2) << ad2.error().message;
  EXPECT_DOUBLE_EQ(ad2->if_DsAdamStep()->beta2, 0.999);

  auto ra = params("RunDatalogReasoning", "80");
  ASSERT_TRUE(ra) << ra.error().message;
  auto gl = params("GraphLearnFit", R"(81 A6 "source" 81 AA "node_label" A1 "L")");
  ASSERT_TRUE(gl) << gl.error().message;
  EXPECT_EQ(gl->if_GraphLearnFit()->params.basis, "chebyshev");
  EXPECT_EQ(gl->if_GraphLearnFit()->source.direction, "any");
  auto rp = params("RankByProvenance", R"(81 AA "candidates" 90)");
  ASSERT_TRUE(rp) << rp.error().message;
  EXPECT_DOUBLE_EQ(rp->if_RankByProvenance()->weights.evidence_quality, 0.5);
}

TEST(MethodCatalogue, HostileInputIsBounded) {
  // Deep nesting inside a JSON field and huge declared lengths fail cleanly.
  ov::method::Bytes deep = B(R"(82 A5 "query" A1 "q" A9 "variables")");
  for (int i = 0; i < 100000; ++i) deep.push_back(0x91);
  deep.push_back(0xC0);
  EXPECT_FALSE(method_from_params("GraphQl", deep));
  EXPECT_FALSE(method_from_params("ApplyLedger", B(R"(81 AC "transactions" DD FF FF FF FF)")));
  EXPECT_FALSE(method_from_msgpack(B(R"(82 A6 "method" A4 "Ping" A6 "params" 80)")));
  EXPECT_FALSE(method_from_msgpack(B(R"(81 A6 "method" A4 "Ping" C0)")));
}

}  // namespace
