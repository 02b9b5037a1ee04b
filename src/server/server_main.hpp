// The start-up and life of the server process.
#pragma once
#include <string>
#include <vector>

namespace ov::server {
// Runs the server to completion on the asynchronous runtime; returns the
// process exit status. May end the process itself on a refusal or a fatal
// start-up error.
int start_runtime(const std::vector<std::string>& argv);
}  // namespace ov::server
