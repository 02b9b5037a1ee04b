#include "server/traces/otlp_traces.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "ov/util/text.hpp"
#include "server/http/form.hpp"
#include "server/obs/log_record.hpp"

namespace ov::server::traces {
namespace {
using ov::codec::Json;
using Type = Json::Type;
using ov::server::obs::json_member;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string text_member(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->type() == Type::String ? v->as_string() : std::string();
}

// A decimal integer with one optional sign, digits only, within int64.
std::optional<std::int64_t> parse_signed(std::string_view s, bool allow_minus = true) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) neg = s[0] == '-', s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (u > std::uint64_t(kMax) + 1) return std::nullopt;
    return u == std::uint64_t(kMax) + 1 ? kMin : -std::int64_t(u);
  }
  if (u > std::uint64_t(kMax)) return std::nullopt;
  return std::int64_t(u);
}

// Integers within int64 as they are, decimal texts parsed; else 0.
std::int64_t nanos(const Json* v) {
  if (!v) return 0;
  switch (v->type()) {
    case Type::Int: return v->as_int();
    case Type::UInt: return v->as_uint() > std::uint64_t(kMax) ? 0 : std::int64_t(v->as_uint());
    case Type::String: return parse_signed(v->as_string()).value_or(0);
    default: return 0;
  }
}

// An integer within int64; none otherwise.
std::optional<std::int64_t> int64_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->type() == Type::Int) return v->as_int();
  if (v->type() == Type::UInt && v->as_uint() <= std::uint64_t(kMax)) return std::int64_t(v->as_uint());
  return std::nullopt;
}

std::string status_of(const Json& span) {
  const Json* st = json_member(span, "status");
  if (!st || st->type() != Type::Object) return {};
  const Json* code = json_member(*st, "code");
  if (!code) return {};
  std::int64_t n = -1;
  std::string text;
  if (code->type() == Type::Int)
    n = code->as_int();
  else if (code->type() == Type::UInt)
    n = code->as_uint() > std::uint64_t(kMax) ? -1 : std::int64_t(code->as_uint());
  else if (code->type() == Type::String)
    text = code->as_string();
  if (n == 2 || text.find("ERROR") != std::string::npos) return "ERROR";
  if (n == 1 || text.find("OK") != std::string::npos) return "OK";
  return {};
}

ov::tsdb::Span span_of(const Json& el, const std::string& service) {
  ov::tsdb::Span s;
  s.service = service;
  if (el.type() != Type::Object) return s;
  s.trace_id = text_member(el, "traceId");
  s.span_id = text_member(el, "spanId");
  s.parent_span_id = text_member(el, "parentSpanId");
  s.operation = text_member(el, "name");
  s.start_time = nanos(json_member(el, "startTimeUnixNano"));
  std::int64_t end = nanos(json_member(el, "endTimeUnixNano"));
  std::int64_t d = 0;
  if (__builtin_sub_overflow(end, s.start_time, &d)) d = end > s.start_time ? kMax : kMin;
  s.duration = d < 0 ? 0 : d;
  s.status = status_of(el);
  s.attributes = otlp_attributes_to_map(json_member(el, "attributes"));
  if (const Json* events = json_member(el, "events"); events && events->type() == Type::Array) {
    for (const Json& e : events->as_array()) {
      ov::tsdb::SpanEvent ev;
      if (e.type() == Type::Object) {
        ev.ts = nanos(json_member(e, "timeUnixNano"));
        ev.name = text_member(e, "name");
        ev.attrs = otlp_attributes_to_map(json_member(e, "attributes"));
      }
      s.events.push_back(std::move(ev));
    }
  }
  return s;
}

std::string service_of(const Json& resource_spans) {
  const Json* resource = json_member(resource_spans, "resource");
  const Json* attrs = resource ? json_member(*resource, "attributes") : nullptr;
  if (attrs && attrs->type() == Type::Array) {
    for (const Json& a : attrs->as_array()) {
      const Json* key = json_member(a, "key");
      const Json* value = json_member(a, "value");
      if (!key || key->type() != Type::String || key->as_string() != "service.name" || !value) continue;
      auto name = any_value_to_text(*value);
      return name.empty() ? "unknown" : name;
    }
  }
  return "unknown";
}

