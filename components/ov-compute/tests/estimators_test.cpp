#include "ov/compute/datascience/estimators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/global_control.h>

#include "ov/compute/louvain.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

using ov::method::FittedModelAdaBoost;
using ov::method::FittedModelForest;
using ov::method::FittedModelGradientBoosting;
using ov::method::FittedModelSvr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DecisionTree leaf_tree(double value) { return DecisionTree{{TreeNode{-1, 0.0, -1, -1, value}}}; }
DecisionTree split_on(std::int64_t feature) {
  return DecisionTree{{TreeNode{feature, 0.5, 1, 2, 0.0}, TreeNode{-1, 0, -1, -1, 1}, TreeNode{-1, 0, -1, -1, 2}}};
}

FeatureRows random_rows(std::uint64_t seed, std::size_t n, std::size_t d) {
  SplitMix64 rng(seed);
  FeatureRows rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (auto& x : r) x = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * 4.0 - 2.0;
  return rows;
}

std::vector<double> noisy_targets(const FeatureRows& x, std::uint64_t seed) {
  SplitMix64 rng(seed);
  std::vector<double> y;
  for (const auto& r : x) {
    double v = 0.5;
    for (std::size_t j = 0; j < r.size(); ++j) v += (static_cast<double>(j) - 1.5) * r[j];
    y.push_back(v + static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * 0.1);
  }
  return y;
}

TEST(ChaCha, BlockFunctionAndSeededStream) {
  // The block test vector of RFC 8439, section 2.3.2 (20 rounds).
  const std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                            0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                            0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(in, 20), expected);

  // Eight rounds, keyed by PCG32 steps, against an independent Python
  // reference of the same construction.
  if (!testing::python_has("json")) GTEST_SKIP() << "python3 missing";
  nlohmann::json seeds = {0, 1, 42, 18446744073709551615ULL};
  const auto expected_draws = testing::run_python(R"PY(
import json, sys
M = (1 << 32) - 1
def rotl(v, c): return ((v << c) & M) | (v >> (32 - c))
def quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M; x[b] = rotl(x[b] ^ x[c], 7)
def block(state, rounds):
    x = list(state)
    for _ in range(rounds // 2):
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14)
    return [(a + b) & M for a, b in zip(x, state)]
def draws(seed, count):
    s = seed; key = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) % (1 << 64)
        xs = ((((s >> 18) ^ s) >> 27) & M); rot = s >> 59
        key.append(((xs >> rot) | (xs << ((32 - rot) % 32))) & M)
    words = []
    counter = 0
    while len(words) < 2 * count:
        state = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + key + [counter & M, counter >> 32, 0, 0]
        words += block(state, 8); counter += 1
    return [str(words[2 * i] | (words[2 * i + 1] << 32)) for i in range(count)]
json.dump([draws(s, 20) for s in json.load(open(sys.argv[1]))], open(sys.argv[2], "w"))
)PY",
                                                  seeds);
  ASSERT_TRUE(expected_draws.has_value());
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    ChaCha8Rng rng(seeds[s].get<std::uint64_t>());
    for (std::size_t i = 0; i < 20; ++i)
      EXPECT_EQ(std::to_string(rng.draw()), (*expected_draws)[s][i].get<std::string>()) << s << " " << i;
  }
}

