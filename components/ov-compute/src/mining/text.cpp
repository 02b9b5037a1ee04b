#include "ov/compute/mining/text.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ov/compute/interning.hpp"
#include "ov/compute/mining/rng.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

Status check_cells(const char* algorithm, std::uint64_t rows, std::uint64_t cols) {
  if (rows != 0 && cols > kMaxTextModelCells / rows)
    return make_error(std::string("mining: ") + algorithm + " needs a " + std::to_string(rows) + " x " +
                      std::to_string(cols) + " matrix; at most " + std::to_string(kMaxTextModelCells) +
                      " cells are allowed");
  return {};
}

// Occurrence counts of one document as (term, count) ascending by term.
std::vector<std::pair<std::uint32_t, std::uint64_t>> term_counts(const std::vector<std::uint32_t>& doc) {
  std::vector<std::uint32_t> sorted = doc;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (std::uint32_t t : sorted) {
    if (!out.empty() && out.back().first == t) ++out.back().second;
    else out.emplace_back(t, 1);
  }
  return out;
}

TermRow sorted_row(TermRow row) {
  sort_term_weights_desc(row);
  return row;
}

}  // namespace

std::vector<TermRow> compute_tfidf_rows(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> counts;
  counts.reserve(docs.size());
  std::vector<std::uint64_t> df(vocab_size, 0);
  for (const auto& d : docs) {
    counts.push_back(term_counts(d));
    for (const auto& [t, c] : counts.back())
      if (t < vocab_size) ++df[t];
  }
  const double N = static_cast<double>(docs.size());
  std::vector<double> idf(vocab_size);
  for (std::uint64_t t = 0; t < vocab_size; ++t) idf[t] = std::log(N / (static_cast<double>(df[t]) + 1.0)) + 1.0;
  std::vector<TermRow> rows;
  rows.reserve(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const double len = static_cast<double>(std::max<std::size_t>(docs[d].size(), 1));
    TermRow row;
    row.reserve(counts[d].size());
    for (const auto& [t, c] : counts[d])
      if (t < vocab_size) row.emplace_back(t, (static_cast<double>(c) / len) * idf[t]);
    rows.push_back(sorted_row(std::move(row)));
  }
  return rows;
}

