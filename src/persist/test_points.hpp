// Named points on the durable write path where a test build of the server
// can hold a thread (to set up an interleaving of writes and checkpoints
// without a timing race) or make a step fail as a full disk would. The
// server itself installs no handler: every point proceeds there, at the
// cost of one atomic load.
//
// The points, each reached with the graph's file key:
//   "record"  a write is applied in memory and its record is not yet handed
//             to the store (the mutation path's commit step);
//   "copy"    a checkpoint is about to copy the graph's state;
//   "commit"  the graph's records are about to be made durable; Fail makes
//             that commit fail (the log append, or the shard file's
//             transaction).
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::persist::test_points {

enum class Action : std::uint8_t { Proceed, Fail };
using Handler = Action (*)(std::string_view point, std::string_view graph);

// Installed once, before the server starts; null removes it.
void install(Handler handler);
Action reach(std::string_view point, std::string_view graph);

// The error a failed "commit" reports: what a full disk reports.
inline constexpr std::string_view kInjectedFailure = "No space left on device (os error 28)";

}  // namespace ov::persist::test_points
