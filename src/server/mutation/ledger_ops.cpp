// Writes to a graph's text mutation ledger: emptying it, and replaying
// ledger lines against the graph.
#include <mutex>

#include "ov/core/graph.hpp"
#include "server/mutation/families.hpp"

namespace ov::server::mutation {

std::optional<transport::Response> apply_ledger_op(const ov::method::Method& m, const MutationCtx& ctx) {
  using ov::method::Method;
  using transport::Response;
  switch (m.index()) {
    case Method::kClearLedger: {
      // Only the ledger: nodes, edges and properties stay.
      ctx.target->clear_ledger();
      return Response::ok(ctx.id, std::string("ok"));
    }
    case Method::kApplyLedger: {
      // Lines of other kinds or with too few fields are skipped; the lines
      // applied are appended to the ledger again.
      auto st = ctx.target->apply_ledger(m.if_ApplyLedger()->transactions);
      if (!st.ok()) return Response::fail(ctx.id, st.message());
      return Response::ok(ctx.id, std::string("ok"));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
