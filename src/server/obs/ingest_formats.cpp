#include "server/obs/ingest_formats.hpp"

#include "ov/util/text.hpp"
#include "server/http/form.hpp"

namespace ov::server::obs {
namespace {
using ov::codec::Json;
using Type = Json::Type;

const Json* member(const Json& obj, std::string_view key) { return json_member(obj, key); }

const Json::Array* array_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->type() == Type::Array ? &v->as_array() : nullptr;
}
}  // namespace

std::optional<std::string> doc_index_from_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view rest = path.substr(slash + 1);
  if (rest.substr(0, rest.find('/')) != "_doc") return std::nullopt;
  return std::string(path.substr(0, slash));
}

std::string default_stream_of(std::string_view query) {
  auto s = http::raw_query_value(query, "stream");
  return s ? *s : std::string("default");
}

std::vector<std::string_view> nonblank_lines(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!ov::util::trim_unicode_ws(line).empty()) out.push_back(line);
  }
  return out;
}

ov::Result<std::vector<LogRecord>> parse_otlp_logs(std::string_view body, std::string_view default_stream) {
  auto doc = ov::codec::parse_json_text(body);
  if (!doc) return ov::Error("parse OTLP JSON: " + doc.message());
  std::vector<LogRecord> out;
  const Json::Array* resources = array_member(*doc, "resourceLogs");
  if (!resources) return out;
  for (const Json& res : *resources) {
    if (res.type() != Type::Object) continue;
    std::string stream(default_stream);
    if (const Json* resource = member(res, "resource"); resource && resource->type() == Type::Object) {
      if (const Json::Array* attrs = array_member(*resource, "attributes")) {
        for (const Json& a : *attrs) {
          const Json* key = member(a, "key");
          const Json* value = member(a, "value");
          if (!key || key->type() != Type::String || key->as_string() != "service.name" || !value) continue;
          if (auto name = otlp_attribute_text(*value); !name.empty()) stream = std::move(name);
        }
      }
    }
    const Json::Array* scopes = array_member(res, "scopeLogs");
    if (!scopes) continue;
    for (const Json& scope : *scopes) {
      const Json::Array* records = array_member(scope, "logRecords");
      if (!records) continue;
      for (const Json& rec : *records) out.push_back(normalize_log_record(rec, stream));
    }
  }
  return out;
}

std::vector<LogRecord> parse_bulk_logs(std::string_view body, std::string_view default_stream) {
  std::vector<LogRecord> out;
  auto lines = nonblank_lines(body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto action = ov::codec::parse_json_text(lines[i]);
    if (!action || action->type() != Type::Object || action->as_object().empty()) continue;
    const auto& [name, meta] = *action->as_object().begin();
    if (name == "delete") continue;
    if (++i >= lines.size()) break;
    auto source = ov::codec::parse_json_text(lines[i]);
    if (!source) continue;
    std::string stream(default_stream);
    if (const Json* idx = member(meta, "_index"); idx && idx->type() == Type::String && !idx->as_string().empty())
      stream = idx->as_string();
    out.push_back(normalize_log_record(*source, stream));
  }
  return out;
}

std::vector<LogRecord> parse_json_logs(std::string_view body, std::string_view default_stream) {
  std::vector<LogRecord> out;
  if (ov::util::trim_unicode_ws(body).starts_with('[')) {
    // trim_unicode_ws trims both ends; only the start matters here.
    if (auto doc = ov::codec::parse_json_text(body); doc && doc->type() == Type::Array) {
      for (const Json& el : doc->as_array()) out.push_back(normalize_log_record(el, default_stream));
      return out;
    }
  }
  for (auto line : nonblank_lines(body))
    if (auto v = ov::codec::parse_json_text(line)) out.push_back(normalize_log_record(*v, default_stream));
  return out;
}

std::string bulk_ingest_reply(std::uint64_t n) {
  std::string out = "{\"errors\":false,\"items\":[";
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "{\"index\":{\"result\":\"created\",\"status\":201}}";
  }
  out += "],\"took\":0}";
  return out;
}

}  // namespace ov::server::obs
