// Retrieval quality of a batch of ranked results against relevance
// judgements: mean precision and recall at k, mean reciprocal rank, and the
// F1 of the two means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ov::compute {

struct RetrievalTrace {
  std::vector<std::string> retrieved;  // best first; repeats count at every position
  std::vector<std::string> relevant;   // repeats count in the recall divisor
};

struct RetrievalQuality {
  double precision_at_k = 0;
  double recall_at_k = 0;
  double mrr = 0;
  double f1 = 0;
  std::uint64_t n_queries = 0;  // traces with relevant ids
  std::uint64_t k = 0;          // echoed
};

// k = 0 takes whole retrieved lists; traces without relevant ids are skipped.
RetrievalQuality evaluate_retrieval_quality(const std::vector<RetrievalTrace>& traces, std::uint64_t k);

}  // namespace ov::compute
