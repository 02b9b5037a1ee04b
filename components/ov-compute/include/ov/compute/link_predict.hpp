// Link prediction: pair features over a feature graph, the KAN link model
// (polynomial edge functions of tanh inputs), its training and scoring.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/compute/weighted.hpp"
#include "ov/util/result.hpp"

namespace ov::compute {

struct LinkFeatureGraph {
  std::vector<std::vector<std::uint64_t>> neighbors;
  std::vector<double> degree;
  std::vector<double> pagerank;
  std::vector<std::vector<double>> features;
  std::uint64_t node_count = 0;
};

LinkFeatureGraph build_link_feature_graph(const WeightedDigraph& graph, double alpha);
std::vector<double> link_pair_features(const LinkFeatureGraph& graph, std::uint64_t u, std::uint64_t v);

enum class KanBasis { Chebyshev, Jacobi };
const char* kan_basis_name(KanBasis b);  // "chebyshev" / "jacobi"

struct KanEdgeFn {
  KanBasis basis = KanBasis::Chebyshev;
  std::uint64_t degree = 0;
  std::vector<double> coeffs;
  double alpha = 0;
  double beta = 0;
};

struct KanLayer {
  std::uint64_t in_dim = 0;
  std::uint64_t out_dim = 0;
  std::vector<std::vector<KanEdgeFn>> fns;  // [out][in]
  std::vector<double> bias;
};

struct KanLinkModel {
  KanBasis basis = KanBasis::Chebyshev;
  std::uint64_t degree = 0;
  std::vector<std::string> feature_names;
  std::vector<KanLayer> layers;
  std::vector<double> feat_mean;
  std::vector<double> feat_std;
  double alpha = 0;
  double train_auc = 0;
};

extern const std::vector<std::string> kLinkFeatureNames;

std::vector<double> jacobi_values(double t, std::uint64_t d, double alpha, double beta);
std::vector<double> edge_fn_basis_values(const KanEdgeFn& fn, double t);
double edge_fn_eval(const KanEdgeFn& fn, double x);
double edge_fn_derivative(const KanEdgeFn& fn, double x);
KanLayer kan_layer_new(std::uint64_t in_dim, std::uint64_t out_dim, KanBasis basis, std::uint64_t degree);
std::vector<double> kan_layer_forward(const KanLayer& layer, const std::vector<double>& x);
double predict_link_probability(const KanLinkModel& model, const std::vector<double>& raw);
// Checks the shape assumptions of prediction for a model read back from
// storage: 7 inputs, chained layer widths, one output, full statistics.
ov::Status validate_link_model(const KanLinkModel& model);


struct LinkTrainParams {
  KanBasis basis = KanBasis::Chebyshev;
  std::uint64_t degree = 3;
  std::uint64_t hidden = 0;
  std::uint64_t epochs = 100;
  double lr = 0.01;
  double neg_ratio = 1.0;
  std::uint64_t seed = 0;
  double alpha = 0.5;
};

KanLinkModel fit_link_model(const LinkFeatureGraph& graph,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                            const LinkTrainParams& params);

using ScoredPair = std::tuple<std::uint64_t, std::uint64_t, double>;
std::vector<ScoredPair> score_link_pairs(const KanLinkModel& model, const LinkFeatureGraph& graph,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);
// With top_k 0 at most kMaxScoredPairs entries are kept (the best ones);
// `truncated` says the bound was reached.
inline constexpr std::size_t kMaxScoredPairs = 5'000'000;
std::vector<ScoredPair> score_all_non_edges(const KanLinkModel& model, const LinkFeatureGraph& graph,
                                            const std::set<std::pair<std::uint64_t, std::uint64_t>>& existing,
                                            std::uint64_t top_k, bool* truncated = nullptr);

}  // namespace ov::compute
