#include "server/mutation/families.hpp"

namespace ov::server::mutation {

std::optional<transport::Response> apply_memory_op(const ov::method::Method&, const MutationCtx&) { return std::nullopt; }

}  // namespace ov::server::mutation
