// Job ids and the two fingerprints of a job. Both fingerprints are the
// first 16 bytes of SHA-256 over a tagged byte string, in lowercase hex;
// their inputs and tags are a stored format: changing them orphans every
// committed result.
#pragma once

#include <cstdint>
#include <string>

#include "ov/codec/json.hpp"
#include "ov/jobs/job_records.hpp"

namespace ov::jobs {

// "job-" and n as 16 lowercase hex digits, zero-padded.
std::string format_job_id(std::uint64_t n);

// Params digest v1: SHA-256 of "ov-jobs.params_digest.v1", a zero byte and
// the compact JSON text of `params` (members sorted by key, floats in their
// shortest round-trip form); 32 hex digits.
std::string compute_params_digest(const ov::codec::Json& params);

// Result reference v1: "result:" and 32 hex digits of SHA-256 over the tag
// "ov-jobs.result_ref.v1", graph, version (8 bytes little-endian), family,
// algorithm, params_digest, code_version and env_version, a zero byte
// between items. The job id, policy and retry settings play no part.
std::string compute_result_ref(const InputSnapshotHandle& snapshot, const AlgoVersion& algo);

}  // namespace ov::jobs
