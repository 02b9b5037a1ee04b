// File layer of the write-ahead log: one file per graph, a plain sequence of
// records, each a 4-byte little-endian payload length then the payload.
// Owned and used by the log writer thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ov/util/result.hpp"

namespace ov::persist {

class WalFile {
 public:
  WalFile(WalFile&& o) noexcept;
  WalFile& operator=(WalFile&& o) noexcept;
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;
  ~WalFile();

  // Bytes of the file known to hold complete records.
  std::uint64_t length() const { return length_; }
  // The identity of the file on its file system (its inode number). Every
  // prefix cut puts a new file in place, so a position in the log (identity
  // and offset) never names bytes of another file.
  std::uint64_t file_id() const { return file_id_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WalFile(int fd, std::uint64_t length, std::uint64_t file_id, std::filesystem::path path);
  friend ov::Result<WalFile> open_wal_file(const std::filesystem::path& path);
  friend ov::Status append_wal_record(WalFile& f, std::string_view payload);
  friend ov::Status discard_wal_prefix(WalFile& f, std::uint64_t offset);
  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::uint64_t file_id_ = 0;
  std::filesystem::path path_;
  bool torn_tail_ = false;  // a failed append may have left part of a record after length_
};

// Opens (creating when missing, never truncating) and positions at the end.
ov::Result<WalFile> open_wal_file(const std::filesystem::path& path);
// Appends one record; no flush to disk. A payload of 2^32 bytes or more is
// refused. A part-record left by a failed append is cut before the next one.
ov::Status append_wal_record(WalFile& f, std::string_view payload);
// Drops the bytes before offset (all of them when offset >= length) and forces
// the result to disk. The kept bytes (possibly none) are written to a new
// file that replaces the old one, so a failure leaves the old file intact
// and a success always changes the file's identity.
ov::Status discard_wal_prefix(WalFile& f, std::uint64_t offset);

}  // namespace ov::persist
