// Runs orvane_server as a child process for black-box tests: given
// arguments and environment, stdout/stderr captured to files, stopped by an
// interrupt (or killed) when the test is done.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "ov/util/testing/temp_dir.hpp"

namespace ov::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();

// A fresh scratch directory under the system temporary directory, removed
// by the destructor.
struct ScratchDir : ov::util::testing::TempDir {
  explicit ScratchDir(const std::string& tag) : TempDir("ov-test-" + tag) {}
};

// The server binary of this build, or the one OV_SERVER_UNDER_TEST names
// (to run the same tests or benchmarks against another build).
std::string server_binary();

struct ServerOptions {
  std::vector<std::string> args;
  // Variables set for the child on top of a minimal clean environment
  // (PATH, HOME, TMPDIR are inherited; nothing else).
  std::map<std::string, std::string> env;
  std::string binary = server_binary();
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions opts);
  ~ServerProcess();  // kills the child if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until stdout contains `needle` (true) or the time runs out or the
  // process ends (false).
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; returns its exit status (128+signal when
  // killed by a signal), or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends SIGINT (a console interrupt) and waits for the exit status.
  std::optional<int> interrupt_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill_now();  // SIGKILL, for crash tests
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  ScratchDir io_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace ov::testing
