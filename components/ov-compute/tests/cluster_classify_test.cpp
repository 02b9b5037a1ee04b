#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "ov/compute/louvain.hpp"
#include "ov/compute/mining/classify.hpp"
#include "ov/compute/mining/cluster.hpp"
#include "python_check.hpp"

namespace ov::compute {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

FeatureRows random_rows(std::uint64_t seed, std::size_t n, std::size_t d, double scale) {
  SplitMix64 rng(seed);
  FeatureRows rows(n, std::vector<double>(d));
  for (auto& r : rows)
    for (auto& x : r) x = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * scale;
  return rows;
}

// Labels as a partition, so two numberings of the same grouping compare equal.
std::set<std::set<std::size_t>> partition(const std::vector<std::int64_t>& labels) {
  std::map<std::int64_t, std::set<std::size_t>> groups;
  for (std::size_t i = 0; i < labels.size(); ++i) groups[labels[i]].insert(i);
  std::set<std::set<std::size_t>> out;
  for (auto& [l, g] : groups) out.insert(g);
  return out;
}

TEST(Clustering, EmptyInputAndSummaries) {
  for (const ClusterSpec& spec : {ClusterSpec{DbscanSpec{}}, ClusterSpec{HierarchicalSpec{}}, ClusterSpec{GmmSpec{}},
                                  ClusterSpec{KMedoidsSpec{}}}) {
    auto r = cluster_vectors({}, spec);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->labels.empty());
    EXPECT_TRUE(r->clusters.empty());
    EXPECT_FALSE(r->responsibilities.has_value());
  }
  // Far-apart rows are all noise: one summary with id -1 listing them.
  auto noise = cluster_vectors({{0, 0}, {10, 0}, {0, 10}}, DbscanSpec{1.0, 2});
  ASSERT_TRUE(noise.ok());
  EXPECT_EQ(noise->labels, (std::vector<std::int64_t>{-1, -1, -1}));
  ASSERT_EQ(noise->clusters.size(), 1u);
  EXPECT_EQ(noise->clusters[0].cluster_id, -1);
  EXPECT_EQ(noise->clusters[0].members, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_NEAR(noise->clusters[0].centroid[0], 10.0 / 3.0, 1e-12);
  EXPECT_FALSE(cluster_vectors({{1, 2}, {3}}, DbscanSpec{}).ok());
}

TEST(Clustering, DbscanBordersAndRadius) {
  // Rows 0-1-2 at spacing 1 with eps 1 (inclusive) and min_pts 3: row 1 is
  // the only core point; rows 0 and 2 are its border points.
  auto line = dbscan_labels({{0}, {1}, {2}, {10}}, 1.0, 3);
  EXPECT_EQ(line, (std::vector<std::int64_t>{0, 0, 0, -1}));
  // Row 4 borders both groups without being core: the cluster that reached
  // it first keeps it.
  auto shared = dbscan_labels({{0}, {0.2}, {0.4}, {0.6}, {1.5}, {2.4}, {2.6}, {2.8}, {3.0}}, 0.95, 4);
  EXPECT_EQ(shared, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1}));
  // min_pts 0 or 1 makes every row a core point; a negative eps is squared.
  EXPECT_EQ(dbscan_labels({{0}, {5}}, -1.0, 1), (std::vector<std::int64_t>{0, 1}));
}

TEST(Clustering, AgglomerativeRules) {
  const FeatureRows rows = {{0}, {1}, {5}, {6}, {20}};
  auto all_own = agglomerative_labels(rows, 9, Linkage::Single);
  EXPECT_EQ(*all_own, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  auto one = agglomerative_labels(rows, 0, Linkage::Average);
  EXPECT_EQ(*one, (std::vector<std::int64_t>(5, 0)));
  // Pairs at equal distance: (0, 1) merges before (2, 3).
  auto two = agglomerative_labels({{0}, {1}, {10}, {11}}, 3, Linkage::Complete);
  EXPECT_EQ(*two, (std::vector<std::int64_t>{0, 0, 1, 2}));
  // Only infinite distances left: merging stops above k.
  auto stuck = agglomerative_labels({{0}, {kInf}}, 1, Linkage::Single);
  EXPECT_EQ(*stuck, (std::vector<std::int64_t>{0, 1}));
  auto too_many = agglomerative_labels(FeatureRows(kMaxPairwiseRows + 1, {1.0}), 2, Linkage::Single);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.message(), "mining: hierarchical accepts at most 10000 rows, got 10001");
}

