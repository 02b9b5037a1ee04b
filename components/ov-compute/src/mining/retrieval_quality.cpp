#include "ov/compute/mining/retrieval_quality.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace ov::compute {

RetrievalQuality evaluate_retrieval_quality(const std::vector<RetrievalTrace>& traces, std::uint64_t k) {
  RetrievalQuality q;
  q.k = k;
  double precision = 0, recall = 0, rr = 0;
  std::uint64_t counted = 0;
  for (const auto& t : traces) {
    if (t.relevant.empty()) continue;
    const std::unordered_set<std::string_view> relevant(t.relevant.begin(), t.relevant.end());
    const std::size_t m = k > 0 ? std::min<std::uint64_t>(k, t.retrieved.size()) : t.retrieved.size();
    std::uint64_t hits = 0;
    double first = 0;
    for (std::size_t p = 0; p < m; ++p) {
      if (!relevant.count(t.retrieved[p])) continue;
      ++hits;
      if (first == 0) first = 1.0 / static_cast<double>(p + 1);
    }
    precision += m == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(m);
    recall += static_cast<double>(hits) / static_cast<double>(t.relevant.size());
    rr += first;
    ++counted;
  }
  q.n_queries = counted;
  if (counted == 0) return q;
  const double n = static_cast<double>(counted);
  q.precision_at_k = precision / n;
  q.recall_at_k = recall / n;
  q.mrr = rr / n;
  const double denom = q.precision_at_k + q.recall_at_k;
  q.f1 = denom > 0 ? q.recall_at_k * (q.precision_at_k + q.precision_at_k) / denom : 0.0;
  return q;
}

}  // namespace ov::compute
