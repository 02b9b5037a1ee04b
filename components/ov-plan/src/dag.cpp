#include "ov/plan/dag.hpp"

#include <queue>

namespace ov::plan {

PlanDag plan_dag_from_ops(std::vector<Op> ops) {
  PlanDag d;
  d.nodes.reserve(ops.size());
  for (std::size_t k = 0; k < ops.size(); ++k) {
    PlanDagNode n;
    if (k > 0) n.inputs.push_back(k - 1);
    n.op = std::move(ops[k]);
    d.nodes.push_back(std::move(n));
  }
  return d;
}

ov::Result<std::vector<std::uint64_t>> plan_dag_topo_order(const PlanDag& dag) {
  const std::size_t n = dag.nodes.size();
  std::vector<std::size_t> indeg(n);
  std::vector<std::vector<std::size_t>> consumers(n);
  for (std::size_t j = 0; j < n; ++j) {
    indeg[j] = dag.nodes[j].inputs.size();
    for (auto g : dag.nodes[j].inputs) {
      if (g >= n) {
        return ov::Error("PlanDag node " + std::to_string(j) + " references out-of-range input " +
                         std::to_string(g));
      }
      consumers[g].push_back(j);
    }
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t j = 0; j < n; ++j)
    if (indeg[j] == 0) ready.push(j);
  std::vector<std::uint64_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    auto r = ready.top();
    ready.pop();
    order.push_back(r);
    for (auto c : consumers[r])
      if (--indeg[c] == 0) ready.push(c);
  }
  if (order.size() != n) return ov::Error("PlanDag has a cycle");
  return order;
}

}  // namespace ov::plan
