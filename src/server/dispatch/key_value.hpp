// The key-value surface (KvGet, KvPut, KvDelete, KvScan, KvCas) over the
// server's kv store. Access checks are the caller's.
#pragma once
#include <cstdint>

#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

// Answers one of the five operations; fails when no kv store is configured.
transport::Response kv_dispatch(const ov::method::Method& m, std::uint64_t id, const StateHandle& state);

}  // namespace ov::server::dispatch
