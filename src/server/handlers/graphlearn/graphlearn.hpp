// Link prediction over a graph: the projection of a node selection onto
// dense indexes, training a KAN link model on its linked pairs, and scoring
// node pairs with a model the client sends back.
//
// The server keeps no model: fitting returns it, predicting receives it.
// Writebacks (edge functions, predictions) get ids derived from their
// content, so log replay, which calls these handlers again, rewrites the
// same nodes.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "ov/compute/weighted.hpp"
#include "server/handlers/mining/frame.hpp"

namespace ov::server::graphlearn {

using mining::MiningScope;
using mining::Outcome;

struct ProjectedSubgraph {
  ov::compute::WeightedDigraph graph;  // ids ascending; index = position
  std::set<std::pair<std::uint64_t, std::uint64_t>> observed;  // (smaller, larger)
};

// The selected nodes the agent may read, and the edges among them that
// `source` counts. Never fails; an empty selection gives an empty result.
ProjectedSubgraph project_subgraph(const MiningScope& scope, const ov::method::GraphSource& source);

// Ceilings on the training parameters: each sizes the work of one request.
inline constexpr std::uint64_t kMaxFitEpochs = 100'000;
inline constexpr std::uint64_t kMaxFitHidden = 256;
inline constexpr std::uint64_t kMaxFitDegree = 32;

Outcome handle_graph_learn_fit(const MiningScope& s, const ov::method::GraphLearnFitParams& p);
Outcome handle_graph_learn_predict(const MiningScope& s, const ov::method::GraphLearnPredictParams& p);

// "kanlink:" and 16 hex digits of the digest of the model's canonical text.
std::string kan_model_id(const ov::method::KanLinkModel& model);

}  // namespace ov::server::graphlearn
