// The named orderings of the compute kernels, which other parts of the
// server call by name as well. Each helper permutes the caller's list in
// place by one fixed comparison; the comparison, with its keys, directions,
// tie-breaks and treatment of NaN, is the whole contract, because mined
// results written into a graph are recomputed on log replay and must come
// out in the same order.
//
// Key comparison:
//  - integers compare numerically; byte strings byte by byte as unsigned
//    bytes, a proper prefix first; lists of ids element by element, a proper
//    prefix first ("list order");
//  - f64 keys follow one of three policies, named at each helper:
//      NaN-tie:  ordered unequal values decide; equal values (+0 == -0) or a
//                NaN on either side tie, and the next key decides. Every such
//                ordering ends in an index or id key.
//      plain:    a goes first only when a < b (a > b for descending); any
//                comparison with NaN is false.
//      NaN-free: the caller promises no NaN.
//
// Memory safety: with NaN present the NaN-tie and plain comparisons are not
// strict weak orders, which lets library sorts run past the list. Every
// comparison-with-floats helper here sorts with `safe_stable_sort`, a merge
// sort whose reads are bounded by its own counters whatever the comparison
// answers, so any input permutes the list without undefined behaviour (the
// order of a NaN-laden list is then fixed only pair by pair).
//
// Stable helpers keep the input order of equal elements (callers rely on
// it). All helpers are re-entrant; contexts (query, matrix, ranks) are read
// only and may be shared by concurrent sorts. Callers keep the contracts
// each helper names (indices within their context, no NaN where NaN-free);
// a broken contract leaves the order unspecified but stays memory-safe: an
// index outside its context reads as NaN (or, for ranks, as the last rank).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::compute {

// ---- the sort underneath --------------------------------------------------

// Stable merge sort of [first, last) by `less`. Reads and writes stay within
// the range and one scratch buffer of its length, whatever `less` returns.
template <class It, class Less>
void safe_stable_sort(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  constexpr std::size_t kRun = 24;
  // Insertion sort of short runs; the `j > lo` bound keeps it guarded.
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      if (!less(first[i], first[i - 1])) continue;
      T tmp = std::move(first[i]);
      std::size_t j = i;
      do {
        first[j] = std::move(first[j - 1]);
        --j;
      } while (j > lo && less(tmp, first[j - 1]));
      first[j] = std::move(tmp);
    }
  }
  if (n <= kRun) return;
  // Bottom-up merges of neighbouring runs; the left run moves to a buffer
  // and is merged back, so the write position never passes the read one.
  std::vector<T> buf;
  buf.reserve(n / 2 + kRun);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
      const std::size_t mid = lo + width, hi = std::min(n, lo + 2 * width);
      if (!less(first[mid], first[mid - 1])) continue;  // already in order
      buf.clear();
      for (std::size_t i = lo; i < mid; ++i) buf.push_back(std::move(first[i]));
      std::size_t i = 0, j = mid, k = lo;
      const std::size_t left = buf.size();
      while (i < left && j < hi) {
        // Right first only when strictly less: equal elements keep order.
        if (less(first[j], buf[i])) first[k++] = std::move(first[j++]);
        else first[k++] = std::move(buf[i++]);
      }
      while (i < left) first[k++] = std::move(buf[i++]);
    }
  }
}

template <std::ranges::random_access_range R, class Less>
void safe_stable_sort(R&& range, Less less) {
  safe_stable_sort(std::ranges::begin(range), std::ranges::end(range), less);
}