TEST(Estimators, NamesAndInputChecks) {
  const FeatureRows x = {{1}, {2}, {3}};
  const std::vector<double> y = {1, 2, 3};
  for (const char* name : {"Random_Forest", "RANDOM FOREST", "random-forest-regressor"}) {
    auto m = fit_estimator(name, x, y, {});
    ASSERT_TRUE(m.ok()) << name;
    EXPECT_NE(m->if_Forest(), nullptr) << name;
  }
  struct Bad {
    const char* name;
    FeatureRows x;
    std::vector<double> y;
    EstimatorParams params;
    const char* message;
  };
  EstimatorParams huge;
  huge.n_estimators = 10'001;
  const std::vector<Bad> cases = {
      {"rf", x, y, {}, "Unknown estimator 'rf'"},
      {"Linear", x, y, {}, "Unknown estimator 'linear'"},
      {"Linear Regression", x, y, {}, "Unknown estimator 'linearregression'"},
      {"ridge", x, {1, 2}, {}, "fit_estimator: y has 2 values for 3 rows of x"},
      {"decision_tree", {{1, 2}, {3}}, {1, 2}, {}, "fit_estimator: row 1 of x has 1 values, fewer than the first row's 2"},
      {"gradient boosting", x, y, huge, "fit_estimator: n_estimators must be at most 10000"},
  };
  for (const auto& c : cases) {
    auto r = fit_estimator(c.name, c.x, c.y, c.params);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.message);
  }
  auto svr = fit_estimator("svr", FeatureRows(kMaxPairwiseRows + 1, {1.0}), std::vector<double>(kMaxPairwiseRows + 1), {});
  ASSERT_FALSE(svr.ok());
  EXPECT_EQ(svr.message(), "mining: svr accepts at most 10000 rows, got 10001");
}

