// The stored form of an analytics job: one AnalyticsJob (declared in
// defs/jobs.ovdef) as a MessagePack map keyed by field name, every field
// written in declaration order, an absent optional as nil, state_blob as an
// array of byte values, Submitted as the bare string "Submitted" and every
// other state as a map of one entry {variant: {fields}}.
//
// The reader accepts more than the writer produces (positional arrays,
// integer and bin keys, unknown keys, any key order) and works with a
// nesting budget of 1,024 levels; its failure texts are the codec engine's.
#pragma once

#include <string_view>

#include "ov/codec/msgpack.hpp"
#include "ov/jobs/error.hpp"
#include "ov/jobs/job_records.hpp"

namespace ov::jobs {

// The stored value; a Codec error only when the buffer cannot grow.
JobResult<ov::codec::Bytes> encode_job_record(const AnalyticsJob& job);
// One record from the start of `stored` (trailing bytes are ignored), or a
// Codec error carrying the reader's text.
JobResult<AnalyticsJob> decode_job_record(std::string_view stored);

// The state's name in messages: "submitted", "running", "succeeded",
// "failed" or "cancelled".
std::string_view state_name(const JobState& state);

}  // namespace ov::jobs
