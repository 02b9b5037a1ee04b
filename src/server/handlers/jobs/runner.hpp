// The mining job runner: one detached task per started job drives its
// record through the store's transitions (running, a checkpoint holding
// the job kind, the kernel, a "computed" checkpoint, succeeded) and commits
// the result as a claim in the job's graph.
//
// Threads: jobs run on a pool of their own, never on the connection
// threads; the kernel holds one of its threads for as long as it runs.
// Cancellation is cooperative: the record's cancel request is looked at
// before and after the kernel, and a finished kernel's rules are dropped
// when it is set. No lock is held between steps; every transition is one
// write transaction of the store.
#pragma once

#include <memory>
#include <string>

#include "ov/codec/json.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/jobs/store.hpp"
#include "ov/method/method.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::server::jobs {

inline constexpr const char* kAssociationFamily = "mining.association";
inline constexpr const char* kJobEnvVersion = "ov-jobs-v1";

struct MiningJob {
  std::shared_ptr<ov::jobs::JobStore> store;
  std::shared_ptr<ov::core::DoxalGraph> graph;
  std::string graph_name;  // for truth maintenance
  std::string job_id;
  ov::method::JobKind kind;  // the state blob of the first checkpoint
  ov::compute::AssociationAlgorithm algorithm;
};

// Starts the job's task and returns at once; nobody awaits it.
void spawn_mining_job(MiningJob job);
// The task's body, run to its end on the calling thread.
void run_mining_job(const MiningJob& job);

// A job record as the reply shows it: objects ordered by key, "state" the
// text "Submitted" or {state name: {fields}}, byte blobs as arrays.
ov::Result<ov::codec::Json> job_to_json(const ov::jobs::AnalyticsJob& job);

}  // namespace ov::server::jobs