// Three-way f64 comparison under the NaN-tie policy: -1 when a < b, 1 when
// a > b, 0 when equal or unordered.
inline int nan_tie_compare(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// ---- element records ------------------------------------------------------

// A pair of node ids with a similarity or link score.
struct ScoredIds {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  double score = 0.0;
  bool operator==(const ScoredIds&) const = default;
};

// A symbol record of the source-code parser: two names and an optional
// number (a line, say).
struct SymbolRecord {
  std::string first;
  std::string second;
  std::optional<std::uint64_t> number;
  bool operator==(const SymbolRecord&) const = default;
};

enum class OrderSide { Buy, Sell };

// ---- the orderings ----------------------------------------------------------

// Training-row indices by squared distance to `query` (over the common
// prefix of the two vectors, added in component order) ascending, then index
// ascending; NaN-tie, stable. Indices must be valid rows.
void sort_neighbours_by_distance(std::span<std::uint64_t> indices, std::span<const double> query,
                                 const std::vector<std::vector<double>>& rows);

// Rules by confidence desc, lift desc, support desc (NaN-tie), then
// antecedent and consequent in list order; stable. Reads `confidence`,
// `lift`, `support`, `antecedent`, `consequent`.
template <std::ranges::random_access_range R>
void sort_rules_by_confidence(R&& rules) {
  safe_stable_sort(rules, [](const auto& x, const auto& y) {
    if (int c = nan_tie_compare(x.confidence, y.confidence)) return c > 0;
    if (int c = nan_tie_compare(x.lift, y.lift)) return c > 0;
    if (int c = nan_tie_compare(x.support, y.support)) return c > 0;
    if (x.antecedent != y.antecedent) return x.antecedent < y.antecedent;
    return x.consequent < y.consequent;
  });
}

// Itemsets (or interned patterns) by their number of `items` ascending, then
// the ids element by element ascending; stable. Not list order: [5] comes
// before [1, 2].
template <std::ranges::random_access_range R>
void sort_itemsets_by_items(R&& itemsets) {
  safe_stable_sort(itemsets, [](const auto& x, const auto& y) {
    if (x.items.size() != y.items.size()) return x.items.size() < y.items.size();
    return x.items < y.items;
  });
}

// (item, count) by count desc, then item ascending; stable.
void sort_item_counts_desc(std::span<std::pair<std::uint32_t, std::uint64_t>> counts);

// Item ids by rank ascending, the rank of item i being rank_by_item[i]; every
// item must have one (the caller keeps only ranked items). Stable.
void sort_items_by_rank(std::span<std::uint32_t> items, std::span<const std::uint64_t> rank_by_item);

// (u32, u64) pairs by first, then second ascending.
void sort_u32_u64_pairs(std::span<std::pair<std::uint32_t, std::uint64_t>> pairs);

// Records by `item` ascending; stable.
template <std::ranges::random_access_range R>
void sort_by_item_id(R&& records) {
  safe_stable_sort(records, [](const auto& x, const auto& y) { return x.item < y.item; });
}

// Root-cause candidates by `score` desc (NaN-tie), then `node` ascending;
// stable.
template <std::ranges::random_access_range R>
void sort_causes_by_score(R&& causes) {
  safe_stable_sort(causes, [](const auto& x, const auto& y) {
    if (int c = nan_tie_compare(x.score, y.score)) return c > 0;
    return x.node < y.node;
  });
}

// Matches by `similarity` desc (NaN-tie), then `left`, then `right`
// ascending; stable.
template <std::ranges::random_access_range R>
void sort_matches_by_similarity(R&& matches) {
  safe_stable_sort(matches, [](const auto& x, const auto& y) {
    if (int c = nan_tie_compare(x.similarity, y.similarity)) return c > 0;
    if (x.left != y.left) return x.left < y.left;
    return x.right < y.right;
  });
}

// Byte strings ascending by unsigned byte value, a proper prefix first.
void sort_str_slices(std::span<std::string_view> slices);
void sort_str_slices(std::span<std::string> strings);

// (term id, weight) by weight desc (NaN-tie), then term id ascending; stable.
void sort_term_weights_desc(std::span<std::pair<std::uint32_t, double>> row);

// Indices into `values` by value desc; stable. NaN-free: the values must be
// numbers.
void sort_indices_by_value_desc(std::span<std::uint64_t> indices, std::span<const double> values);

// Column indices j by row[j] ascending, then j ascending; NaN-tie, stable.
// `row` is row i of the caller's matrix.
void sort_indices_by_row_value(std::span<std::uint64_t> indices, std::span<const double> row);
void sort_indices_by_row_value(std::span<std::uint64_t> indices,
                               const std::vector<std::vector<double>>& matrix, std::uint64_t i);
// The same order for the first `count` indices only (the rest follow in no
// given order): the nearest-neighbour lists. Without NaN keys the order is
// total and a partial sort gives exactly the full sort's prefix.
void sort_first_indices_by_row_value(std::span<std::uint64_t> indices, std::span<const double> row,
                                     std::size_t count);

// Ascending; plain, stable (-0.0 and 0.0 keep their order).
void sort_f64_ascending(std::span<double> values);
// Descending; plain, stable.
void sort_f64_descending(std::span<double> values);

// Sample indices by rows[index][feature] ascending; plain, stable.
void sort_rows_by_feature(std::span<std::uint64_t> indices, const std::vector<std::vector<double>>& rows,
                          std::uint64_t feature);

// (value, carried) pairs by value ascending; plain, stable.
template <class Carried>
void sort_pairs_by_value(std::span<std::pair<double, Carried>> pairs) {
  safe_stable_sort(pairs, [](const auto& x, const auto& y) { return x.first < y.first; });
}
template <class Carried>
void sort_pairs_by_value(std::vector<std::pair<double, Carried>>& pairs) {
  sort_pairs_by_value(std::span<std::pair<double, Carried>>(pairs));
}

// Indices into `keys` by key ascending; stable.
void sort_indices_by_u64_key(std::span<std::uint64_t> indices, std::span<const std::uint64_t> keys);

// Edge records by `from`, `to`, then `label` bytes ascending; stable.
template <std::ranges::random_access_range R>
void sort_labelled_edges(R&& edges) {
  safe_stable_sort(edges, [](const auto& x, const auto& y) {
    if (x.from != y.from) return x.from < y.from;
    if (x.to != y.to) return x.to < y.to;
    return std::string_view(x.label) < std::string_view(y.label);
  });
}

// Scored id pairs by score desc (NaN-tie), then a, then b ascending; stable.
void sort_scored_ids_desc(std::span<ScoredIds> scored);

// Groups of strings by their first string's bytes ascending; nothing else is
// compared. Groups must be non-empty (an empty one counts as "").
void sort_lists_by_first_string(std::span<std::vector<std::string>> lists);

// Symbol records by first, then second string ascending, then the number
// (absent first); stable.
void sort_symbol_records(std::span<SymbolRecord> records);

// Resting orders by `price`: sell side ascending, buy side descending; plain,
// stable, so equal prices keep arrival order.
template <std::ranges::random_access_range R>
void sort_orders_by_price(R&& orders, OrderSide side) {
  if (side == OrderSide::Sell)
    safe_stable_sort(orders, [](const auto& x, const auto& y) { return x.price < y.price; });
  else
    safe_stable_sort(orders, [](const auto& x, const auto& y) { return x.price > y.price; });
}

// (id, value) by value ascending; plain, stable.
void sort_id_value_pairs(std::span<std::pair<std::uint64_t, double>> pairs);

// Simplex vertex indices (0..3) by objective[index] ascending, by insertion;
// NaN-free, stable.
void sort_simplex_by_objective(std::span<std::uint64_t> vertices, std::span<const double> objective);

}  // namespace ov::compute
