// Classification of feature rows: Gaussian and multinomial naive Bayes,
// k-nearest neighbours and one-vs-rest linear models (logistic regression,
// linear SVM) fitted into a self-contained `FittedClassifier`, and the
// prediction of such a model. No random numbers: a prediction depends only
// on the model and the rows, so replay reproduces it.
//
// Models come back from clients, so `classify_vectors` validates one before
// using it (classes present, one per-class entry per class, vectors as long
// as the rows, a label per training row) and reports the fault by name.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "ov/compute/feature_rows.hpp"
#include "ov/method/records.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

using ov::method::FittedClassifier;

struct GaussianNbSpec {};
struct MultinomialNbSpec {
  double alpha = 1.0;
};
struct KnnSpec {
  std::uint64_t k = 5;
};
struct LogisticSpec {
  double lr = 0.1;
  std::uint64_t epochs = 300;
  double l2 = 0.0;
};
struct LinearSvcSpec {
  double c = 1.0;
  std::uint64_t epochs = 300;
  double lr = 0.1;
};
using ClassifierSpec = std::variant<GaussianNbSpec, MultinomialNbSpec, KnnSpec, LogisticSpec, LinearSvcSpec>;

struct ClassifyResult {
  std::vector<std::int64_t> predictions;           // one per row
  std::vector<std::vector<double>> probabilities;  // per row, one per class
  std::vector<std::int64_t> classes;
};

// Errors: "classify: empty training set", "classify: x has {} rows but y has
// {} labels", "classify: feature rows must be non-empty", "classify: all
// feature rows must have the same dimensionality".
Result<FittedClassifier> fit_classifier(const FeatureRows& x, const std::vector<std::int64_t>& y,
                                        const ClassifierSpec& spec);

Result<ClassifyResult> classify_vectors(const FittedClassifier& model, const FeatureRows& rows);

// The prediction (largest score, lowest position on ties, NaN never wins)
// and probabilities of each row's class scores.
ClassifyResult finish_predictions(const std::vector<std::int64_t>& classes, const std::vector<std::vector<double>>& scores,
                                  bool log_scores);
std::vector<double> softmax_probabilities(const std::vector<double>& scores);

}  // namespace ov::compute
