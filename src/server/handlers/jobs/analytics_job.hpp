// The AnalyticsJob operation: submit an association-mining job over a
// graph, read its record, ask for its cancellation, resume it. The handler
// records and starts jobs; it never waits for one to run.
//
// The job store is opened on first use, once per server: jobs.kvs in the
// persistence directory, or without one in a fresh private directory under
// the temporary directory.
//
// Access, while the policy holds identities: Submit needs Write on the
// graph (the result claim is written there), Status Read, Cancel and Resume
// Write, on the job's input graph; the job belongs to the agent that
// submitted it, and another agent's job reads as not found.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::jobs {
class JobStore;
}

namespace ov::server::jobs {

// The server's job store, null until first opened. Thread-safe: `store`
// is under `mu`, a leaf lock held while the store opens.
class JobStoreSlot {
 public:
  std::mutex mu;
  std::shared_ptr<ov::jobs::JobStore> store;
};

transport::Response handle_analytics_job(const ov::method::AnalyticsJobParams& params, const StateHandle& state,
                                         std::uint64_t id, const std::optional<std::string>& agent);

}  // namespace ov::server::jobs
