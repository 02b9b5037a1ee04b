// OTLP/JSON trace export requests read into spans of the span store, the
// search parameters of the trace routes, and their JSON replies. Documents
// are read loosely: any well-formed JSON gives spans, members of the wrong
// type take their defaults. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/tsdb/traces.hpp"
#include "ov/util/result.hpp"

namespace ov::server::traces {

// Errors: "parse OTLP trace JSON: ...".
ov::Result<std::vector<ov::tsdb::Span>> parse_otlp_traces(std::string_view body);

// One OTLP attribute value as text ("stringValue", "intValue",
// "doubleValue", "boolValue", else the whole value's JSON text).
std::string any_value_to_text(const ov::codec::Json& value);
// An OTLP attribute list; a later key replaces an earlier one.
std::map<std::string, std::string> otlp_attributes_to_map(const ov::codec::Json* list);

// "1.5s", "250ms", "2m", "1h", "10us", "750" (nanoseconds); none when
// unreadable.
std::optional<std::int64_t> parse_duration_ns(std::string_view text);

// The raw query string, decoded as a form.
ov::tsdb::TraceQuery trace_query_from_params(std::string_view query);
ov::tsdb::TraceQuery trace_query_from_json(const ov::codec::Json& body);

ov::codec::Json trace_to_json(const ov::tsdb::TraceView& trace);
std::string traces_reply_json(const std::vector<ov::tsdb::TraceView>& traces);
std::string trace_reply_json(const ov::tsdb::TraceView& trace);
std::string dependencies_reply_json(const std::vector<ov::tsdb::ServiceDependency>& deps);

}  // namespace ov::server::traces
