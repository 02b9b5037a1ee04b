// The graph form of a plan: operators as nodes, each naming its inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ov/plan/plan.hpp"
#include "ov/util/result.hpp"

namespace ov::plan {

struct PlanDagNode {
  std::vector<std::uint64_t> inputs;
  Op op;
};

struct PlanDag {
  std::vector<PlanDagNode> nodes;
};

// Node k consumes node k - 1; node 0 has no input.
PlanDag plan_dag_from_ops(std::vector<Op> ops);

// Every node after its inputs, smallest ready index first.
ov::Result<std::vector<std::uint64_t>> plan_dag_topo_order(const PlanDag& dag);

}  // namespace ov::plan
