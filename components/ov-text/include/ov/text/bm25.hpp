// Index-free text ranking: BM25 scoring of one text against corpus
// statistics, highlighted snippets and reciprocal rank fusion.
// Every routine is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::text {

struct Bm25Params {
  float k1 = 1.2f;  // term-frequency saturation
  float b = 0.75f;  // length normalisation
};

struct CorpusStats {
  std::unordered_map<std::string, std::uint64_t> doc_freq;
  std::uint64_t n_docs = 0;
  float avg_doc_len = 0.0f;
};

// Maximal runs of alphanumeric characters, lowercased in ASCII only.
std::vector<std::string> bm25_tokenize(std::string_view text);

CorpusStats build_corpus_stats(std::span<const std::string_view> docs);
CorpusStats build_corpus_stats(std::span<const std::string> docs);

float bm25_score_with_stats(const Bm25Params& params, std::string_view query,
                            std::string_view doc, const CorpusStats& stats);

// Score against a corpus made of the document alone (k1 1.2, b 0.75).
float bm25_score_single(std::string_view query, std::string_view doc);

// A window of whole words around the first query word, matching words in
// <b>..</b>, with "…" where words were cut off. Lengths are UTF-8 bytes.
std::string bm25_highlight_snippet(std::string_view query, std::string_view doc,
                                   std::uint64_t max_len);

using FusedRanking = std::vector<std::pair<std::string, float>>;

// Sum of 1/(position + k) per id over all lists; best first, ties by id.
FusedRanking reciprocal_rank_fusion(const std::vector<std::vector<std::string>>& lists, float k);

}  // namespace ov::text