Result<FittedTextModel> fit_lda_gibbs(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                      const LdaSpec& spec) {
  FittedTextModel out;
  const std::uint64_t k = spec.k, V = vocab_size, D = docs.size();
  if (D == 0 || V == 0 || k == 0) return out;
  OV_TRY(check_cells("lda", k, std::max(V, D)));
  for (const auto& d : docs)
    for (std::uint32_t w : d)
      if (w >= V) return make_error("mining: lda term id outside the vocabulary");
  // Word-major topic counts, so one token's k counts sit together.
  std::vector<std::uint32_t> n_dk(D * k, 0), n_wk(V * k, 0), n_k(k, 0);
  std::vector<std::vector<std::uint32_t>> z(D);
  MiningRng rng(spec.seed);
  for (std::uint64_t d = 0; d < D; ++d) {
    z[d].resize(docs[d].size());
    for (std::size_t i = 0; i < docs[d].size(); ++i) {
      const auto topic = static_cast<std::uint32_t>(rng.below(k));
      const std::uint32_t w = docs[d][i];
      z[d][i] = topic;
      ++n_dk[d * k + topic];
      ++n_wk[w * k + topic];
      ++n_k[topic];
    }
  }
  const double alpha = spec.alpha, beta = spec.beta;
  const double vbeta = static_cast<double>(V) * beta;
  std::vector<double> cumulative(k);
  for (std::uint64_t it = 0; it < spec.iterations; ++it) {
    for (std::uint64_t d = 0; d < D; ++d) {
      std::uint32_t* doc_topics = &n_dk[d * k];
      for (std::size_t i = 0; i < docs[d].size(); ++i) {
        const std::uint32_t w = docs[d][i];
        std::uint32_t* word_topics = &n_wk[w * k];
        std::uint32_t t = z[d][i];
        --doc_topics[t];
        --word_topics[t];
        --n_k[t];
        double total = 0.0;
        for (std::uint64_t j = 0; j < k; ++j) {
          total += ((static_cast<double>(word_topics[j]) + beta) * (static_cast<double>(doc_topics[j]) + alpha)) /
                   (static_cast<double>(n_k[j]) + vbeta);
          cumulative[j] = total;
        }
        const double u = rng.uniform() * total;
        t = static_cast<std::uint32_t>(k - 1);
        for (std::uint64_t j = 0; j < k; ++j) {
          if (cumulative[j] >= u) {
            t = static_cast<std::uint32_t>(j);
            break;
          }
        }
        z[d][i] = t;
        ++doc_topics[t];
        ++word_topics[t];
        ++n_k[t];
      }
    }
  }
  out.topics.resize(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    TermRow row(V);
    const double denom = static_cast<double>(n_k[j]) + vbeta;
    for (std::uint64_t t = 0; t < V; ++t)
      row[t] = {static_cast<std::uint32_t>(t), (static_cast<double>(n_wk[t * k + j]) + beta) / denom};
    out.topics[j] = sorted_row(std::move(row));
  }
  out.doc_topics.resize(D);
  for (std::uint64_t d = 0; d < D; ++d) {
    const double denom = static_cast<double>(docs[d].size()) + static_cast<double>(k) * alpha;
    out.doc_topics[d].resize(k);
    for (std::uint64_t j = 0; j < k; ++j) out.doc_topics[d][j] = (static_cast<double>(n_dk[d * k + j]) + alpha) / denom;
  }
  return out;
}

Result<FittedTextModel> fit_nmf(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                const NmfSpec& spec) {
  FittedTextModel out;
  const std::uint64_t k = spec.k, V = vocab_size, D = docs.size();
  if (D == 0 || V == 0 || k == 0) return out;
  OV_TRY(check_cells("nmf", D, V));
  OV_TRY(check_cells("nmf", k, std::max({V, D, k})));
  // X is dense by definition; its non-zero entries per row are kept too,
  // since the products over X add nothing for a zero entry (all terms are
  // non-negative, so skipping them changes no sum).
  const auto rows = compute_tfidf_rows(docs, V);
  std::vector<double> X(D * V, 0.0);
  std::vector<std::vector<std::uint32_t>> nonzero(D);
  for (std::uint64_t d = 0; d < D; ++d) {
    for (const auto& [t, w] : rows[d]) X[d * V + t] = w;
    for (const auto& [t, w] : rows[d]) nonzero[d].push_back(t);
    std::sort(nonzero[d].begin(), nonzero[d].end());
  }
  MiningRng rng(spec.seed);
  std::vector<double> W(D * k), H(k * V);
  for (auto& x : W) x = rng.uniform() + 0.1;
  for (auto& x : H) x = rng.uniform() + 0.1;
  std::vector<double> A(k * V), B(k * k), C(k * V), Dm(D * k), E(k * k), F(D * k);
  for (std::uint64_t it = 0; it < spec.iterations; ++it) {
    // H <- H * (W^T X) / (W^T W H + eps); every sum ascends its index.
    std::fill(A.begin(), A.end(), 0.0);
    for (std::uint64_t d = 0; d < D; ++d)
      for (std::uint64_t i = 0; i < k; ++i) {
        const double wdi = W[d * k + i];
        for (std::uint32_t j : nonzero[d]) A[i * V + j] += wdi * X[d * V + j];
      }
    std::fill(B.begin(), B.end(), 0.0);
    for (std::uint64_t d = 0; d < D; ++d)
      for (std::uint64_t i = 0; i < k; ++i)
        for (std::uint64_t j = 0; j < k; ++j) B[i * k + j] += W[d * k + i] * W[d * k + j];
    std::fill(C.begin(), C.end(), 0.0);
    for (std::uint64_t i = 0; i < k; ++i)
      for (std::uint64_t l = 0; l < k; ++l) {
        const double bil = B[i * k + l];
        for (std::uint64_t j = 0; j < V; ++j) C[i * V + j] += bil * H[l * V + j];
      }
    for (std::uint64_t i = 0; i < k * V; ++i) H[i] = (A[i] / (C[i] + 1e-10)) * H[i];
    // W <- W * (X H^T) / (W H H^T + eps).
    for (std::uint64_t d = 0; d < D; ++d)
      for (std::uint64_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (std::uint32_t j : nonzero[d]) s += X[d * V + j] * H[i * V + j];
        Dm[d * k + i] = s;
      }
    for (std::uint64_t i = 0; i < k; ++i)
      for (std::uint64_t l = 0; l < k; ++l) {
        double s = 0.0;
        for (std::uint64_t j = 0; j < V; ++j) s += H[i * V + j] * H[l * V + j];
        E[i * k + l] = s;
      }
    for (std::uint64_t d = 0; d < D; ++d)
      for (std::uint64_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (std::uint64_t l = 0; l < k; ++l) s += W[d * k + l] * E[l * k + i];
        F[d * k + i] = s;
      }
    for (std::uint64_t i = 0; i < D * k; ++i) W[i] = (Dm[i] / (F[i] + 1e-10)) * W[i];
  }
  out.topics.resize(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    TermRow row(V);
    for (std::uint64_t t = 0; t < V; ++t) row[t] = {static_cast<std::uint32_t>(t), H[j * V + t]};
    out.topics[j] = sorted_row(std::move(row));
  }
  out.doc_topics.resize(D);
  for (std::uint64_t d = 0; d < D; ++d) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < k; ++j) sum += W[d * k + j];
    auto& row = out.doc_topics[d];
    row.assign(k, 0.0);
    if (sum > 0.0)
      for (std::uint64_t j = 0; j < k; ++j) row[j] = W[d * k + j] / sum;
  }
  return out;
}

