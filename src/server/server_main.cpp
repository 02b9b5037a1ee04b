#include "server/server_main.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "ov/util/log.hpp"
#include "ov/util/result.hpp"
#include "platform/platform.hpp"
#include "server/config/args.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace ov::server {
namespace {
constexpr const char* kTarget = "orvane_server";

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s(v);
  if (s == "1") return true;
  if (s.size() != 4) return false;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "true";
}

std::string default_socket_path() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    fs::path dir = fs::path(local) / "orvane";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure is ignored; the path is used anyway
    return (dir / "engine.sock").string();
  }
  for (const char* var : {"TEMP", "TMP"}) {
    if (const char* t = std::getenv(var); t && *t) return (fs::path(t) / "orvane.sock").string();
  }
  return (ov::platform::temp_dir() / "orvane.sock").string();
}

Result<ov::platform::FileLock> lock_persist_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  fs::path lock_path = fs::path(dir) / "engine.lock";
  auto lock = ov::platform::FileLock::acquire(lock_path);
  if (!lock.ok()) {
    if (lock.message().rfind("cannot open", 0) == 0)
      return Error("cannot open " + lock_path.string() + ": " + lock.message());
    return Error("persist dir " + dir +
                 " is already locked by another orvane engine — refusing to start a second engine on "
                 "the same --persist-dir (they would clobber each other's snapshots). Stop the other engine first.");
  }
  return std::move(lock).value();
}

struct MainState {
  Args args;
  std::string socket_path;
  HostResources host;
  std::optional<ov::platform::FileLock> persist_lock;
};

asio::awaitable<Status> server_main(std::vector<std::string> argv, asio::thread_pool& blocking) {
  // 1. Logging.
  ov::log::init_stdout(ov::log::Level::Info);
  // 2. Command line.
  ParseOutcome po = parse_args(argv);
  if (po.exit_status) {
    std::fputs(po.out.c_str(), stdout);
    std::fputs(po.err.c_str(), stderr);
    exit_now(*po.exit_status);
  }
  MainState st;
  st.args = std::move(po.args);
  // 3. Local-socket path.
  st.socket_path = st.args.socket_path ? *st.args.socket_path : default_socket_path();
  // 4. Authentication policy.
  bool opt_out = st.args.allow_insecure || env_true("ORVANE_ALLOW_INSECURE");
  if (!opt_out && st.args.auth_secret.empty()) {
    std::fputs(
        "error: no auth secret configured — refusing to start.\n"
        "Set GRAPH_SERVICE_AUTH_SECRET (or pass --auth-secret) to enable HMAC-SHA256 authentication.\n"
        "To intentionally run unauthenticated (development only), pass --allow-insecure or set "
        "ORVANE_ALLOW_INSECURE=1.\n",
        stderr);
    exit_now(2);
  }
  // 5-8. Banner.
  ov::log::info(kTarget, "Starting orvane-server");
  ov::log::info(kTarget, "  UDS: {}", st.socket_path);
  st.host = host_resources();
  ov::log::info(kTarget, "  Capacity: {} cpu(s), {} MiB RAM, tier {} (auto-sizing inflight/WAL/node-cap defaults)",
                st.host.cpus, st.host.total_memory_bytes / 1048576, host_tier_name(st.host.tier));
  if (st.args.tcp_addr) ov::log::info(kTarget, "  TCP: {}", *st.args.tcp_addr);
  bool auth_on = !st.args.auth_secret.empty();
  ov::log::info(kTarget, "  Auth: {}", auth_on ? "enabled" : "disabled");
  if (!auth_on) {
    ov::log::warn(kTarget,
                  "SECURITY: running WITHOUT authentication (insecure opt-out is set). Every connection to UDS "
                  "{}{} is trusted unconditionally. Do NOT expose this server beyond localhost.",
                  st.socket_path, st.args.tcp_addr ? " and TCP " + *st.args.tcp_addr : std::string());
  }
  // 9. Persistence-directory lock.
  if (st.args.persist_dir) {
    auto lock = lock_persist_dir(*st.args.persist_dir);
    if (!lock.ok()) {
      std::fprintf(stderr, "error: %s\n", lock.message().c_str());
      exit_now(1);
    }
    st.persist_lock.emplace(std::move(lock).value());
    ov::log::info(kTarget, "Acquired single-writer lock on persist dir {}", *st.args.persist_dir);
  }

  // Run until a console interrupt or termination request; the waiter runs
  // on the blocking pool so no worker thread sleeps in a system call.
  int sig = co_await asio::co_spawn(
      blocking,
      []() -> asio::awaitable<int> {
        for (;;) {
          int s = ov::platform::wait_interrupt(std::chrono::milliseconds(500));
          if (s != 0) co_return s;
        }
      },
      asio::use_awaitable);
  ov::log::info(kTarget, "Received signal {}, shutting down", sig);
  ov::log::info(kTarget, "Shutdown complete");
  co_return Status{};
}
}  // namespace

int start_runtime(const std::vector<std::string>& argv) {
  // Interrupts are delivered to one waiting thread, never asynchronously.
  ov::platform::block_interrupt_signals();
  unsigned n = ov::platform::processor_count();
  if (n == 0) n = 2;
  unsigned workers = std::max(n, 2u);
  unsigned blocking_threads = n >= 3 ? 2 * n : 4;
  try {
    asio::io_context io(static_cast<int>(workers));
    asio::thread_pool blocking(blocking_threads);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    auto fut = asio::co_spawn(io, server_main(argv, blocking), asio::use_future);
    Status result = fut.get();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    blocking.stop();
    blocking.join();
    std::fflush(stdout);
    if (!result.ok()) {
      std::fprintf(stderr, "Error: %s\n", result.message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace ov::server
