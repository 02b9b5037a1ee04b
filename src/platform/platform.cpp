#include "platform/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ov::platform {
namespace fs = std::filesystem;

unsigned processor_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

namespace {
std::optional<uint64_t> meminfo_kib(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') {
      std::istringstream ss(line.substr(klen + 1));
      uint64_t kib = 0;
      if (ss >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}
std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

void make_new_files_private() { ::umask(077); }

std::optional<uint64_t> total_memory_bytes() { return meminfo_kib("MemTotal"); }
std::optional<uint64_t> available_memory_bytes() { return meminfo_kib("MemAvailable"); }
uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

Result<FileLock> FileLock::acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot open lock file " + path.string() + ": " + errno_text(errno), ErrorCode::CannotOpen);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    std::string holder;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string s(buf, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos)
        holder = " (held by pid " + s + ")";
    }
    ::close(fd);
    if (e == EWOULDBLOCK)
      return Error("lock file " + path.string() + " is held by another process" + holder);
    return Error("cannot lock " + path.string() + ": " + errno_text(e));
  }
  // The pid is a hint for whoever finds the lock taken; the lock itself is
  // what counts, so a failure to record it is ignored.
  std::string pid = std::to_string(process_id()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n;
    do {
      n = ::pwrite(fd, pid.data(), pid.size(), 0);
    } while (n < 0 && errno == EINTR);
    (void)::fsync(fd);
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
FileLock::~FileLock() { release(); }
void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {
sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_interrupt_signals() {
  sigset_t set = interrupt_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
}

int wait_interrupt(std::chrono::milliseconds timeout) {
  sigset_t set = interrupt_set();
  timespec ts{static_cast<time_t>(timeout.count() / 1000),
              static_cast<long>((timeout.count() % 1000) * 1000000)};
  for (;;) {
    int s = ::sigtimedwait(&set, nullptr, &ts);
    if (s > 0) return s;
    if (errno == EINTR) continue;
    return 0;
  }
}

void raise_interrupt() { ::kill(::getpid(), SIGTERM); }

namespace {
fs::path env_dir(const char* var, const char* home_rel, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v) return fs::path(v);
  if (home_rel) {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / home_rel;
  }
  return fs::path(fallback);
}
}  // namespace

fs::path temp_dir() { return env_dir("TMPDIR", nullptr, "/tmp"); }
fs::path local_data_dir() { return env_dir("XDG_DATA_HOME", ".local/share", "/tmp"); }
fs::path config_dir() { return env_dir("XDG_CONFIG_HOME", ".config", "/tmp"); }

int64_t wall_clock_unix_nanos() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t wall_clock_unix_millis() { return wall_clock_unix_nanos() / 1000000; }
int64_t monotonic_nanos() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace ov::platform
