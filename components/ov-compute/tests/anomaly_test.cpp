#include "ov/compute/mining/anomaly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ov/compute/louvain.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const AnomalyDetector kDetectors[] = {ZScoreDetector{}, IsolationForestDetector{}, LofDetector{},
                                      OneClassSvmDetector{}};

TEST(Anomaly, ThresholdsAndEmptyInput) {
  const double defaults[] = {3.5, 0.6, 1.5, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    auto r = detect_anomalies({}, kDetectors[i], std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->scores.empty());
    EXPECT_TRUE(r->flags.empty());
    EXPECT_EQ(r->threshold, defaults[i]);
    EXPECT_EQ(detect_anomalies({}, kDetectors[i], 9.0)->threshold, 9.0);
  }
}

TEST(Anomaly, OneRowAndEqualRows) {
  struct Case {
    AnomalyDetector detector;
    double one_row;
    bool flagged;
    double equal_rows;
  };
  const std::vector<Case> cases = {
      {ZScoreDetector{}, 0.0, false, 0.0},
      {IsolationForestDetector{10, 256, 3}, 1.0, true, 0.5},
      {LofDetector{3}, 1.0, false, 1.0},
      {OneClassSvmDetector{0.1, SvmKernel::Rbf, 0.0}, 0.0, false, kNaN},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto one = detect_anomalies({{4.0, 2.0}}, cases[i].detector, std::nullopt);
    ASSERT_TRUE(one.ok());
    EXPECT_NEAR(one->scores[0], cases[i].one_row, 1e-12);
    EXPECT_EQ(one->flags[0], cases[i].flagged);
    if (std::isnan(cases[i].equal_rows)) continue;
    auto equal = detect_anomalies(FeatureRows(6, {1.0, 1.0}), cases[i].detector, std::nullopt);
    ASSERT_TRUE(equal.ok());
    for (double s : equal->scores) EXPECT_NEAR(s, cases[i].equal_rows, 1e-12);
  }
}

TEST(Anomaly, RobustZScore) {
  // Column 0: median 2, MAD 1. Column 1: more than half equal, MAD 0, so the
  // standard score applies. Column 2 is constant and adds nothing.
  const FeatureRows rows = {{1, 5, 7}, {2, 5, 7}, {3, 5, 7}, {10, 9, 7}, {2, 5, 7}};
  auto r = detect_anomalies(rows, ZScoreDetector{}, std::nullopt);
  ASSERT_TRUE(r.ok());
  const double mean1 = 29.0 / 5.0;
  const double sd1 = std::sqrt((4 * (5 - mean1) * (5 - mean1) + (9 - mean1) * (9 - mean1)) / 5.0);
  EXPECT_NEAR(r->scores[0], std::max(0.6745, (mean1 - 5) / sd1), 1e-12);
  EXPECT_NEAR(r->scores[3], 8 * 0.6745, 1e-12);
  EXPECT_EQ(r->flags, (std::vector<bool>{false, false, false, true, false}));
  // A NaN value is passed over by the maximum.
  auto nan = detect_anomalies({{kNaN, 1}, {1, 2}, {2, 3}}, ZScoreDetector{}, std::nullopt);
  ASSERT_TRUE(nan.ok());
  EXPECT_FALSE(std::isnan(nan->scores[1]));
}

TEST(Anomaly, FlagsAtTheThreshold) {
  const FeatureRows rows = {{0}, {1}, {2}};
  // z-scores: MAD 1, so |x - 1| * 0.6745.
  auto z = detect_anomalies(rows, ZScoreDetector{}, 0.6745);
  EXPECT_EQ(z->flags, (std::vector<bool>{true, false, true}));
  auto svm = detect_anomalies(rows, OneClassSvmDetector{0.5, SvmKernel::Linear, 0.0}, std::nullopt);
  ASSERT_TRUE(svm.ok());
  auto at = detect_anomalies(rows, OneClassSvmDetector{0.5, SvmKernel::Linear, 0.0}, svm->scores[0]);
  EXPECT_FALSE(at->flags[0]);  // strictly above for the one-class SVM
}

