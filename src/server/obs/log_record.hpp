// Log records of the observability store: every ingested log entry, whatever
// its wire shape, is one JSON value that normalize_log_record turns into one
// LogRecord. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ov/codec/json.hpp"
#include "ov/server/server_records.hpp"

namespace ov::server::obs {

// timestamp_ns: since the epoch, saturating at the int64 limits; severity as
// the client sent it (empty when none); attributes in byte order of keys.
using LogRecord = ov::server::records::LogRecord;

// Null is the empty text, a string itself, anything else its compact JSON
// text (floats shortest, ".0" on whole values).
std::string json_value_to_text(const ov::codec::Json& v);

// Never fails: a value that is not an object (or an empty one) gives a record
// of the current time in the default stream.
LogRecord normalize_log_record(const ov::codec::Json& entry, std::string_view default_stream);

// The value an OTLP attribute carries: "stringValue", else "intValue", else
// "doubleValue", else "boolValue", else the whole value; as text.
std::string otlp_attribute_text(const ov::codec::Json& value);

// The member `key` of an object; nullptr when absent or not an object.
const ov::codec::Json* json_member(const ov::codec::Json& obj, std::string_view key);

// Nanoseconds since the epoch now; 0 before 1970.
std::int64_t wall_clock_ns();

}  // namespace ov::server::obs
