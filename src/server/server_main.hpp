// The start-up and life of the server process.
#pragma once
#include <string>
#include <vector>

#include "server/runtime/hooks.hpp"

namespace ov::server {
// Runs the server to completion on the asynchronous runtime; returns the
// process exit status. May end the process itself on a refusal or a fatal
// start-up error. `hooks` are what the build plugs in (install_builtin_providers);
// each run keeps its own copy.
int start_runtime(const std::vector<std::string>& argv, const ServerHooks& hooks);
}  // namespace ov::server