TEST(Anomaly, IsolationForestIsSeeded) {
  SplitMix64 rng(5);
  FeatureRows rows;
  for (int i = 0; i < 300; ++i)
    rows.push_back({static_cast<double>(rng.next() % 1000) / 1000.0, static_cast<double>(rng.next() % 1000) / 1000.0});
  rows.push_back({25.0, -30.0});
  const auto a = isolation_forest_scores(rows, 50, 64, 11);
  const auto b = isolation_forest_scores(rows, 50, 64, 11);
  const auto c = isolation_forest_scores(rows, 50, 64, 12);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::max_element(a.begin(), a.end()) - a.begin(), 300);
  double h = 0;
  for (double s : a) h = h * 1.000001 + s;
  EXPECT_EQ(h, 0x1.32e8494cb6cb2p+7) << std::hexfloat << h;
}

TEST(Anomaly, LocalOutlierFactorTiesAndLimits) {
  // Row 0 sits at distance 1 from rows 1 and 2 and 2 from row 3: with k = 1
  // its neighbour is row 1, the lower index of the tie.
  const FeatureRows rows = {{0}, {1}, {-1}, {2}};
  auto r = lof_scores(rows, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 4u);
  // k = 0 acts as 1; k beyond n - 1 acts as n - 1.
  EXPECT_EQ(*lof_scores(rows, 0), *r);
  EXPECT_EQ(*lof_scores(rows, 99), *lof_scores(rows, 3));
  auto too_many = lof_scores(FeatureRows(kMaxPairwiseRows + 1, {1.0}), 3);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.message(), "mining: lof accepts at most 10000 rows, got 10001");
}

TEST(Anomaly, LocalOutlierFactorMatchesScikitLearn) {
  if (!testing::python_has("sklearn")) GTEST_SKIP() << "python3-sklearn missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<FeatureRows> inputs;
  std::vector<std::uint64_t> ks;
  for (std::uint64_t s = 0; s < 8; ++s) {
    SplitMix64 rng(70 + s);
    const std::size_t n = 20 + rng.next() % 80, d = 1 + rng.next() % 4;
    FeatureRows rows(n, std::vector<double>(d));
    // Continuous values: no two distances tie.
    for (auto& row : rows)
      for (auto& x : row) x = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * 10.0;
    inputs.push_back(rows);
    ks.push_back(2 + rng.next() % 15);
    cases.push_back({{"rows", rows}, {"k", ks.back()}});
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from sklearn.neighbors import LocalOutlierFactor
out = []
for c in json.load(open(sys.argv[1])):
    lof = LocalOutlierFactor(n_neighbors=c["k"], algorithm="brute")
    lof.fit(np.array(c["rows"]))
    out.append((-lof.negative_outlier_factor_).tolist())
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(c);
    auto r = lof_scores(inputs[c], ks[c]);
    ASSERT_TRUE(r.ok());
    for (std::size_t i = 0; i < inputs[c].size(); ++i) EXPECT_NEAR((*r)[i], (*expected)[c][i].get<double>(), 1e-6);
  }
}

TEST(Anomaly, OneClassSvm) {
  FeatureRows rows;
  for (int i = 0; i < 100; ++i) rows.push_back({std::cos(i * 0.3), std::sin(i * 0.3)});
  rows.push_back({6.0, 6.0});
  for (const auto kernel : {SvmKernel::Rbf, SvmKernel::Linear}) {
    auto r = one_class_svm_scores(rows, kernel, 0.0, 0.1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, *one_class_svm_scores(rows, kernel, 0.0, 0.1));
  }
  // The far row lies outside the learned region of the RBF model.
  auto rbf = one_class_svm_scores(rows, SvmKernel::Rbf, 0.5, 0.1);
  ASSERT_TRUE(rbf.ok());
  EXPECT_GT(rbf->back(), 0.0);
  EXPECT_EQ(std::max_element(rbf->begin(), rbf->end()) - rbf->begin(), 100);
  // A NaN gamma falls back to 1 / d like a non-positive one.
  EXPECT_EQ(*one_class_svm_scores(rows, SvmKernel::Rbf, kNaN, 0.1), *one_class_svm_scores(rows, SvmKernel::Rbf, 0.5, 0.1));

  auto bad = one_class_svm_scores({{1.0}, {kNaN}}, SvmKernel::Rbf, 0.0, 0.1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "mining: feature rows must be finite");
  auto too_many = one_class_svm_scores(FeatureRows(kMaxPairwiseRows + 1, {1.0}), SvmKernel::Rbf, 0.0, 0.1);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.message(), "mining: ocsvm accepts at most 10000 rows, got 10001");
}

}  // namespace
}  // namespace ov::compute
