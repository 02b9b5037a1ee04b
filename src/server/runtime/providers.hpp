// The built-in providers of this server: the graph registry, the native
// transport and the two durable backends, installed into the start-up hooks.
#pragma once

#include "server/runtime/hooks.hpp"

namespace ov::server {
// Fills every empty slot of the hooks that this build can serve.
void install_builtin_providers(ServerHooks& hooks);
}  // namespace ov::server