TEST(Clustering, GaussianMixture) {
  auto equal = gmm_cluster(FeatureRows(5, {2.0, 2.0}), 3, 10, 4);
  EXPECT_EQ(equal.labels, (std::vector<std::int64_t>(5, 0)));
  for (const auto& row : equal.responsibilities)
    for (double r : row) EXPECT_NEAR(r, 1.0 / 3.0, 1e-12);

  FeatureRows rows = random_rows(21, 40, 2, 1.0);
  for (int i = 0; i < 20; ++i) rows[i][0] += 10;
  const auto a = gmm_cluster(rows, 2, 50, 8), b = gmm_cluster(rows, 2, 50, 8);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.responsibilities, b.responsibilities);
  for (const auto& row : a.responsibilities) EXPECT_NEAR(row[0] + row[1], 1.0, 1e-12);
  EXPECT_EQ(partition(a.labels).size(), 2u);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(a.labels[i], a.labels[0]);
  auto result = cluster_vectors(rows, GmmSpec{2, 50, 8});
  ASSERT_TRUE(result->responsibilities.has_value());
}

TEST(Clustering, KMedoids) {
  const FeatureRows rows = {{0}, {0}, {7}, {1}};
  // Every row a medoid: duplicates take the label of the earlier medoid.
  auto all = kmedoids_labels(rows, 10, 5);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0], (*all)[1]);
  EXPECT_EQ(partition(*all).size(), 3u);
  auto two = kmedoids_labels({{0}, {1}, {2}, {10}, {11}}, 2, 10);
  EXPECT_EQ(*two, (std::vector<std::int64_t>{0, 0, 0, 1, 1}));
}

TEST(Clustering, MatchesScikitLearn) {
  if (!testing::python_has("sklearn")) GTEST_SKIP() << "python3-sklearn missing";
  nlohmann::json cases = nlohmann::json::array();
  std::vector<FeatureRows> inputs;
  for (std::uint64_t s = 0; s < 100; ++s) {
    inputs.push_back(random_rows(500 + s, 30 + s % 40, 2, 10.0));
    cases.push_back(inputs.back());
  }
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from sklearn.cluster import DBSCAN, AgglomerativeClustering
out = []
for rows in json.load(open(sys.argv[1])):
    X = np.array(rows)
    out.append({
        "dbscan": DBSCAN(eps=1.2, min_samples=3).fit(X).labels_.tolist(),
        "average": AgglomerativeClustering(n_clusters=4, linkage="average").fit(X).labels_.tolist(),
        "single": AgglomerativeClustering(n_clusters=4, linkage="single").fit(X).labels_.tolist(),
        "complete": AgglomerativeClustering(n_clusters=4, linkage="complete").fit(X).labels_.tolist(),
    })
json.dump(out, open(sys.argv[2], "w"))
)PY",
                                            cases);
  ASSERT_TRUE(expected.has_value());
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(dbscan_labels(inputs[c], 1.2, 3), (*expected)[c]["dbscan"].get<std::vector<std::int64_t>>());
    for (const auto& [key, linkage] : std::vector<std::pair<const char*, Linkage>>{
             {"average", Linkage::Average}, {"single", Linkage::Single}, {"complete", Linkage::Complete}})
      EXPECT_EQ(partition(*agglomerative_labels(inputs[c], 4, linkage)),
                partition((*expected)[c][key].get<std::vector<std::int64_t>>()))
          << key;
  }
}

