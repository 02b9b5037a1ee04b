// The operating-system layer: host facts, process identity, the
// single-writer directory lock, interrupt delivery, well-known directories
// and clocks. Everything above this layer stays portable.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ov/util/result.hpp"

namespace ov::platform {

// Online processor count; 0 when it cannot be read (callers apply their
// own fallback, e.g. treating 0 as 2).
unsigned processor_count();
// Total physical memory in bytes from /proc/meminfo; nullopt when unknown.
std::optional<uint64_t> total_memory_bytes();
// Memory currently available to new work (MemAvailable); nullopt when unknown.
std::optional<uint64_t> available_memory_bytes();
uint32_t process_id();

// An exclusive, non-blocking lock on a whole file, held for the life of the
// object. flock() is used rather than fcntl() record locks, because those
// are dropped when *any* descriptor of the file in the process is closed.
// The holder's process id is written into the file.
class FileLock {
 public:
  // Fails with a message naming the path (and the holder's pid when the
  // file names one) if another holder has it.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  FileLock(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Files and directories the process creates from now on are its user's
// alone (0600 and 0700 at the most, whatever mode their creator asks for):
// the data files hold every graph. Call before any thread starts.
void make_new_files_private();

// Interrupt delivery (console Ctrl-C = SIGINT, and SIGTERM). Call
// block_interrupt_signals() in main before any thread starts so that every
// thread inherits the mask; then one thread waits for them.
void block_interrupt_signals();
// Waits up to `timeout` for SIGINT or SIGTERM; returns the signal number or
// 0 on time-out.
int wait_interrupt(std::chrono::milliseconds timeout);
// Sends SIGTERM to this process (used to wake the waiter on shutdown).
void raise_interrupt();

// Well-known directories (the local stand-ins for per-user known folders).
std::filesystem::path temp_dir();        // $TMPDIR or /tmp
std::filesystem::path local_data_dir();  // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path config_dir();      // $XDG_CONFIG_HOME or ~/.config

// Clocks.
int64_t wall_clock_unix_nanos();   // CLOCK_REALTIME
int64_t wall_clock_unix_millis();
int64_t monotonic_nanos();         // CLOCK_MONOTONIC

}  // namespace ov::platform
