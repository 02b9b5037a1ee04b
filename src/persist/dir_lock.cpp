#include "persist/dir_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace ov::persist {
namespace fs = std::filesystem;

ov::Result<ov::platform::FileLock> lock_persist_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ov::Error(ec.message());
  const fs::path lock_path = fs::path(dir) / "engine.lock";
  // Created here first so that the file gets owner-only permissions.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto lock = ov::platform::FileLock::acquire(lock_path);
  if (lock.ok()) return std::move(lock).value();
  const std::string& msg = lock.message();
  const std::string held_prefix = "lock file " + lock_path.string() + " is held by another process";
  if (msg.rfind(held_prefix, 0) == 0)
    return ov::Error("persist dir " + dir +
                     " is already locked by another orvane engine — refusing to start a second engine on the same "
                     "--persist-dir (they would clobber each other's snapshots). Stop the other engine first.");
  const std::string open_prefix = "cannot open lock file " + lock_path.string() + ": ";
  if (msg.rfind(open_prefix, 0) == 0)
    return ov::Error("cannot open " + lock_path.string() + ": " + msg.substr(open_prefix.size()));
  return ov::Error(msg);
}

}  // namespace ov::persist
