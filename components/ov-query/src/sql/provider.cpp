#include "sql/provider.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ov/util/float_text.hpp"

namespace ov::query::sql {

std::string float_index_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return "0";
  auto d = ov::util::shortest_digits(v);
  std::string t = ov::util::fixed_point_text(d);
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return t;
}

std::optional<std::string> index_text(const Array& a, std::int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  switch (a.type.id) {
    case TypeId::Boolean: return std::string(a.bool_at(i) ? "true" : "false");
    case TypeId::Int64: return std::to_string(a.int64_at(i));
    case TypeId::Float64: return float_index_text(a.float64_at(i));
    case TypeId::Utf8: return std::string(a.bytes_at(i));
    default: return std::nullopt;
  }
}

BatchTableProvider::BatchTableProvider(RecordBatch batch, IndexSettings settings, bool indexable)
    : batch_(std::move(batch)), settings_(std::move(settings)), indexable_(indexable) {
  if (settings_.max_indexed == 0) settings_.max_indexed = 32;
}

bool BatchTableProvider::column_indexable(std::size_t column) const {
  if (!indexable_ || column >= batch_.columns.size()) return false;
  switch (batch_.columns[column]->type.id) {
    case TypeId::Boolean: case TypeId::Int64: case TypeId::Float64: case TypeId::Utf8: return true;
    default: return false;
  }
}

namespace {

std::uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Whether the row's value text is `text`, without building it for texts.
bool row_has_text(const Array& a, std::int64_t r, const std::string& text) {
  if (a.is_null(r)) return false;
  if (a.type.id == TypeId::Utf8) return a.bytes_at(r) == text;
  auto t = index_text(a, r);
  return t && *t == text;
}

}  // namespace

BatchTableProvider::ValueIndex BatchTableProvider::build_index(std::size_t column) const {
  ValueIndex idx;
  const Array& a = *batch_.columns[column];
  idx.reserve(std::size_t(a.length));
  for (std::int64_t r = 0; r < a.length; ++r) {
    if (a.is_null(r)) continue;
    if (a.type.id == TypeId::Utf8) {
      idx.emplace_back(text_hash(a.bytes_at(r)), std::uint32_t(r));
    } else if (auto t = index_text(a, r)) {
      idx.emplace_back(text_hash(*t), std::uint32_t(r));
    }
  }
  std::sort(idx.begin(), idx.end());
  return idx;
}

BatchTableProvider::RowList BatchTableProvider::find_rows(std::size_t column, const ValueIndex& idx,
                                                          const std::string& text) const {
  const std::uint64_t h = text_hash(text);
  auto it = std::lower_bound(idx.begin(), idx.end(), std::make_pair(h, std::uint32_t(0)));
  RowList rows;
  const Array& a = *batch_.columns[column];
  for (; it != idx.end() && it->first == h; ++it)
    if (row_has_text(a, it->second, text)) rows.push_back(it->second);
  return rows;
}

std::optional<BatchTableProvider::RowList> BatchTableProvider::lookup_rows(std::size_t column,
                                                                          const std::string& text) {
  if (!column_indexable(column)) return std::nullopt;
  auto find_in = [&](const ValueIndex& idx) { return find_rows(column, idx, text); };
  {
    std::shared_lock g(mu_);
    auto it = index_.find(column);
    if (it != index_.end()) return find_in(it->second);
  }
  std::unique_lock g(mu_);
  if (index_.empty()) {
    for (const auto& name : settings_.indexed_columns) {
      if (index_.size() >= settings_.max_indexed) break;
      auto pos = batch_.schema->index_of(name);
      if (!pos || index_.count(*pos) || !column_indexable(*pos)) continue;
      index_.emplace(*pos, build_index(*pos));
    }
  }
  if (auto it = index_.find(column); it != index_.end()) return find_in(it->second);
  // One lookup costs less as a pass over the column than as an index
  // build; a column looked up again (a join's inner side) gets its index.
  if (scanned_.insert(column).second) {
    RowList rows;
    const Array& a = *batch_.columns[column];
    for (std::int64_t r = 0; r < a.length; ++r)
      if (row_has_text(a, r, text)) rows.push_back(std::uint32_t(r));
    return rows;
  }
  if (index_.size() >= settings_.max_indexed) return std::nullopt;
  auto [it, fresh] = index_.emplace(column, build_index(column));
  return find_in(it->second);
}

std::optional<BatchTableProvider::RowList> BatchTableProvider::preselect(
    const std::vector<std::pair<std::size_t, std::string>>& predicates) {
  std::optional<RowList> cand;
  for (const auto& [col, text] : predicates) {
    auto rows = lookup_rows(col, text);
    if (!rows) return std::nullopt;
    if (!cand) {
      cand = std::move(rows);
      continue;
    }
    RowList merged;
    auto a = cand->begin(), b = rows->begin();
    while (a != cand->end() && b != rows->end()) {
      if (*a == *b) {
        merged.push_back(*a);
        ++a;
        ++b;
      } else if (*a < *b) {
        ++a;
      } else {
        ++b;
      }
    }
    cand = std::move(merged);
  }
  return cand;
}

std::size_t BatchTableProvider::index_count() const {
  std::shared_lock g(mu_);
  return index_.size();
}

}  // namespace ov::query::sql