TEST(Estimators, PredictionOfEveryModel) {
  FittedModelAdaBoost ada{{leaf_tree(3.0), leaf_tree(1.0), leaf_tree(2.0)}, {0.2, 0.5, 0.3}};
  // A split on feature 1 whose leaves are told apart by a negative feature
  // other than -1; NaN goes right.
  DecisionTree split{{TreeNode{1, 0.5, 1, 2, 0.0}, TreeNode{-7, 0, -1, -1, 10.0}, TreeNode{-1, 0, -1, -1, 20.0}}};
  struct Case {
    const char* name;
    FittedModel model;
    FeatureRows x;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"adaboost weighted median", FittedModel::make_AdaBoost(ada), {{0}}, {1.0}},
      {"adaboost without positive weights takes the first tree",
       FittedModel::make_AdaBoost(FittedModelAdaBoost{{leaf_tree(4), leaf_tree(5)}, {0, -1}}), {{0}}, {4.0}},
      {"adaboost without weights", FittedModel::make_AdaBoost(FittedModelAdaBoost{{leaf_tree(4)}, {}}), {{0}}, {0.0}},
      {"tree walk", FittedModel::make_Tree(split), {{9, 0.5}, {9, 0.6}, {9, kNaN}}, {10, 20, 20}},
      {"empty tree", FittedModel::make_Tree(DecisionTree{}), {{1}}, {0.0}},
      {"forest mean", FittedModel::make_Forest(FittedModelForest{{leaf_tree(1), leaf_tree(4)}}), {{0}}, {2.5}},
      {"forest without trees", FittedModel::make_Forest(FittedModelForest{}), {{0}, {1}}, {0, 0}},
      {"boosting", FittedModel::make_GradientBoosting(FittedModelGradientBoosting{1.0, 0.5, {leaf_tree(2), leaf_tree(4)}}),
       {{0}}, {4.0}},
      {"boosting without trees", FittedModel::make_GradientBoosting(FittedModelGradientBoosting{7.0, 0.1, {}}), {{0}}, {7.0}},
      {"linear over the common prefix", FittedModel::make_Linear({{1, 2, 3}, 0.5}), {{1, 1}}, {3.5}},
      {"svr without support vectors", FittedModel::make_Svr(FittedModelSvr{{}, {}, 0.25, "rbf", 1.0}), {{0}}, {0.25}},
      {"linear svr", FittedModel::make_Svr(FittedModelSvr{{{1, 2}}, {2.0}, 1.0, "linear", 1.0}), {{3, 4}}, {23.0}},
      {"empty x", FittedModel::make_Linear({{1}, 0}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = predict(c.model, c.x);
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(*p, c.expected);
  }
}

TEST(Estimators, PredictRefusesBrokenModels) {
  struct Case {
    const char* name;
    DecisionTree tree;
    FeatureRows x;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a child pointing back makes a cycle", DecisionTree{{TreeNode{0, 0.5, 0, 0, 0}}}, {{1}},
       "predict: tree node 0 has child 0, which is not a later node of its 1-node tree"},
      {"a child outside the list", DecisionTree{{TreeNode{0, 0.5, 1, 5, 0}, TreeNode{-1, 0, -1, -1, 1}}}, {{1}},
       "predict: tree node 0 has child 5, which is not a later node of its 2-node tree"},
      {"a row without the tested feature", split_on(3), {{1, 2}},
       "predict: row 0 of x has 2 values but the model tests feature 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = predict(FittedModel::make_Forest(FittedModelForest{{leaf_tree(1), c.tree}}), c.x);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.message(), c.message);
  }
}

const DecisionTree& tree_of(const FittedModel& m) { return *m.if_Tree(); }

TEST(RegressionTrees, GrowingRules) {
  EstimatorParams none;
  // Two rows 1.0 and 3.0: the root splits at 2.0 into nodes 1 and 2.
  auto two = fit_estimator("decision tree", {{1.0}, {3.0}}, {5, 7}, none);
  ASSERT_TRUE(two.ok());
  const auto& root = tree_of(*two).nodes.at(0);
  EXPECT_EQ(root.feature, 0);
  EXPECT_EQ(root.threshold, 2.0);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_EQ(root.value, 6.0);

  struct Case {
    const char* name;
    FeatureRows x;
    std::vector<double> y;
    EstimatorParams params;
    std::size_t nodes;
  };
  EstimatorParams depth0;
  depth0.max_depth = 0;
  EstimatorParams big_leaf;
  big_leaf.min_samples_leaf = 3;
  EstimatorParams split1;
  split1.min_samples_split = 1;
  const std::vector<Case> cases = {
      {"constant targets make one leaf", {{1}, {2}, {3}}, {4, 4, 4}, none, 1},
      {"max_depth 0 makes one leaf", {{1}, {2}, {3}}, {1, 2, 3}, depth0, 1},
      {"min_samples_leaf beyond half the rows", {{1}, {2}, {3}, {4}}, {1, 2, 3, 4}, big_leaf, 1},
      {"min_samples_split 1 acts as 2", {{1}, {2}}, {1, 2}, split1, 3},
      {"values closer than 1e-12 offer no split", {{1}, {1 + 1e-13}}, {1, 2}, none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fit_estimator("decisiontree", c.x, c.y, c.params);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(tree_of(*m).nodes.size(), c.nodes);
  }
  // Features that separate equally well: the lower index wins.
  auto tie = fit_estimator("decisiontree", {{0, 10}, {1, 11}}, {1, 2}, none);
  EXPECT_EQ(tree_of(*tie).nodes[0].feature, 0);
  // No rows: a single NaN leaf.
  auto empty = fit_estimator("decisiontree", {}, {}, none);
  ASSERT_EQ(tree_of(*empty).nodes.size(), 1u);
  EXPECT_TRUE(std::isnan(tree_of(*empty).nodes[0].value));
}

TEST(RegressionTrees, EnsemblesAndTheirEdges) {
  const FeatureRows x = random_rows(3, 40, 3);
  const std::vector<double> y = noisy_targets(x, 4);
  EstimatorParams p;
  p.n_estimators = 0;
  auto gb = fit_estimator("gradientboosting", x, y, p);
  ASSERT_TRUE(gb.ok());
  EXPECT_TRUE(gb->if_GradientBoosting()->trees.empty());
  double mean = 0;
  for (double v : y) mean += v;
  EXPECT_DOUBLE_EQ(gb->if_GradientBoosting()->init, mean / 40.0);

  auto constant = fit_estimator("adaboost", x, std::vector<double>(40, 2.0), {});
  ASSERT_TRUE(constant.ok());
  EXPECT_EQ(constant->if_AdaBoost()->trees.size(), 1u);
  EXPECT_EQ(constant->if_AdaBoost()->weights, std::vector<double>{1.0});

  EstimatorParams no_features;
  no_features.max_features = 0;
  no_features.n_estimators = 3;
  auto stumps = fit_estimator("randomforest", x, y, no_features);
  for (const auto& t : stumps->if_Forest()->trees) EXPECT_EQ(t.nodes.size(), 1u);

  auto empty = fit_estimator("adaboost", {}, {}, {});
  ASSERT_EQ(empty->if_AdaBoost()->trees.size(), 1u);
  EXPECT_EQ(empty->if_AdaBoost()->weights, std::vector<double>{1.0});
}

// Seeded estimators give the same model on every run and whatever the
// number of pool threads; another seed changes it.
TEST(RegressionTrees, SeededModelsAreReproducible) {
  const FeatureRows x = random_rows(5, 60, 4);
  const std::vector<double> y = noisy_targets(x, 6);
  for (const char* name : {"randomforest", "adaboost", "svr"}) {
    SCOPED_TRACE(name);
    EstimatorParams p;
    p.n_estimators = 8;
    p.max_features = 2;
    p.random_state = 9;
    p.max_iter = 30;
    std::optional<FittedModel> one;
    {
      tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
      one = *fit_estimator(name, x, y, p);
    }
    tbb::global_control many(tbb::global_control::max_allowed_parallelism, 16);
    EXPECT_EQ(*fit_estimator(name, x, y, p), *one);
    p.random_state = 10;
    EXPECT_NE(*fit_estimator(name, x, y, p), *one);
  }
}

TEST(LinearEstimators, EdgeCases) {
  const FeatureRows x = {{1, 5}, {2, 5}, {3, 5}, {4, 5}};
  const std::vector<double> y = {2, 4, 5, 9};
  EstimatorParams strong;
  strong.alpha = 1e6;
  auto lasso = fit_estimator("lasso", x, y, strong);
  ASSERT_TRUE(lasso.ok());
  EXPECT_EQ(lasso->if_Linear()->coefficients, (std::vector<double>{0, 0}));
  EXPECT_DOUBLE_EQ(lasso->if_Linear()->intercept, 5.0);

  EstimatorParams zero;
  zero.alpha = 0;
  auto ridge = fit_estimator("ridge", x, y, zero);
  ASSERT_TRUE(ridge.ok());
  EXPECT_EQ(ridge->if_Linear()->coefficients[1], 0.0);  // the constant column's pivot is below 1e-15
  EXPECT_NEAR(ridge->if_Linear()->coefficients[0], 2.2, 1e-12);

  EstimatorParams l2_only;
  l2_only.l1_ratio = 0.0;
  l2_only.alpha = 0.5;
  auto net = fit_estimator("elastic_net", x, y, l2_only);
  EXPECT_NE(net->if_Linear()->coefficients[0], 0.0);

  auto empty = fit_estimator("ridge", {}, {}, {});
  EXPECT_TRUE(empty->if_Linear()->coefficients.empty());
  EXPECT_EQ(empty->if_Linear()->intercept, 0.0);
  EXPECT_EQ(solve_linear_system({}, {}), std::vector<double>{});
}

TEST(Svr, DegenerateFits) {
  auto one = fit_estimator("svr", {{1, 2}}, {3}, {});
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->if_Svr()->support_vectors.empty());
  EXPECT_EQ(one->if_Svr()->intercept, 0.0);
  EXPECT_EQ(one->if_Svr()->gamma, 0.5);  // 1 / p
  auto twins = fit_estimator("svr", {{1, 2}, {1, 2}}, {3, 4}, {});
  EXPECT_TRUE(twins->if_Svr()->support_vectors.empty());
  EstimatorParams capital;
  capital.kernel = "Linear";
  auto gauss = fit_estimator("svr", {{0}, {1}, {2}}, {0, 1, 2}, capital);
  ASSERT_TRUE(gauss.ok());
  EXPECT_EQ(gauss->if_Svr()->kernel, "Linear");
  // "Linear" is not "linear": the prediction uses the Gaussian kernel, which
  // is at most 1 per support vector.
  auto far = predict(*gauss, {{1000}});
  EXPECT_NEAR((*far)[0], gauss->if_Svr()->intercept, 1e-9);
}

// Multiples of 1/1024: scikit-learn's trees read features as float32, which
// keeps these (and their midpoints) exact.
FeatureRows float32_exact(FeatureRows rows) {
  for (auto& r : rows)
    for (auto& v : r) v = std::round(v * 1024.0) / 1024.0;
  return rows;
}

TEST(Estimators, MatchScikitLearn) {
  if (!testing::python_has("sklearn")) GTEST_SKIP() << "python3-sklearn missing";
  // Leaves of at least 5 rows: with smaller nodes, two features often cut
  // off the same rows, a tie scikit-learn breaks by a random feature order.
  const FeatureRows x = float32_exact(random_rows(11, 300, 4));
  const std::vector<double> y = noisy_targets(x, 12);
  const FeatureRows probe = float32_exact(random_rows(13, 25, 4));
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from sklearn.linear_model import Ridge, Lasso, ElasticNet
from sklearn.tree import DecisionTreeRegressor
from sklearn.ensemble import GradientBoostingRegressor
c = json.load(open(sys.argv[1]))
X, y, P = np.array(c["x"]), np.array(c["y"]), np.array(c["probe"])
out = {
  "ridge": Ridge(alpha=2.0).fit(X, y).coef_.tolist(),
  "lasso": Lasso(alpha=0.05, tol=1e-12, max_iter=100000).fit(X, y).coef_.tolist(),
  "enet": ElasticNet(alpha=0.05, l1_ratio=0.3, tol=1e-12, max_iter=100000).fit(X, y).coef_.tolist(),
  "tree": DecisionTreeRegressor(max_depth=4, min_samples_leaf=5, random_state=0).fit(X, y).predict(P).tolist(),
  "gb": GradientBoostingRegressor(n_estimators=30, max_depth=3, min_samples_leaf=5, learning_rate=0.1,
                                  criterion="squared_error", random_state=0).fit(X, y).predict(P).tolist(),
}
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            {{"x", x}, {"y", y}, {"probe", probe}});
  ASSERT_TRUE(expected.has_value());
  const auto coefficients = [&](const char* name, EstimatorParams p) {
    return fit_estimator(name, x, y, p)->if_Linear()->coefficients;
  };
  EstimatorParams ridge;
  ridge.alpha = 2.0;
  EstimatorParams lasso;
  lasso.alpha = 0.05;
  lasso.tol = 1e-12;
  lasso.max_iter = 100000;
  EstimatorParams enet = lasso;
  enet.l1_ratio = 0.3;
  const std::vector<std::pair<const char*, std::vector<double>>> linear = {
      {"ridge", coefficients("ridge", ridge)}, {"lasso", coefficients("lasso", lasso)}, {"enet", coefficients("elasticnet", enet)}};
  for (const auto& [key, got] : linear)
    for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], (*expected)[key][j].get<double>(), 1e-4) << key;
  EstimatorParams tree;
  tree.max_depth = 4;
  tree.min_samples_leaf = 5;
  EstimatorParams gb;
  gb.n_estimators = 30;
  gb.min_samples_leaf = 5;
  for (const auto& [name, key, params] : std::vector<std::tuple<const char*, const char*, EstimatorParams>>{
           {"decisiontree", "tree", tree}, {"gradientboosting", "gb", gb}}) {
    auto p = predict(*fit_estimator(name, x, y, params), probe);
    ASSERT_TRUE(p.ok());
    for (std::size_t i = 0; i < probe.size(); ++i) EXPECT_NEAR((*p)[i], (*expected)[key][i].get<double>(), 1e-9) << key;
  }
}

}  // namespace
}  // namespace ov::compute
