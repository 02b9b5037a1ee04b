#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace ov::testing {

std::string server_binary() {
  const char* s = std::getenv("OV_SERVER_UNDER_TEST");
  return s && *s ? std::string(s) : std::string(OV_SERVER_BINARY);
}

namespace {

// Whether 127.0.0.1:`port` can be bound right now.
bool bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports handed out are taken below the kernel's ephemeral range, so the
// outgoing connections of other processes never take one before the
// server binds it.
std::pair<uint32_t, uint32_t> candidate_range() {
  uint32_t lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  if (lo >= 11024) return {10000, lo - 1};
  if (hi <= 64511) return {hi + 1, 65535};
  return {1024, 65535};
}

// Takes (F_WRLCK) or gives back (F_UNLCK) the lock byte of `port`, without
// waiting; false when another process holds it.
bool port_lock(int fd, uint16_t port, short type) {
  if (fd < 0) return true;
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = port;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

uint16_t free_loopback_port() {
  // Every test process of every build on this host draws from the same
  // ports; a byte lock per port in one shared file keeps a port this
  // process handed out from being handed to another until this process
  // ends, however long its server takes to bind.
  static std::mutex mu;
  static std::set<uint16_t> mine;
  static const int lock_fd = ::open("/tmp/ov-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  const auto [lo, hi] = candidate_range();
  std::uniform_int_distribution<uint32_t> pick(lo, hi);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto port = uint16_t(pick(rng));
    if (mine.count(port)) continue;
    if (!port_lock(lock_fd, port, F_WRLCK)) continue;  // another process holds it
    if (!bindable(port)) {
      port_lock(lock_fd, port, F_UNLCK);
      continue;
    }
    mine.insert(port);
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

ServerProcess::ServerProcess(ServerOptions opts) : io_dir_("server-io") {
  std::string out = (io_dir_.path / "stdout").string();
  std::string err = (io_dir_.path / "stderr").string();
  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "HOME", "TMPDIR"})
    if (const char* v = std::getenv(keep); v && !opts.env.count(keep))  // the test's own value wins
      env_strings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{opts.binary};
  argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());

  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork() failed");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Signals blocked in the test process must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

namespace {
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string ServerProcess::stdout_text() const { return read_file(io_dir_.path / "stdout"); }
std::string ServerProcess::stderr_text() const { return read_file(io_dir_.path / "stderr"); }

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServerProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stdout_text().find(needle) != std::string::npos) return true;
    if (wait_exit(std::chrono::milliseconds(0))) return stdout_text().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> ServerProcess::interrupt_and_wait(std::chrono::milliseconds timeout) {
  if (!status_) ::kill(pid_, SIGINT);
  return wait_exit(timeout);
}

void ServerProcess::kill_now() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

}  // namespace ov::testing
