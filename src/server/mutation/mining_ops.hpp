// The nineteen mining and learning operations that can write their results
// back into the graph they analyse. With `writeback` false they only read
// (Read access, no guard, nothing recorded); with it true they are graph
// mutations (the gateway's guard before, its post-commit step after).
//
// The computations themselves belong to the mining and learning providers;
// an operation whose computation is not installed answers that it is not
// available in this build.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ov/codec/json.hpp"
#include "server/mutation/gateway.hpp"

namespace ov::server::mutation {

bool is_mining_mutation(std::uint32_t method_index);
// The params' writeback flag; false for any other operation.
bool mining_writeback(const ov::method::Method& m);

// What a computation runs against: the graph, its name (empty in log
// replay, which has none), and, when the agent's rows are filtered, the
// agent's view of the graph; a node missing from that view is not read.
struct MiningScope {
  ov::core::DoxalGraph& graph;
  std::string graph_name;
  std::shared_ptr<const ov::core::GraphView> agent_view;
  // The graph version a writeback's claims name; unset, the current one.
  // Replay sets the one the live run logged.
  std::optional<std::uint64_t> input_version;
  bool readable(std::string_view id) const { return !agent_view || agent_view->view_has_node(id); }
};

// One computation: the scope and its request value (the params record of
// its own operation) in, the result value or the error text out.
using MiningComputation = std::function<ov::Result<ov::codec::Json>(const MiningScope&, const ov::method::Method&)>;

// Which computation answers each of the nineteen operations; each server
// state holds its own (ServerState::mining), filled at start-up.
// Thread-safe.
class MiningComputations {
 public:
  // Installs (or, with an empty function, removes) the computation of one
  // of the nineteen operations; other methods are ignored.
  void install(std::uint32_t method_index, MiningComputation f);
  // The installed computation, or an empty function.
  MiningComputation find(std::uint32_t method_index) const;

 private:
  mutable std::shared_mutex mu_;
  std::array<MiningComputation, ov::method::kMethodCount> by_method_;  // under mu_
};

// The read road: the reply to a mining operation whose writeback flag is
// false (Read access, computation, reply; nothing recorded or cached);
// none for every other request.
std::optional<transport::Response> run_mining_read(const ov::method::Method& m, const MutationCtx& ctx);

}  // namespace ov::server::mutation
