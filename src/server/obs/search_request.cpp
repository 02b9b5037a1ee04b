#include "server/obs/search_request.hpp"

#include "ov/util/text.hpp"

namespace ov::server::obs {
namespace {
using ov::codec::Json;
using Type = Json::Type;

const Json* member(const Json& obj, std::string_view key) { return json_member(obj, key); }

const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->type() == Type::String ? &v->as_string() : nullptr;
}

std::vector<std::string_view> split_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segs;
  for (;;) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}
}  // namespace

std::optional<std::string> search_stream_from_path(std::string_view path) {
  auto s = split_path(path);
  if (s.size() == 2 && s[1] == "_search" && !s[0].empty() && s[0] != "api") return std::string(s[0]);
  if (s.size() == 4 && s[0] == "api" && s[3] == "_search" && !s[2].empty()) return std::string(s[2]);
  return std::nullopt;
}

std::optional<std::int64_t> first_integer_field(const Json& body, std::string_view a, std::string_view b,
                                                std::string_view c) {
  for (auto k : {a, b, c}) {
    const Json* v = member(body, k);
    if (!v) continue;
    if (v->type() == Type::Int) return v->as_int();
    if (v->type() == Type::UInt && v->as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::int64_t(v->as_uint());
  }
  return std::nullopt;
}

std::optional<std::string> search_sql_text(const Json& body) {
  if (auto* s = string_member(body, "sql")) return *s;
  if (const Json* q = member(body, "query"))
    if (auto* s = string_member(*q, "sql")) return *s;
  return std::nullopt;
}

std::optional<std::string> search_stream_from_body(const Json& body) {
  for (auto k : {"stream", "_stream", "index", "_index"})
    if (auto* s = string_member(body, k); s && !s->empty()) return *s;
  return std::nullopt;
}

LogSearchRequest parse_log_search_request(const Json& body, std::string stream) {
  LogSearchRequest r;
  r.stream = std::move(stream);
  const std::string* q = string_member(body, "query");
  if (!q) q = string_member(body, "q");
  if (!q) {
    if (const Json* query = member(body, "query"))
      if (const Json* qs = member(*query, "query_string")) q = string_member(*qs, "query");
  }
  if (q && !ov::util::trim_unicode_ws(*q).empty()) r.query = *q;
  if (auto* s = string_member(body, "severity"); s && !s->empty()) r.severity = *s;
  if (const Json* f = member(body, "filters"); f && f->type() == Type::Object)
    for (const auto& [k, v] : f->as_object()) r.filters.emplace_back(k, json_value_to_text(v));
  if (const Json* size = member(body, "size"); size && size->type() == Type::UInt)
    r.limit = std::min(size->as_uint(), kMaxSearchSize);
  if (auto v = first_integer_field(body, "start_time", "from_ts", "from")) r.start_ns = *v;
  if (auto v = first_integer_field(body, "end_time", "to_ts", "to")) r.end_ns = *v;
  return r;
}

std::string log_search_reply(const std::vector<LogRecord>& hits) {
  Json::Array arr;
  arr.reserve(hits.size());
  for (const auto& rec : hits) {
    Json::Object source;
    source["_timestamp"] = Json::integer(rec.timestamp_ns);
    source["stream"] = Json::string(rec.stream);
    source["severity"] = Json::string(rec.severity);
    source["message"] = Json::string(rec.message);
    for (const auto& [k, v] : rec.attributes) source[k] = Json::string(v);
    Json::Object hit;
    hit["_index"] = Json::string(rec.stream);
    hit["_score"] = Json::number(1.0);
    hit["_source"] = Json::object(std::move(source));
    arr.push_back(Json::object(std::move(hit)));
  }
  Json::Object total{{"relation", Json::string("eq")}, {"value", Json::uint(hits.size())}};
  Json::Object inner{{"hits", Json::array(std::move(arr))}, {"total", Json::object(std::move(total))}};
  Json::Object top{{"hits", Json::object(std::move(inner))}, {"timed_out", Json::boolean(false)},
                   {"took", Json::uint(0)}};
  return ov::codec::to_json_text(Json::object(std::move(top)), false);
}

std::string sql_search_reply(const SqlSearchResult& result) {
  Json::Array cols, hits;
  for (const auto& c : result.columns) cols.push_back(Json::string(c));
  for (const auto& row : result.rows) {
    Json::Object hit;
    for (std::size_t i = 0; i < row.size() && i < result.columns.size(); ++i) hit[result.columns[i]] = row[i];
    hits.push_back(Json::object(std::move(hit)));
  }
  Json::Object top{{"columns", Json::array(std::move(cols))}, {"hits", Json::array(std::move(hits))},
                   {"took", Json::uint(0)}, {"total", Json::uint(result.rows.size())}};
  return ov::codec::to_json_text(Json::object(std::move(top)), false);
}

}  // namespace ov::server::obs
