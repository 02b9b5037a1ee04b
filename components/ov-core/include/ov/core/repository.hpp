// Repository indexing settings.
#pragma once

#include <cstdint>
#include <string>

namespace ov::core {

// Files larger than this get their file node but are not read.
inline constexpr std::uint64_t kRepositoryMaxFileBytes = 16u << 20;
// Directory nesting the walk enters at most.
inline constexpr int kRepositoryMaxDepth = 256;

}  // namespace ov::core
