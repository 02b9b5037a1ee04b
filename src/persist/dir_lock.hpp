// The single-writer lock of a persistence directory: engine.lock held under
// an exclusive whole-file lock for the life of the process.
#pragma once

#include <string>

#include "ov/util/result.hpp"
#include "platform/platform.hpp"

namespace ov::persist {

// Creates the directory (and parents) and takes the lock without waiting.
// Errors: the OS text of a failed directory creation; "cannot open {path}:
// {error}"; or the "is already locked by another orvane engine" refusal.
ov::Result<ov::platform::FileLock> lock_persist_dir(const std::string& dir);

}  // namespace ov::persist
