// The graph's belief and provenance model (ov-doxal) as the belief provider
// of the plan executor.
#pragma once

#include "ov/plan/exec.hpp"

namespace ov::plan {

// Stateless: every open() builds the belief index of the view it is given.
class DoxalBeliefModel final : public BeliefModel {
 public:
  std::unique_ptr<BeliefEvaluator> open(const ov::core::GraphView& g,
                                        std::optional<std::uint64_t> as_of) const override;
};

// The process-wide instance that callers attach to PlanCtx::beliefs.
const BeliefModel& doxal_belief_model();

}  // namespace ov::plan
