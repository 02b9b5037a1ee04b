#include "ov/text/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "unicode.hpp"

namespace ov::text {

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::vector<std::string> out;
  detail::for_each_word(text, [&](std::size_t s, std::size_t e) {
    std::string tok(text.substr(s, e - s));
    detail::ascii_lower_in_place(tok);
    out.push_back(std::move(tok));
  });
  return out;
}

namespace {

template <class Seq>
CorpusStats build_stats(const Seq& docs) {
  CorpusStats st;
  std::uint64_t total = 0;
  for (const auto& d : docs) {
    auto toks = bm25_tokenize(d);
    std::unordered_set<std::string_view> seen;
    for (const auto& t : toks) {
      if (seen.insert(t).second) ++st.doc_freq[t];
    }
    total += toks.size();
    ++st.n_docs;
  }
  st.avg_doc_len = st.n_docs == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(st.n_docs);
  return st;
}

}  // namespace

CorpusStats build_corpus_stats(std::span<const std::string_view> docs) { return build_stats(docs); }
CorpusStats build_corpus_stats(std::span<const std::string> docs) { return build_stats(docs); }

float bm25_score_with_stats(const Bm25Params& params, std::string_view query, std::string_view doc,
                            const CorpusStats& stats) {
  auto dtoks = bm25_tokenize(doc);
  if (dtoks.empty()) return 0.0f;
  std::unordered_map<std::string_view, std::uint64_t> tf;
  for (const auto& t : dtoks) ++tf[t];
  auto qtoks = bm25_tokenize(query);

  const float k1 = params.k1;
  const float b = params.b;
  const float dl = static_cast<float>(dtoks.size());
  const float n_total = static_cast<float>(std::max<std::uint64_t>(stats.n_docs, 1));
  const float avgdl = stats.avg_doc_len > 0.0f ? stats.avg_doc_len : dl;
  const float norm = k1 * (1.0f - b + b * dl / avgdl);

  float score = 0.0f;
  std::unordered_set<std::string_view> counted;
  for (const auto& q : qtoks) {
    auto it = tf.find(q);
    if (it == tf.end()) continue;
    if (!counted.insert(q).second) continue;
    std::uint64_t df = 1;
    if (auto d = stats.doc_freq.find(q); d != stats.doc_freq.end()) df = std::max<std::uint64_t>(d->second, 1);
    const float n = static_cast<float>(df);
    const float idf = std::log(1.0f + (n_total - n + 0.5f) / (n + 0.5f));
    const float f = static_cast<float>(it->second);
    score += idf * (k1 + 1.0f) * f / (f + norm);
  }
  return score;
}

float bm25_score_single(std::string_view query, std::string_view doc) {
  std::string_view one[1] = {doc};
  CorpusStats st = build_corpus_stats(std::span<const std::string_view>(one));
  return bm25_score_with_stats(Bm25Params{1.2f, 0.75f}, query, doc, st);
}

std::string bm25_highlight_snippet(std::string_view query, std::string_view doc, std::uint64_t max_len) {
  if (max_len == 0) max_len = 1;
  auto qtoks = bm25_tokenize(query);
  std::unordered_set<std::string> qset(qtoks.begin(), qtoks.end());

  struct Word {
    std::size_t start, end;
  };
  std::vector<Word> words;
  detail::for_each_word(doc, [&](std::size_t s, std::size_t e) { words.push_back({s, e}); });
  if (words.empty()) return {};

  auto matches = [&](std::size_t idx) {
    std::string w(doc.substr(words[idx].start, words[idx].end - words[idx].start));
    detail::ascii_lower_in_place(w);
    return qset.count(w) != 0;
  };

  const std::size_t n = words.size();
  std::size_t first_match = n;
  for (std::size_t j = 0; j < n; ++j) {
    if (matches(j)) {
      first_match = j;
      break;
    }
  }

  std::size_t lo;         // first word of the window
  std::size_t hi;         // last word of the window (inclusive)
  std::size_t text_from;  // byte where the window text starts
  bool prefix = false;
  if (first_match < n) {
    std::size_t i = first_match;
    std::size_t k = n;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (words[j].end - words[i].start > max_len) {
        k = j;
        break;
      }
    }
    while (i > 0 && words[k - 1].end - words[i - 1].start <= max_len) --i;
    lo = i;
    hi = k - 1;
    text_from = words[lo].start;
    prefix = lo > 0;
  } else {
    std::size_t k = 0;
    while (k + 1 < n && words[k + 1].end <= max_len) ++k;
    lo = 0;
    hi = k;
    text_from = 0;
  }

  std::string out;
  if (prefix) out += "\u2026";
  std::size_t pos = text_from;
  for (std::size_t j = lo; j <= hi; ++j) {
    out.append(doc.substr(pos, words[j].start - pos));
    std::string_view w = doc.substr(words[j].start, words[j].end - words[j].start);
    if (matches(j)) {
      out += "<b>";
      out.append(w);
      out += "</b>";
    } else {
      out.append(w);
    }
    pos = words[j].end;
  }
  if (hi + 1 < n) out += "\u2026";
  return out;
}

FusedRanking reciprocal_rank_fusion(const std::vector<std::vector<std::string>>& lists, float k) {
  std::unordered_map<std::string, float> scores;
  for (const auto& list : lists) {
    for (std::size_t p = 0; p < list.size(); ++p) {
      scores[list[p]] += 1.0f / (static_cast<float>(p) + k);
    }
  }
  FusedRanking out(scores.begin(), scores.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

}  // namespace ov::text
