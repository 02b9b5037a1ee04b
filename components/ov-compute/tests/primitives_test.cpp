#include "ov/compute/datascience/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/compute/datascience/training.hpp"
#include "ov/compute/louvain.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Statistics, OneRowConstantColumnAndNaN) {
  auto one = compute_stats({{1, 2}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->stds, (std::vector<double>{0, 0}));
  EXPECT_EQ(one->correlation_matrix, (std::vector<std::vector<double>>{{1, 0}, {0, 1}}));
  auto constant = compute_stats({{1, 5}, {2, 5}, {4, 5}});
  ASSERT_TRUE(constant.ok());
  EXPECT_EQ(constant->correlation_matrix[1], (std::vector<double>{0, 1}));
  EXPECT_NEAR(constant->correlation_matrix[0][0], 1.0, 1e-12);
  EXPECT_EQ(constant->n_samples, 3u);
  EXPECT_EQ(constant->n_features, 2u);
  auto nan = compute_stats({{kNaN}, {kNaN}});
  EXPECT_EQ(nan->mins[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(nan->maxs[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(compute_stats({})->n_samples, 0u);
  EXPECT_FALSE(compute_stats({{1, 2}, {3}}).ok());
}

TEST(TrainTestSplit, SizesOrderAndSeeds) {
  FeatureRows rows;
  std::vector<double> labels;
  for (int i = 0; i < 10; ++i) {
    rows.push_back({static_cast<double>(i)});
    labels.push_back(100 + i);
  }
  struct Case {
    double ratio;
    std::size_t train, test;
  };
  for (const auto& c : std::vector<Case>{{0.25, 7, 3}, {0.3, 7, 3}, {1.5, 0, 10}, {-1.0, 10, 0}, {kNaN, 0, 10}}) {
    auto s = train_test_split(rows, labels, c.ratio, false, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->x_train.size(), c.train) << c.ratio;
    EXPECT_EQ(s->x_test.size(), c.test) << c.ratio;
  }
  auto plain = train_test_split(rows, labels, 0.25, false, 0);
  EXPECT_EQ(plain->x_train.front(), std::vector<double>{0});
  EXPECT_EQ(plain->y_test, (std::vector<double>{107, 108, 109}));
  auto a = train_test_split(rows, labels, 0.25, true, 5);
  auto b = train_test_split(rows, labels, 0.25, true, 5);
  auto c = train_test_split(rows, labels, 0.25, true, 6);
  EXPECT_EQ(a->x_train, b->x_train);
  EXPECT_NE(a->x_train, c->x_train);
  for (std::size_t i = 0; i < a->x_train.size(); ++i) EXPECT_EQ(a->y_train[i], 100 + a->x_train[i][0]);
  auto short_labels = train_test_split(rows, {1, 2}, 0.25, false, 0);
  ASSERT_FALSE(short_labels.ok());
  EXPECT_EQ(short_labels.message(), "train_test_split: labels has 2 values for 10 rows of data");
}

TEST(LinearRegression, FitAndMismatch) {
  auto fit = linear_regression({{0}, {1}, {2}, {3}}, {1, 3, 5, 7});
  ASSERT_TRUE(fit.ok());
  EXPECT_NEAR(fit->intercept, 1.0, 1e-12);
  EXPECT_NEAR(fit->coefficients[0], 2.0, 1e-12);
  EXPECT_NEAR(fit->r_squared, 1.0, 1e-12);
  auto mismatch = linear_regression({{0}, {1}, {2}, {3}}, {1, 3, 5});
  EXPECT_TRUE(mismatch->coefficients.empty());
  EXPECT_TRUE(mismatch->residuals.empty());
}

TEST(Pca, ComponentsAndRatios) {
  const FeatureRows rows = {{2, 0}, {-2, 0}, {0, 1}, {0, -1}};
  auto r = pca(rows, 5);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->components.size(), 2u);  // clamped to p
  EXPECT_NEAR(r->explained_variance[0], 8.0 / 3.0, 1e-9);
  EXPECT_NEAR(r->explained_variance_ratio[0] + r->explained_variance_ratio[1], 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(r->components[0][0]), 1.0, 1e-9);
  EXPECT_TRUE(pca(rows, 0)->components.empty());
}

TEST(KMeans, FromTheFirstRows) {
  auto same = kmeans({{0, 0}, {0.1, 0}, {0.2, 0}}, 1, 10);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->n_iterations, 1u);
  EXPECT_EQ(same->centroids[0], (std::vector<double>{0, 0}));
  auto wide = kmeans({{0}, {1}}, 5, 10);
  EXPECT_EQ(wide->centroids.size(), 2u);
  // The third centroid starts as a copy of the second and loses every tie
  // to it: after the first update it is the zero vector.
  auto emptied = kmeans({{10}, {3}, {3}, {4}}, 3, 10);
  EXPECT_EQ(emptied->centroids[2], std::vector<double>{0});
  EXPECT_EQ(emptied->labels, (std::vector<std::uint64_t>{0, 1, 1, 1}));
}

TEST(KMeans, MatchesScikitLearn) {
  if (!testing::python_has("sklearn")) GTEST_SKIP() << "python3-sklearn missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<FeatureRows> inputs;
  for (std::uint64_t s = 0; s < 6; ++s) {
    SplitMix64 rng(300 + s);
    FeatureRows rows(60 + 20 * s, std::vector<double>(3));
    for (auto& r : rows)
      for (auto& x : r) x = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * 10.0;
    inputs.push_back(rows);
    cases.push_back({{"rows", rows}, {"k", 2 + s % 4}});
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from sklearn.cluster import KMeans
out = []
for c in json.load(open(sys.argv[1])):
    X = np.array(c["rows"]); k = c["k"]
    km = KMeans(n_clusters=k, init=X[:k], n_init=1, tol=0, max_iter=300, algorithm="lloyd").fit(X)
    out.append({"labels": km.labels_.tolist(), "centroids": km.cluster_centers_.tolist(), "inertia": km.inertia_})
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(c);
    auto r = kmeans(inputs[c], 2 + c % 4, 300);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->labels, (*expected)[c]["labels"].get<std::vector<std::uint64_t>>());
    const auto centroids = (*expected)[c]["centroids"].get<FeatureRows>();
    for (std::size_t k = 0; k < centroids.size(); ++k)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(r->centroids[k][j], centroids[k][j], 1e-9);
    EXPECT_NEAR(r->inertia, (*expected)[c]["inertia"].get<double>(), 1e-6);
  }
}

TEST(Losses, SoftmaxAndFriends) {
  EXPECT_EQ(softmax({1, 2}, 0.0), softmax({1, 2}, 1.0));
  EXPECT_TRUE(softmax({}, 1.0).empty());
  const auto ls = log_softmax({1, 2, 3});
  double total = 0;
  for (double v : ls) total += std::exp(v);
  EXPECT_NEAR(total, 1.0, 1e-12);

  // A label equal to the class count adds -ln 1e-12 and leaves the row as
  // the probabilities over the number of examples.
  auto ce = cross_entropy({{0, 0}, {1, 1}}, {1, 2});
  const double half = 0.5 / 2.0;
  EXPECT_NEAR(ce.loss, (std::log(2.0) + 27.631021115928547) / 2.0, 1e-12);
  EXPECT_EQ(ce.grad[1], (std::vector<double>{half, half}));
  EXPECT_EQ(ce.grad[0], (std::vector<double>{half, (0.5 - 1.0) / 2.0}));
  EXPECT_TRUE(cross_entropy({{1}}, {}).grad.empty());

  auto dpo = dpo_loss({1}, {0}, {0}, {0}, 1.0);
  EXPECT_NEAR(dpo.loss, -std::log(1.0 / (std::exp(-1.0) + 1.0)), 1e-12);
  EXPECT_EQ(dpo.grad_rejected[0], -dpo.grad_chosen[0]);
  EXPECT_EQ(dpo_loss({1}, {0, 1}, {0}, {0}, 1.0).loss, 0.0);

  // Ratio e^0.5 is clipped at 1.2 for a positive advantage: no gradient.
  auto grpo = grpo_surrogate({0.5, 0.0}, {0.0, 0.0}, {1.0, 2.0}, 0.2);
  EXPECT_EQ(grpo.grad[0], 0.0);
  EXPECT_EQ(grpo.grad[1], -2.0 / 2.0);
  EXPECT_NEAR(grpo.loss, -(1.2 + 2.0) / 2.0, 1e-12);

  EXPECT_EQ(kl_divergence({0.1, -2}, {0.1, -2}), 0.0);
  EXPECT_EQ(kl_divergence({0.1}, {0.1, 0.2}), 0.0);
}

TEST(OptimiserSteps, AdamAndSgd) {
  // First step from empty moments: each parameter moves by about lr against
  // its gradient's sign; t = 0 is t = 1.
  auto first = adam_step({1, 1}, {0.5, -2}, {}, {}, 0.1, 0.9, 0.999, 1e-8, 1);
  EXPECT_NEAR(first.params[0], 0.9, 1e-6);
  EXPECT_NEAR(first.params[1], 1.1, 1e-6);
  EXPECT_NEAR(first.m[0], 0.05, 1e-15);
  auto zero = adam_step({1, 1}, {0.5, -2}, {}, {}, 0.1, 0.9, 0.999, 1e-8, 0);
  EXPECT_EQ(zero.params, first.params);
  auto mismatch = adam_step({1, 2}, {1}, {5}, {6}, 0.1, 0.9, 0.999, 1e-8, 1);
  EXPECT_EQ(mismatch.params, (std::vector<double>{1, 2}));
  EXPECT_EQ(mismatch.m, std::vector<double>{5});
  EXPECT_EQ(mismatch.v, std::vector<double>{6});
  // m of the right length is used while an empty v restarts.
  auto partial = adam_step({1}, {1}, {2}, {}, 0.1, 0.9, 0.999, 1e-8, 3);
  EXPECT_DOUBLE_EQ(partial.m[0], 0.1 * 1 + 2 * 0.9);
  EXPECT_DOUBLE_EQ(partial.v[0], (1 - 0.999) * 1 * 1);

  EXPECT_EQ(sgd_step({1, 2}, {1, 1}, 0.5), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(sgd_step({1, 2}, {1}, 0.5), (std::vector<double>{1, 2}));
  EXPECT_TRUE(sgd_step({}, {}, 0.5).empty());
}

}  // namespace
}  // namespace ov::compute
