// Identities, roles and grants: the wire forms of RegisterIdentity and
// RbacAdmin converted to the access policy's own, applied under the state's
// write guard and stored before they are answered.
#pragma once
#include <cstdint>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// Stores the identity; the signature never reaches the log.
transport::Response register_identity(const ov::method::RegisterIdentityParams& p, std::uint64_t id,
                                      const StateHandle& state);
// Adds or removes a role or grant, or lists the policy.
transport::Response rbac_admin(const ov::method::RbacAdminParams& p, std::uint64_t id, const StateHandle& state);

}  // namespace ov::server::dispatch
