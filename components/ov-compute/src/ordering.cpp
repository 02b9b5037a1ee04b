#include "ov/compute/ordering.hpp"

#include <limits>

#include "ov/compute/feature_rows.hpp"

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double value_at(std::span<const double> values, std::uint64_t i) {
  return i < values.size() ? values[i] : kNaN;
}

// Sorts indices by a key computed once per index, then writes them back.
template <class Less>
void sort_keyed_indices(std::span<std::uint64_t> indices, std::vector<std::pair<double, std::uint64_t>>& keyed,
                        Less less) {
  safe_stable_sort(keyed, less);
  for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = keyed[k].second;
}

bool ascending_then_index(const std::pair<double, std::uint64_t>& x, const std::pair<double, std::uint64_t>& y) {
  if (int c = nan_tie_compare(x.first, y.first)) return c < 0;
  return x.second < y.second;
}

}  // namespace

void sort_neighbours_by_distance(std::span<std::uint64_t> indices, std::span<const double> query,
                                 const std::vector<std::vector<double>>& rows) {
  std::vector<std::pair<double, std::uint64_t>> keyed;
  keyed.reserve(indices.size());
  for (std::uint64_t idx : indices) {
    keyed.emplace_back(idx < rows.size() ? squared_row_distance(query, rows[idx]) : kNaN, idx);
  }
  sort_keyed_indices(indices, keyed, ascending_then_index);
}

void sort_item_counts_desc(std::span<std::pair<std::uint32_t, std::uint64_t>> counts) {
  std::stable_sort(counts.begin(), counts.end(), [](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    return x.first < y.first;
  });
}

void sort_items_by_rank(std::span<std::uint32_t> items, std::span<const std::uint64_t> rank_by_item) {
  const auto rank = [&](std::uint32_t item) {
    return item < rank_by_item.size() ? rank_by_item[item] : std::numeric_limits<std::uint64_t>::max();
  };
  std::stable_sort(items.begin(), items.end(), [&](std::uint32_t x, std::uint32_t y) { return rank(x) < rank(y); });
}

void sort_u32_u64_pairs(std::span<std::pair<std::uint32_t, std::uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
}

void sort_str_slices(std::span<std::string_view> slices) { std::sort(slices.begin(), slices.end()); }

void sort_str_slices(std::span<std::string> strings) {
  std::sort(strings.begin(), strings.end(),
            [](const std::string& x, const std::string& y) { return std::string_view(x) < std::string_view(y); });
}

void sort_term_weights_desc(std::span<std::pair<std::uint32_t, double>> row) {
  safe_stable_sort(row, [](const auto& x, const auto& y) {
    if (int c = nan_tie_compare(x.second, y.second)) return c > 0;
    return x.first < y.first;
  });
}

void sort_indices_by_value_desc(std::span<std::uint64_t> indices, std::span<const double> values) {
  std::vector<std::pair<double, std::uint64_t>> keyed;
  keyed.reserve(indices.size());
  for (std::uint64_t idx : indices) keyed.emplace_back(value_at(values, idx), idx);
  sort_keyed_indices(indices, keyed, [](const auto& x, const auto& y) { return x.first > y.first; });
}

void sort_indices_by_row_value(std::span<std::uint64_t> indices, std::span<const double> row) {
  std::vector<std::pair<double, std::uint64_t>> keyed;
  keyed.reserve(indices.size());
  for (std::uint64_t idx : indices) keyed.emplace_back(value_at(row, idx), idx);
  sort_keyed_indices(indices, keyed, ascending_then_index);
}

void sort_indices_by_row_value(std::span<std::uint64_t> indices, const std::vector<std::vector<double>>& matrix,
                               std::uint64_t i) {
  sort_indices_by_row_value(indices, i < matrix.size() ? std::span<const double>(matrix[i]) : std::span<const double>());
}

void sort_first_indices_by_row_value(std::span<std::uint64_t> indices, std::span<const double> row,
                                     std::size_t count) {
  std::vector<std::pair<double, std::uint64_t>> keyed;
  keyed.reserve(indices.size());
  bool nan = false;
  for (std::uint64_t idx : indices) {
    keyed.emplace_back(value_at(row, idx), idx);
    nan = nan || std::isnan(keyed.back().first);
  }
  if (nan || count >= keyed.size()) {
    sort_keyed_indices(indices, keyed, ascending_then_index);
    return;
  }
  // (value, index) pairs are distinct and NaN-free here: a strict total order.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(count), keyed.end(),
                    ascending_then_index);
  for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = keyed[k].second;
}

void sort_f64_ascending(std::span<double> values) {
  safe_stable_sort(values, [](double x, double y) { return x < y; });
}

void sort_f64_descending(std::span<double> values) {
  safe_stable_sort(values, [](double x, double y) { return x > y; });
}

void sort_rows_by_feature(std::span<std::uint64_t> indices, const std::vector<std::vector<double>>& rows,
                          std::uint64_t feature) {
  std::vector<std::pair<double, std::uint64_t>> keyed;
  keyed.reserve(indices.size());
  for (std::uint64_t idx : indices)
    keyed.emplace_back(idx < rows.size() ? value_at(rows[idx], feature) : kNaN, idx);
  sort_keyed_indices(indices, keyed, [](const auto& x, const auto& y) { return x.first < y.first; });
}

void sort_indices_by_u64_key(std::span<std::uint64_t> indices, std::span<const std::uint64_t> keys) {
  const auto key = [&](std::uint64_t i) {
    return i < keys.size() ? keys[i] : std::numeric_limits<std::uint64_t>::max();
  };
  std::stable_sort(indices.begin(), indices.end(), [&](std::uint64_t x, std::uint64_t y) { return key(x) < key(y); });
}

void sort_scored_ids_desc(std::span<ScoredIds> scored) {
  safe_stable_sort(scored, [](const ScoredIds& x, const ScoredIds& y) {
    if (int c = nan_tie_compare(x.score, y.score)) return c > 0;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
}

void sort_lists_by_first_string(std::span<std::vector<std::string>> lists) {
  const auto first = [](const std::vector<std::string>& l) {
    return l.empty() ? std::string_view() : std::string_view(l.front());
  };
  std::sort(lists.begin(), lists.end(), [&](const auto& x, const auto& y) { return first(x) < first(y); });
}

void sort_symbol_records(std::span<SymbolRecord> records) {
  std::stable_sort(records.begin(), records.end(), [](const SymbolRecord& x, const SymbolRecord& y) {
    if (int c = std::string_view(x.first).compare(y.first)) return c < 0;
    if (int c = std::string_view(x.second).compare(y.second)) return c < 0;
    return x.number < y.number;  // an absent number orders first
  });
}

void sort_id_value_pairs(std::span<std::pair<std::uint64_t, double>> pairs) {
  safe_stable_sort(pairs, [](const auto& x, const auto& y) { return x.second < y.second; });
}

void sort_simplex_by_objective(std::span<std::uint64_t> vertices, std::span<const double> objective) {
  // Insertion, as the few vertices of a simplex need; guarded at the front.
  for (std::size_t i = 1; i < vertices.size(); ++i) {
    const std::uint64_t v = vertices[i];
    const double key = value_at(objective, v);
    std::size_t j = i;
    while (j > 0 && key < value_at(objective, vertices[j - 1])) {
      vertices[j] = vertices[j - 1];
      --j;
    }
    vertices[j] = v;
  }
}

}  // namespace ov::compute
