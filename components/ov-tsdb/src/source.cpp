#include "ov/tsdb/source.hpp"
#include "ov/util/text.hpp"

#include <limits>

namespace ov::tsdb {

namespace {
std::string_view trim(std::string_view s) { return ov::util::trim_ascii_ws(s); }
}  // namespace

LabelSet labels_from_series_id(std::string_view id) {
  LabelSet out;
  auto brace = id.find('{');
  if (brace == std::string_view::npos) {
    out["__name__"] = std::string(id);
    return out;
  }
  if (brace > 0) out["__name__"] = std::string(id.substr(0, brace));
  std::string_view body = id.substr(brace + 1);
  if (!body.empty() && body.back() == '}') body.remove_suffix(1);
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') quoted = !quoted;
    else if (body[i] == ',' && !quoted) {
      pieces.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(body.substr(start));
  for (std::string_view p : pieces) {
    if (trim(p).empty()) continue;
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(p.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = trim(p.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out[std::string(name)] = std::string(value);
  }
  return out;
}

Result<PromqlMatrix> TsdbSeriesSource::select(const std::vector<LabelMatcher>& matchers, std::int64_t from,
                                              std::int64_t to) const {
  PromqlMatrix out;
  auto txn = store_.kv.begin_read();
  if (!txn.ok()) return out;
  auto ids = list_series_in_txn(*txn);
  if (!ids.ok()) return out;
  // The store reads half-open ranges; the selector's upper end is included.
  const std::int64_t to_excl = to == std::numeric_limits<std::int64_t>::max() ? to : to + 1;
  for (const std::string& id : *ids) {
    LabelSet labels = labels_from_series_id(id);
    bool keep = true;
    for (const auto& m : matchers) {
      OV_ASSIGN_OR_RETURN(bool ok, label_matcher_matches(m, labels));
      if (!ok) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    PromqlSeries s{std::move(labels), {}};
    if (from <= to) {
      auto pts = query_range_in_txn(*txn, id, from, to_excl);
      if (pts.ok()) {
        s.points.reserve(pts->size());
        for (const auto& p : *pts)
          s.points.emplace_back(p.ts, p.values.empty() ? std::numeric_limits<double>::quiet_NaN() : p.values[0]);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ov::tsdb
