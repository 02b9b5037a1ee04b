// The commit of a transaction taken out of the table: access checks on
// every written graph, validation of what it read of its default graph,
// application under each graph's topology write lock, and the records,
// which reach the store as one unit per graph in the graph's record order.
//
// One write path: a commit promises what a plain write promises in the same
// mode. Under commit-before-acknowledge, or with a log synced per record,
// it answers true only once its records are durable; it publishes each
// written graph's change (change capture, truth maintenance, size gauges).
#pragma once

#include <optional>
#include <string>

#include "server/handlers/txn/txn.hpp"

namespace ov::server::txn {

// true: applied; false: a conflict (nothing applied); an error text
// otherwise. The default graph is validated and applied first, then every
// other graph in name order; a graph that disappears meanwhile ends the
// commit naming the graphs already committed.
Result<bool> txn_commit(const StateHandle& state, const Txn& t, const std::optional<std::string>& agent);

}  // namespace ov::server::txn
