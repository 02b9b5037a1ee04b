// Topic mining over tokenised documents: TF-IDF term weights per document,
// an LDA topic model by collapsed Gibbs sampling, or an NMF topic model of
// the TF-IDF matrix. Terms are interned ids in order of first appearance;
// the seeded models draw from the mining generator in a fixed order, so the
// same documents, settings and seed give bit-identical results.
//
// The dense model state is bounded: a model whose largest matrix would pass
// `kMaxTextModelCells` cells is refused instead of exhausting memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

inline constexpr std::uint64_t kMaxTextModelCells = 50'000'000;

struct TfidfSpec {};
struct LdaSpec {
  std::uint64_t k = 10;
  double alpha = 0.1;
  double beta = 0.01;
  std::uint64_t iterations = 100;
  std::uint64_t seed = 0;
};
struct NmfSpec {
  std::uint64_t k = 10;
  std::uint64_t iterations = 100;
  std::uint64_t seed = 0;
};
using TextModelSpec = std::variant<TfidfSpec, LdaSpec, NmfSpec>;

struct TermWeight {
  std::string term;
  double weight = 0.0;
  bool operator==(const TermWeight&) const = default;
};

struct TextMiningResult {
  std::vector<std::vector<TermWeight>> doc_terms;  // TF-IDF only
  std::vector<std::vector<TermWeight>> topics;     // LDA and NMF
  std::vector<std::vector<double>> doc_topics;     // LDA and NMF: k weights a document
};

// (term id, weight), weight descending, ties by term id.
using TermRow = std::vector<std::pair<std::uint32_t, double>>;

struct FittedTextModel {
  std::vector<TermRow> doc_terms;
  std::vector<TermRow> topics;
  std::vector<std::vector<double>> doc_topics;
};

// Each row keeps its first max(top_n, 1) terms.
Result<TextMiningResult> mine_text_topics(const std::vector<std::vector<std::string>>& docs,
                                          const TextModelSpec& spec, std::uint64_t top_n);

Result<FittedTextModel> fit_text_model(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                       const TextModelSpec& spec);
std::vector<TermRow> compute_tfidf_rows(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size);
Result<FittedTextModel> fit_lda_gibbs(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                      const LdaSpec& spec);
Result<FittedTextModel> fit_nmf(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                const NmfSpec& spec);
std::vector<std::vector<TermWeight>> top_terms_by_row(const std::vector<TermRow>& rows, std::uint64_t n,
                                                      const std::vector<std::string>& vocabulary);

}  // namespace ov::compute