TEST(Classification, FitErrors) {
  struct Case {
    FeatureRows x;
    std::vector<std::int64_t> y;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, {1}, "classify: empty training set"},
      {{{1}}, {}, "classify: empty training set"},
      {{{1}, {2}, {3}}, {1, 2}, "classify: x has 3 rows but y has 2 labels"},
      {{{}, {}}, {1, 2}, "classify: feature rows must be non-empty"},
      {{{1}, {2, 3}}, {1, 2}, "classify: all feature rows must have the same dimensionality"},
  };
  for (const auto& c : cases) {
    auto r = fit_classifier(c.x, c.y, GaussianNbSpec{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST(Classification, ModelsAndPredictions) {
  const FeatureRows x = {{0, 1}, {0.2, 1.1}, {5, 4}, {5.5, 4.2}};
  const std::vector<std::int64_t> y = {3, 3, -1, -1};
  for (const ClassifierSpec& spec : {ClassifierSpec{GaussianNbSpec{}}, ClassifierSpec{MultinomialNbSpec{}},
                                     ClassifierSpec{KnnSpec{1}}, ClassifierSpec{LogisticSpec{0.5, 300, 0.0}},
                                     ClassifierSpec{LinearSvcSpec{1.0, 300, 0.1}}}) {
    SCOPED_TRACE(spec.index());
    auto model = fit_classifier(x, y, spec);
    ASSERT_TRUE(model.ok());
    auto r = classify_vectors(*model, {{0.1, 1.0}, {5.2, 4.1}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->classes, (std::vector<std::int64_t>{-1, 3}));
    if (spec.index() != 1) EXPECT_EQ(r->predictions, (std::vector<std::int64_t>{3, -1}));
    for (const auto& p : r->probabilities) EXPECT_NEAR(p[0] + p[1], 1.0, 1e-12);
    EXPECT_TRUE(classify_vectors(*model, {})->predictions.empty());
  }
  // One class: probability 1 everywhere.
  auto single = fit_classifier({{1}, {2}}, {7, 7}, GaussianNbSpec{});
  auto p = classify_vectors(*single, {{100}});
  EXPECT_EQ(p->predictions, std::vector<std::int64_t>{7});
  EXPECT_EQ(p->probabilities[0], std::vector<double>{1.0});
  // A constant column is floored at 1e-9 when fitted.
  auto floored = fit_classifier({{1, 2}, {1, 3}}, {0, 0}, GaussianNbSpec{});
  EXPECT_EQ(floored->if_GaussianNb()->vars[0][0], 1e-9);
  // Negative training values count 0 in the multinomial counts.
  auto mnb = fit_classifier({{-5, 1}}, {0}, MultinomialNbSpec{1.0});
  EXPECT_DOUBLE_EQ(mnb->if_MultinomialNb()->feature_log_prob[0][0], std::log(1.0 / 3.0));
}

TEST(Classification, NearestNeighbourVotes) {
  const FeatureRows x = {{0}, {1}, {10}};
  auto model = fit_classifier(x, {5, 6, 6}, KnnSpec{99});
  auto all = classify_vectors(*model, {{0}});
  EXPECT_EQ(all->probabilities[0], (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
  EXPECT_EQ(all->predictions[0], 6);
  // Equal votes go to the class listed first.
  auto tie = classify_vectors(*fit_classifier(x, {5, 6, 6}, KnnSpec{2}), {{0.5}});
  EXPECT_EQ(tie->predictions[0], 5);
  // A client model whose labels are outside its classes: no votes at all.
  auto odd = FittedClassifier::make_Knn({1, {1, 2}, {{0}}, {9}});
  auto none = classify_vectors(odd, {{0}});
  EXPECT_EQ(none->probabilities[0], (std::vector<double>{0, 0}));
  EXPECT_EQ(none->predictions[0], 1);
}

TEST(Classification, RefusesBrokenClientModels) {
  struct Case {
    const char* name;
    FittedClassifier model;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no classes", FittedClassifier::make_GaussianNb({{}, {}, {}, {}}), "classify: model has no classes"},
      {"short priors", FittedClassifier::make_GaussianNb({{1, 2}, {0.5}, {{0}, {0}}, {{1}, {1}}}),
       "classify: model has 2 classes but 1 entries in priors"},
      {"short means", FittedClassifier::make_GaussianNb({{1}, {1}, {{}}, {{1}}}),
       "classify: means of class 0 has 0 values for rows of 1"},
      {"knn without labels", FittedClassifier::make_Knn({1, {1}, {{0}, {1}}, {1}}),
       "classify: model has 2 training rows but 1 labels"},
      {"short biases", FittedClassifier::make_LinearOvr({"svc", {1, 2}, {{1}, {1}}, {0}}),
       "classify: model has 2 classes but 1 entries in biases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = classify_vectors(c.model, {{0.5}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST(Classification, GaussianNbMatchesScikitLearn) {
  if (!testing::python_has("sklearn")) GTEST_SKIP() << "python3-sklearn missing";
  const FeatureRows x = random_rows(77, 90, 3, 5.0);
  std::vector<std::int64_t> y;
  for (std::size_t i = 0; i < x.size(); ++i) y.push_back(static_cast<std::int64_t>(i % 3) - 1);
  const FeatureRows probe = random_rows(78, 20, 3, 5.0);
  const auto expected = testing::run_python(R"PY(
import json, sys
import numpy as np
from sklearn.naive_bayes import GaussianNB
c = json.load(open(sys.argv[1]))
m = GaussianNB(var_smoothing=0).fit(np.array(c["x"]), np.array(c["y"]))
json.dump(m.predict_proba(np.array(c["probe"])).tolist(), open(sys.argv[2], "w"))
)PY",
                                            {{"x", x}, {"y", y}, {"probe", probe}});
  ASSERT_TRUE(expected.has_value());
  auto r = classify_vectors(*fit_classifier(x, y, GaussianNbSpec{}), probe);
  ASSERT_TRUE(r.ok());
  for (std::size_t i = 0; i < probe.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(r->probabilities[i][c], (*expected)[i][c].get<double>(), 1e-9);
}

}  // namespace
}  // namespace ov::compute
