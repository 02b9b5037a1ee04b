// The series source that PromQL reads through: every series of a store,
// labelled by parsing its id ("name{a="x",b="y"}").
#pragma once

#include "ov/tsdb/promql.hpp"
#include "ov/tsdb/store.hpp"

namespace ov::tsdb {

// Labels of a series id: text before the first "{" is __name__ (when not
// empty); the rest, less one closing "}", is cut at commas outside double
// quotes into name=value pairs (trimmed, value unquoted; later pairs win).
LabelSet labels_from_series_id(std::string_view id);

class TsdbSeriesSource : public SeriesSource {
 public:
  explicit TsdbSeriesSource(TsdbStore store) : store_(std::move(store)) {}
  // Reads one snapshot; unreadable series come back without points and an
  // unlistable store gives no series. Value of a point: its first field (NaN if none).
  ov::Result<PromqlMatrix> select(const std::vector<LabelMatcher>& matchers, std::int64_t from,
                                  std::int64_t to) const override;

 private:
  TsdbStore store_;
};

}  // namespace ov::tsdb
