// The result of a succeeded job, recorded in a graph: a claim node about the
// result reference, an evidence node tying it to the job and who ran it, an
// activity node saying how it was computed, and the edges
// evidence -SUPPORTS-> claim -GENERATED_BY-> activity. Node ids derive from
// the result reference, so one result yields one claim however often it is
// committed:
//   "jobclaim:{result_ref}", "jobevidence:{result_ref}:{job_id}",
//   "jobactivity:{result_ref}".
// Property maps are MessagePack maps with keys in ascending byte order
// (declared in defs/jobs.ovdef); a float that is not finite is stored as nil.
//
// Commits of one graph are serialised by a commit lock held across the
// steps, so two commits of one result cannot both write. No change
// notification is sent: the caller registers the claim with truth
// maintenance afterwards. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov/core/graph.hpp"
#include "ov/jobs/job_records.hpp"
#include "ov/util/result.hpp"

namespace ov::jobs {

struct ClaimCalibration {
  double low = 0;
  double high = 0;
  double level = 0;
  std::uint64_t evidence_count = 0;
};

struct ClaimOutcome {
  enum class Kind { Created, AlreadyExists };
  Kind kind = Kind::Created;
  std::string claim_id;
  bool operator==(const ClaimOutcome&) const = default;
};

// Requires a Succeeded job ("commit_result_claim requires a Succeeded job,
// got {state}"). When the claim node exists already nothing is written and
// AlreadyExists is returned. Otherwise writes the claim and the evidence
// (replacing an evidence node of that id), adds the SUPPORTS edge and the
// activity node and GENERATED_BY edge where missing. `confidence` is
// clamped to [0, 1]. Nothing written before an error is undone.
ov::Result<ClaimOutcome> commit_result_claim(ov::core::DoxalGraph& graph, const AnalyticsJob& job,
                                             double confidence,
                                             const std::optional<ClaimCalibration>& calibration);

// Adds the edge claim -> activity with relationship_type "GENERATED_BY".
ov::Status add_generated_by_edge(ov::core::DoxalGraph& graph, const std::string& claim_id,
                                 const std::string& activity_id);

}  // namespace ov::jobs
