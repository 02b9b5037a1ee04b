#include "ov/plan/doxal_beliefs.hpp"

#include "ov/doxal/belief.hpp"
#include "ov/doxal/belief_index.hpp"

namespace ov::plan {

namespace {

ov::doxal::AuthorityWeights weights_of(const BeliefParams& p) {
  ov::doxal::AuthorityWeights w;
  w.source_reliability = p.evidence_weight;
  w.attack_multiplier = p.attack_weight;
  w.prior_strength = p.prior_strength;
  return w;
}

// Proof trees are at most 32 levels deep, so recursion stays shallow.
BeliefTreeNode tree_of(const ov::doxal::ProofNode& n) {
  BeliefTreeNode out{n.claim, n.confidence, {}};
  out.children.reserve(n.premises.size());
  for (const auto& p : n.premises) out.children.push_back(tree_of(p));
  return out;
}

class DoxalEvaluator final : public BeliefEvaluator {
 public:
  explicit DoxalEvaluator(ov::doxal::BeliefIndex idx) : idx_(std::move(idx)) {}

  double belief(std::string_view claim, const BeliefParams& p) const override {
    return ov::doxal::belief_posterior(idx_, claim, weights_of(p)).belief;
  }
  BeliefTreeNode explanation(std::string_view claim, const BeliefParams& p) const override {
    return tree_of(ov::doxal::evaluate_claim_belief(idx_, claim, weights_of(p)));
  }

 private:
  ov::doxal::BeliefIndex idx_;
};

}  // namespace

std::unique_ptr<BeliefEvaluator> DoxalBeliefModel::open(const ov::core::GraphView& g,
                                                        std::optional<std::uint64_t> as_of) const {
  ov::doxal::BeliefIndex idx = ov::doxal::provenance_from_properties(g);
  // BeliefAsOf reads the graph on the transaction axis; the time is carried
  // on the index for the evaluation.
  if (as_of) idx.as_of = ov::doxal::AsOf{std::nullopt, *as_of};
  return std::make_unique<DoxalEvaluator>(std::move(idx));
}

const BeliefModel& doxal_belief_model() {
  static const DoxalBeliefModel model;
  return model;
}

}  // namespace ov::plan
