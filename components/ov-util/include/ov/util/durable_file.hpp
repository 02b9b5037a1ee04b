// Durable whole-file replacement, the one way the server rewrites a file.
//
// A crash at any point leaves either the old file or the new one, never a
// torn mix: the bytes go to "<path>.tmp" (mode 0600), which is fsynced,
// renamed over `path`, and then the directory is fsynced so the rename
// itself survives a power cut. Errors read "<strerror> (os error N)"; on
// failure `path` is unchanged and the temporary is removed.
//
// Not safe for two writers of the same path at once: callers that may race
// on one path serialise the writes themselves.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"

namespace ov::util {

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes);
Status replace_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The whole content of a regular file. Never throws: a directory or an
// unreadable file is an error ("Is a directory (os error 21)", ...).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// fsync of a directory, so entries created or renamed in it are on disk.
// An empty path means the current directory.
Status sync_directory(const std::filesystem::path& dir);

// "<strerror> (os error N)": the text every file error in the server carries.
Error os_error(int err);

}  // namespace ov::util
