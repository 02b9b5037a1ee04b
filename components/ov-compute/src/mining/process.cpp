#include "ov/compute/mining/process.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "ov/compute/interning.hpp"

namespace ov::compute {

std::vector<DirectlyFollows> count_directly_follows(const std::vector<std::vector<std::uint32_t>>& traces) {
  // An ordered map yields the pairs already sorted by (from, to).
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> counts;
  for (const auto& t : traces)
    for (std::size_t p = 0; p + 1 < t.size(); ++p) ++counts[{t[p], t[p + 1]}];
  std::vector<DirectlyFollows> out;
  out.reserve(counts.size());
  for (const auto& [pair, n] : counts) out.push_back({pair.first, pair.second, n});
  return out;
}

ProcessModel derive_process_relations(const std::vector<std::vector<std::uint32_t>>& traces,
                                      std::uint64_t n_activities) {
  ProcessModel m;
  m.n_activities = n_activities;
  m.dfg = count_directly_follows(traces);
  std::set<ActivityPair> follows;
  for (const auto& e : m.dfg) follows.emplace(e.from, e.to);
  // Each unordered pair once, ascending by (smaller, larger).
  std::set<ActivityPair> unordered;
  for (const auto& [a, b] : follows) unordered.emplace(std::min(a, b), std::max(a, b));
  for (const auto& [x, y] : unordered) {
    const bool xy = follows.count({x, y}) != 0, yx = follows.count({y, x}) != 0;
    if (xy && yx) m.parallel.emplace_back(x, y);
    else if (xy) m.causal.emplace_back(x, y);
    else m.causal.emplace_back(y, x);
  }
  std::sort(m.causal.begin(), m.causal.end());
  std::set<std::uint32_t> starts, ends;
  for (const auto& t : traces) {
    if (t.empty()) continue;
    starts.insert(t.front());
    ends.insert(t.back());
  }
  m.start_activities.assign(starts.begin(), starts.end());
  m.end_activities.assign(ends.begin(), ends.end());
  return m;
}

Result<ProcessModel> discover_process_model(const std::vector<std::vector<std::string>>& traces) {
  OV_ASSIGN_OR_RETURN(auto interned, intern_items(traces));
  ProcessModel m = derive_process_relations(interned.lists, interned.vocabulary.size());
  m.activities = std::move(interned.vocabulary);
  return m;
}

}  // namespace ov::compute