Result<FittedTextModel> fit_text_model(const std::vector<std::vector<std::uint32_t>>& docs, std::uint64_t vocab_size,
                                       const TextModelSpec& spec) {
  if (std::holds_alternative<LdaSpec>(spec)) return fit_lda_gibbs(docs, vocab_size, std::get<LdaSpec>(spec));
  if (std::holds_alternative<NmfSpec>(spec)) return fit_nmf(docs, vocab_size, std::get<NmfSpec>(spec));
  FittedTextModel out;
  out.doc_terms = compute_tfidf_rows(docs, vocab_size);
  return out;
}

std::vector<std::vector<TermWeight>> top_terms_by_row(const std::vector<TermRow>& rows, std::uint64_t n,
                                                      const std::vector<std::string>& vocabulary) {
  std::vector<std::vector<TermWeight>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, row.size()));
    std::vector<TermWeight> top;
    top.reserve(m);
    for (std::size_t i = 0; i < m; ++i) top.push_back({vocabulary.at(row[i].first), row[i].second});
    out.push_back(std::move(top));
  }
  return out;
}

Result<TextMiningResult> mine_text_topics(const std::vector<std::vector<std::string>>& docs,
                                          const TextModelSpec& spec, std::uint64_t top_n) {
  OV_ASSIGN_OR_RETURN(auto interned, intern_items(docs));
  OV_ASSIGN_OR_RETURN(auto fitted, fit_text_model(interned.lists, interned.vocabulary.size(), spec));
  const std::uint64_t n = std::max<std::uint64_t>(top_n, 1);
  TextMiningResult out;
  out.doc_terms = top_terms_by_row(fitted.doc_terms, n, interned.vocabulary);
  out.topics = top_terms_by_row(fitted.topics, n, interned.vocabulary);
  out.doc_topics = std::move(fitted.doc_topics);
  return out;
}

}  // namespace ov::compute
