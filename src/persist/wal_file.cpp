#include "persist/wal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ov::persist {
namespace {

ov::Error os_error(int err) { return ov::Error(fmt::format("{} (os error {})", std::strerror(err), err)); }
ov::Error last_os_error() { return os_error(errno); }

ov::Status write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return ov::Error("failed to write whole buffer");
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

ov::Status truncate_and_seek(int fd, std::uint64_t len) {
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return last_os_error();
  if (::lseek(fd, static_cast<off_t>(len), SEEK_SET) < 0) return last_os_error();
  return {};
}

ov::Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return last_os_error();
  return {};
}

ov::Status fsync_dir_of(const std::filesystem::path& p) {
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return last_os_error();
  ov::Status st = fsync_fd(d);
  ::close(d);
  return st;
}

// Cuts a part-record left by a failed append, so records stay contiguous.
ov::Status cut_torn_tail(int fd, std::uint64_t length, bool& torn) {
  if (!torn) return {};
  ov::Status st = truncate_and_seek(fd, length);
  if (st.ok()) torn = false;
  return st;
}

}  // namespace

WalFile::WalFile(int fd, std::uint64_t length, std::uint64_t file_id, std::filesystem::path path)
    : fd_(fd), length_(length), file_id_(file_id), path_(std::move(path)) {}
WalFile::WalFile(WalFile&& o) noexcept
    : fd_(o.fd_), length_(o.length_), file_id_(o.file_id_), path_(std::move(o.path_)), torn_tail_(o.torn_tail_) {
  o.fd_ = -1;
}
WalFile& WalFile::operator=(WalFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    length_ = o.length_;
    file_id_ = o.file_id_;
    path_ = std::move(o.path_);
    torn_tail_ = o.torn_tail_;
    o.fd_ = -1;
  }
  return *this;
}
WalFile::~WalFile() {
  if (fd_ >= 0) ::close(fd_);
}

ov::Result<WalFile> open_wal_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  off_t end = ::lseek(fd, 0, SEEK_END);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0) {
    ov::Error e = last_os_error();
    ::close(fd);
    return e;
  }
  return WalFile(fd, static_cast<std::uint64_t>(end), static_cast<std::uint64_t>(st.st_ino), path);
}

ov::Status append_wal_record(WalFile& f, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    return ov::Error(fmt::format("WAL record payload of {} bytes exceeds the 32-bit length field", payload.size()));
  OV_TRY(cut_torn_tail(f.fd_, f.length_, f.torn_tail_));
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  ov::Status st = write_all(f.fd_, header, sizeof header);
  if (st.ok()) st = write_all(f.fd_, payload.data(), payload.size());
  if (!st.ok()) {
    f.torn_tail_ = true;
    (void)cut_torn_tail(f.fd_, f.length_, f.torn_tail_);  // retried before the next append if it fails
    return st;
  }
  f.length_ += static_cast<std::uint64_t>(n) + 4;
  return {};
}

ov::Status discard_wal_prefix(WalFile& f, std::uint64_t offset) {
  OV_TRY(cut_torn_tail(f.fd_, f.length_, f.torn_tail_));
  offset = std::min(offset, f.length_);

  // Copy the kept bytes into a new file and swap it in: the old file stays
  // whole until the replacement is complete on disk, and the new one has an
  // identity of its own even when nothing is kept.
  std::filesystem::path tmp = f.path_;
  tmp += ".discard.tmp";
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return last_os_error();
  auto fail = [&](ov::Error e) {
    ::close(out);
    ::unlink(tmp.c_str());
    return ov::Status(std::move(e));
  };
  struct stat old_st {};
  if (::fstat(f.fd_, &old_st) == 0) (void)::fchmod(out, old_st.st_mode & 07777);

  std::vector<char> buf(1 << 20);
  std::uint64_t pos = offset;
  std::uint64_t kept = 0;
  for (;;) {
    ssize_t n = ::pread(f.fd_, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    ov::Status st = write_all(out, buf.data(), static_cast<std::size_t>(n));
    if (!st.ok()) return fail(st.error());
    pos += static_cast<std::uint64_t>(n);
    kept += static_cast<std::uint64_t>(n);
  }
  if (ov::Status st = fsync_fd(out); !st.ok()) return fail(st.error());
  if (::rename(tmp.c_str(), f.path_.c_str()) != 0) return fail(last_os_error());

  // The new file is in place; continue on it.
  struct stat new_st {};
  (void)::fstat(out, &new_st);
  ::close(f.fd_);
  f.fd_ = out;
  f.length_ = kept;
  f.file_id_ = static_cast<std::uint64_t>(new_st.st_ino);
  if (::lseek(out, 0, SEEK_END) < 0) return last_os_error();
  return fsync_dir_of(f.path_);
}

}  // namespace ov::persist
