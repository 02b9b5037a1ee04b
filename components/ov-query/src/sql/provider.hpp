// A record batch served to SQLite as a table, with lazily built equality
// indexes: the provider behind `nodes` and every user table.
//
// An equality predicate (column, value text) pre-selects rows through the
// column's value index (value text -> ascending row numbers). SQLite still
// re-checks every constraint on the rows it receives, so a lookup only has
// to keep every row that can match. A column's first lookup passes over the
// column; its second builds the column's index (a join looks up many
// values), at most `max_indexed` per provider; the columns listed in
// `indexed_columns` are built together at the provider's first lookup. Once
// the cap is reached, a further lookup on an unindexed column is
// unavailable and the scan reads the whole batch.
//
// Value texts, the same for column values and constants: Boolean "true" /
// "false"; Int64 decimal; Float64 the shortest round-trip decimal without
// exponent, whole numbers without fraction, "NaN", "inf", "-inf"; Utf8 the
// text itself. Other column types are not indexable.
//
// Thread-safe: lookups share a reader lock, a build holds the writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov/query/columnar.hpp"

namespace ov::query::sql {

struct IndexSettings {
  std::uint64_t max_indexed = 32;            // 0 is taken as 32
  std::vector<std::string> indexed_columns;  // built at the first build
};

class BatchTableProvider {
 public:
  using RowList = std::vector<std::uint32_t>;

  BatchTableProvider(RecordBatch batch, IndexSettings settings, bool indexable = true);

  const RecordBatch& batch() const { return batch_; }
  const Schema& schema() const { return *batch_.schema; }
  bool indexable() const { return indexable_; }

  // Whether the column's type can be indexed at all.
  bool column_indexable(std::size_t column) const;

  // The rows holding `text` in the column, or none when the column cannot
  // get an index (cap reached, or not indexable).
  std::optional<RowList> lookup_rows(std::size_t column, const std::string& text);

  // The rows matching every predicate (intersection, ascending); none when
  // one lookup is unavailable (then every row is a candidate).
  std::optional<RowList> preselect(const std::vector<std::pair<std::size_t, std::string>>& predicates);

  // How many indexes exist (tests and benchmarks).
  std::size_t index_count() const;

 private:
  // (hash of the value text, row) sorted: one allocation per column, and
  // a lookup re-checks the texts of the rows whose hash matches.
  using ValueIndex = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  ValueIndex build_index(std::size_t column) const;
  RowList find_rows(std::size_t column, const ValueIndex& idx, const std::string& text) const;

  RecordBatch batch_;
  IndexSettings settings_;
  bool indexable_;
  mutable std::shared_mutex mu_;
  std::map<std::size_t, ValueIndex> index_;  // guarded by mu_
  std::set<std::size_t> scanned_;            // columns looked up once; guarded by mu_
};

// The index text of a column value (none for a null or an unindexable type).
std::optional<std::string> index_text(const Array& column, std::int64_t row);
// The index text of a 64-bit float (shared with constants).
std::string float_index_text(double v);

}  // namespace ov::query::sql