Json text_map(const std::map<std::string, std::string>& m) {
  Json::Object o;
  for (const auto& [k, v] : m) o[k] = Json::string(v);
  return Json::object(std::move(o));
}

Json span_nodes_to_json(const std::vector<ov::tsdb::SpanNode>& nodes) {
  Json::Array out;
  for (const auto& n : nodes) {
    const auto& s = n.span;
    Json::Array events;
    for (const auto& e : s.events)
      events.push_back(Json::object({{"timestamp", Json::integer(e.ts)},
                                     {"name", Json::string(e.name)},
                                     {"attributes", text_map(e.attrs)}}));
    out.push_back(Json::object({{"traceID", Json::string(s.trace_id)},
                                {"spanID", Json::string(s.span_id)},
                                {"parentSpanID", Json::string(s.parent_span_id)},
                                {"service", Json::string(s.service)},
                                {"operationName", Json::string(s.operation)},
                                {"startTime", Json::integer(s.start_time)},
                                {"duration", Json::integer(s.duration)},
                                {"status", Json::string(s.status)},
                                {"tags", text_map(s.attributes)},
                                {"events", Json::array(std::move(events))},
                                {"children", span_nodes_to_json(n.children)}}));
  }
  return Json::array(std::move(out));
}

std::string compact(const Json& j) { return ov::codec::to_json_text(j, false); }

// The member as a duration: a duration text, or an integer within int64.
std::optional<std::int64_t> duration_member(const Json& body, std::string_view key) {
  const Json* v = json_member(body, key);
  if (!v) return std::nullopt;
  if (v->type() == Type::String) return parse_duration_ns(v->as_string());
  return int64_of(v);
}
}  // namespace

std::string any_value_to_text(const Json& value) {
  return ov::server::obs::otlp_attribute_text(value);
}

std::map<std::string, std::string> otlp_attributes_to_map(const Json* list) {
  std::map<std::string, std::string> out;
  if (!list || list->type() != Type::Array) return out;
  for (const Json& a : list->as_array()) {
    const Json* key = json_member(a, "key");
    const Json* value = json_member(a, "value");
    if (!key || key->type() != Type::String || !value) continue;
    out[key->as_string()] = any_value_to_text(*value);
  }
  return out;
}

ov::Result<std::vector<ov::tsdb::Span>> parse_otlp_traces(std::string_view body) {
  auto doc = ov::codec::parse_json_text(body);
  if (!doc.ok()) return ov::Error("parse OTLP trace JSON: " + doc.message());
  std::vector<ov::tsdb::Span> out;
  const Json* resources = json_member(*doc, "resourceSpans");
  if (!resources || resources->type() != Type::Array) return out;
  for (const Json& res : resources->as_array()) {
    std::string service = service_of(res);
    const Json* scopes = json_member(res, "scopeSpans");
    if (!scopes || scopes->type() != Type::Array) continue;
    for (const Json& scope : scopes->as_array()) {
      const Json* spans = json_member(scope, "spans");
      if (!spans || spans->type() != Type::Array) continue;
      for (const Json& el : spans->as_array()) out.push_back(span_of(el, service));
    }
  }
  return out;
}

std::optional<std::int64_t> parse_duration_ns(std::string_view text) {
  std::string_view s = ov::util::trim_unicode_ws(text);
  double factor = 1;
  if (s.ends_with("ns")) {
    s.remove_suffix(2);
  } else if (s.ends_with("us")) {
    factor = 1e3, s.remove_suffix(2);
  } else if (s.ends_with("\xc2\xb5s")) {
    factor = 1e3, s.remove_suffix(3);
  } else if (s.ends_with("ms")) {
    factor = 1e6, s.remove_suffix(2);
  } else if (s.ends_with('h')) {
    factor = 3.6e12, s.remove_suffix(1);
  } else if (s.ends_with('m')) {
    factor = 6e10, s.remove_suffix(1);
  } else if (s.ends_with('s')) {
    factor = 1e9, s.remove_suffix(1);
  }
  s = ov::util::trim_unicode_ws(s);
  if (s.empty()) return std::nullopt;
  // from_chars takes no leading "+"; a float text may carry one.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && s[0] == '+')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the sign decides the limit.
    return digits[0] == '-' ? kMin : kMax;
  }
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  double ns = v * factor;
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775808.0) return kMax;
  if (ns < -9223372036854775808.0) return kMin;
  return std::int64_t(ns);
}

