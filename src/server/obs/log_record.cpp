#include "server/obs/log_record.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace ov::server::obs {
namespace {
using ov::codec::Json;
using Type = Json::Type;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const Json* member(const Json& obj, std::string_view key) { return json_member(obj, key); }

// An integer within int64, or a decimal text of one ("+" or "-" allowed).
std::optional<std::int64_t> nanos_value(const Json& v) {
  switch (v.type()) {
    case Type::Int: return v.as_int();
    case Type::UInt:
      if (v.as_uint() > std::uint64_t(kMax)) return std::nullopt;
      return std::int64_t(v.as_uint());
    case Type::String: {
      std::string_view s = v.as_string();
      bool plus = !s.empty() && s[0] == '+';
      if (plus) s.remove_prefix(1);
      if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
      std::int64_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

std::int64_t saturate_float(double ns) {
  if (std::isnan(ns)) return 0;
  if (ns >= 9223372036854775808.0) return kMax;
  if (ns < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(ns);  // truncates toward zero
}

// Any JSON number, taken as milliseconds.
std::optional<std::int64_t> millis_value(const Json& v) {
  std::int64_t i = 0;
  switch (v.type()) {
    case Type::Int: i = v.as_int(); break;
    case Type::UInt:
      if (v.as_uint() > std::uint64_t(kMax)) return saturate_float(double(v.as_uint()) * 1e6);
      i = std::int64_t(v.as_uint());
      break;
    case Type::Float: return saturate_float(v.as_float() * 1e6);
    default: return std::nullopt;
  }
  std::int64_t out = 0;
  if (__builtin_mul_overflow(i, std::int64_t(1'000'000), &out)) return i > 0 ? kMax : kMin;
  return out;
}

constexpr std::array<std::string_view, 19> kReserved = {
    "timeUnixNano", "observedTimeUnixNano", "@timestamp", "timestamp", "time", "_timestamp", "stream",
    "_stream", "severityText", "severity", "level", "log.level", "loglevel", "body", "message", "msg",
    "log", "_message", "attributes"};

bool reserved(std::string_view k) {
  for (auto r : kReserved)
    if (r == k) return true;
  return false;
}

const std::string* first_string(const Json& entry, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const Json* v = member(entry, k); v && v->type() == Type::String) return &v->as_string();
  return nullptr;
}
}  // namespace

const Json* json_member(const Json& obj, std::string_view key) {
  if (obj.type() != Type::Object) return nullptr;
  auto& o = obj.as_object();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

std::int64_t wall_clock_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : ns;
}

std::string json_value_to_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.type() == Type::String) return v.as_string();
  return ov::codec::to_json_text(v, false);
}

std::string otlp_attribute_text(const Json& value) {
  if (value.type() != Type::Object) return json_value_to_text(value);
  for (auto k : {"stringValue", "intValue", "doubleValue", "boolValue"})
    if (const Json* v = member(value, k)) return json_value_to_text(*v);
  return json_value_to_text(value);
}

LogRecord normalize_log_record(const Json& entry, std::string_view default_stream) {
  LogRecord r;
  r.stream = std::string(default_stream);
  if (entry.type() != Type::Object || entry.as_object().empty()) {
    r.timestamp_ns = wall_clock_ns();
    return r;
  }
  std::optional<std::int64_t> ts;
  for (auto k : {"timeUnixNano", "observedTimeUnixNano"}) {
    if (const Json* v = member(entry, k); v && !ts) ts = nanos_value(*v);
  }
  for (auto k : {"@timestamp", "timestamp", "time", "_timestamp"}) {
    if (const Json* v = member(entry, k); v && !ts) ts = millis_value(*v);
  }
  r.timestamp_ns = ts ? *ts : wall_clock_ns();

  for (auto k : {"stream", "_stream"}) {
    if (const Json* v = member(entry, k); v && v->type() == Type::String && !v->as_string().empty()) {
      r.stream = v->as_string();
      break;
    }
  }
  if (auto* s = first_string(entry, {"severityText", "severity", "level", "log.level", "loglevel"})) r.severity = *s;

  const Json* body = member(entry, "body");
  const std::string* msg = nullptr;
  if (body && body->type() == Type::String) {
    msg = &body->as_string();
  } else if (body && body->type() == Type::Object && !body->as_object().empty()) {
    if (const Json* sv = member(*body, "stringValue"); sv && sv->type() == Type::String) msg = &sv->as_string();
  }
  if (!msg) msg = first_string(entry, {"message", "msg", "log", "_message"});
  if (msg) r.message = *msg;

  for (const auto& [k, v] : entry.as_object())
    if (!reserved(k)) r.attributes[k] = json_value_to_text(v);
  if (const Json* list = member(entry, "attributes"); list && list->type() == Type::Array) {
    for (const Json& el : list->as_array()) {
      if (el.type() != Type::Object || el.as_object().empty()) continue;
      const Json* key = member(el, "key");
      const Json* value = member(el, "value");
      if (!key || key->type() != Type::String || !value) continue;
      r.attributes[key->as_string()] = otlp_attribute_text(*value);
    }
  }
  return r;
}

}  // namespace ov::server::obs