ov::tsdb::TraceQuery trace_query_from_params(std::string_view query) {
  ov::tsdb::TraceQuery q;
  for (const auto& [name, value] : ov::server::http::parse_query_pairs(query)) {
    if (name == "service" || name == "operation") {
      if (!value.empty()) (name == "service" ? q.service : q.operation) = value;
    } else if (name == "tag" || name == "tags") {
      auto at = value.find(':');
      if (at == std::string::npos) at = value.find('=');
      if (at != std::string::npos) q.tags.emplace_back(value.substr(0, at), value.substr(at + 1));
    } else if (name == "start" || name == "from") {
      if (auto v = parse_signed(value)) q.start = *v;
    } else if (name == "end" || name == "to") {
      if (auto v = parse_signed(value)) q.end = *v;
    } else if (name == "limit") {
      std::string_view s = value;
      if (s.starts_with('+')) s.remove_prefix(1);
      std::uint64_t u = 0;
      if (!s.empty() && s[0] != '+' && s[0] != '-') {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ec == std::errc() && p == s.data() + s.size()) q.limit = u;
      }
    } else if (name == "minDuration" || name == "min_duration" || name == "maxDuration" || name == "max_duration") {
      auto& bound = name.starts_with("min") ? q.min_duration : q.max_duration;
      auto v = parse_signed(value);
      bound = v ? v : (value.empty() ? std::nullopt : parse_duration_ns(value));
    }
  }
  return q;
}

ov::tsdb::TraceQuery trace_query_from_json(const Json& body) {
  ov::tsdb::TraceQuery q;
  if (body.type() != Type::Object) return q;
  if (const Json* tags = json_member(body, "tags"); tags && tags->type() == Type::Object)
    for (const auto& [k, v] : tags->as_object())
      q.tags.emplace_back(k, v.type() == Type::String ? v.as_string() : compact(v));
  for (auto key : {"service", "operation"}) {
    if (auto t = text_member(body, key); !t.empty()) (std::string_view(key) == "service" ? q.service : q.operation) = t;
  }
  q.min_duration = duration_member(body, "minDuration");
  if (!q.min_duration) q.min_duration = duration_member(body, "min_duration");
  q.max_duration = duration_member(body, "maxDuration");
  if (!q.max_duration) q.max_duration = duration_member(body, "max_duration");
  if (auto v = int64_of(json_member(body, "start")))
    q.start = *v;
  else
    q.start = int64_of(json_member(body, "from")).value_or(kMin);
  if (auto v = int64_of(json_member(body, "end")))
    q.end = *v;
  else
    q.end = int64_of(json_member(body, "to")).value_or(kMax);
  if (const Json* l = json_member(body, "limit"); l && l->type() == Type::UInt) q.limit = l->as_uint();
  return q;
}

Json trace_to_json(const ov::tsdb::TraceView& t) {
  Json::Array services;
  for (const auto& s : t.services) services.push_back(Json::string(s));
  return Json::object({{"traceID", Json::string(t.trace_id)},
                       {"spanCount", Json::uint(t.span_count)},
                       {"startTime", Json::integer(t.start_time)},
                       {"duration", Json::integer(t.duration)},
                       {"services", Json::array(std::move(services))},
                       {"spans", span_nodes_to_json(t.roots)}});
}

std::string traces_reply_json(const std::vector<ov::tsdb::TraceView>& traces) {
  Json::Array data;
  for (const auto& t : traces) data.push_back(trace_to_json(t));
  return compact(Json::object({{"data", Json::array(std::move(data))}, {"total", Json::uint(traces.size())}}));
}

std::string trace_reply_json(const ov::tsdb::TraceView& trace) {
  return compact(Json::object({{"data", Json::array({trace_to_json(trace)})}}));
}

std::string dependencies_reply_json(const std::vector<ov::tsdb::ServiceDependency>& deps) {
  Json::Array data;
  for (const auto& d : deps)
    data.push_back(Json::object({{"parent", Json::string(d.parent)},
                                 {"child", Json::string(d.child)},
                                 {"callCount", Json::uint(d.call_count)}}));
  return compact(Json::object({{"data", Json::array(std::move(data))}, {"total", Json::uint(deps.size())}}));
}

}  // namespace ov::server::traces
