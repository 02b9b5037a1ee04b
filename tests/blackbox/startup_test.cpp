// Start-up behaviour of the server process, observed from outside.
#include <gtest/gtest.h>

#include <fstream>

#include "support/server_process.hpp"

using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;

TEST(Startup, RefusesWithoutAuthPolicy) {
  // Values of ORVANE_ALLOW_INSECURE that must not count as an opt-out.
  for (const char* v : {"", "yes", " 1", "0", "on"}) {
    ServerOptions o;
    if (*v) o.env["ORVANE_ALLOW_INSECURE"] = v;
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 2) << "value '" << v << "'";
    EXPECT_NE(p.stderr_text().find("error: no auth secret configured — refusing to start."), std::string::npos);
    EXPECT_EQ(p.stdout_text().find("Starting orvane-server"), std::string::npos) << "no banner before refusal";
  }
}

TEST(Startup, OptOutRunsAndStopsOnInterrupt) {
  ScratchDir dir("startup");
  ServerOptions o;
  o.env["ORVANE_ALLOW_INSECURE"] = "TRUE";
  o.args = {"--persist-dir", dir.path().string(), "--tcp-addr", "127.0.0.1:1"};
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Acquired single-writer lock on persist dir")) << p.stdout_text() << p.stderr_text();
  std::string out = p.stdout_text();
  EXPECT_NE(out.find("  Auth: disabled"), std::string::npos);
  EXPECT_NE(out.find("SECURITY: running WITHOUT authentication"), std::string::npos);
  EXPECT_NE(out.find(" and TCP 127.0.0.1:1 is trusted"), std::string::npos);
  // The lock file names the holder.
  std::ifstream lock(dir.path() / "engine.lock");
  std::string pid;
  lock >> pid;
  EXPECT_EQ(pid, std::to_string(p.pid()));

  EXPECT_EQ(p.interrupt_and_wait(), 0);
  EXPECT_NE(p.stdout_text().find("Shutdown complete"), std::string::npos);
}

TEST(Startup, SecondServerOnSameDirectoryIsRefused) {
  ScratchDir dir("lock");
  ServerOptions o;
  o.args = {"--persist-dir", dir.path().string(), "--auth-secret", " "};
  ServerProcess first(o);
  ASSERT_TRUE(first.wait_for_stdout("Acquired single-writer lock"));
  EXPECT_NE(first.stdout_text().find("  Auth: enabled"), std::string::npos);
  EXPECT_EQ(first.stdout_text().find("SECURITY:"), std::string::npos);

  ServerProcess second(o);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("error: persist dir " + dir.path().string() +
                                      " is already locked by another orvane engine"),
            std::string::npos)
      << second.stderr_text();
  // The refused attempt does not overwrite the holder's pid, and the first runs on.
  std::ifstream lock(dir.path() / "engine.lock");
  std::string pid;
  lock >> pid;
  EXPECT_EQ(pid, std::to_string(first.pid()));
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(first.interrupt_and_wait(), 0);
}

TEST(Startup, CommandLineErrorsAndHelp) {
  {
    ServerOptions o;
    o.args = {"--help"};
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.stdout_text().find("--checkpoint-interval"), std::string::npos);
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"--no-such-option"},
                                       std::vector<std::string>{"--checkpoint-interval", "abc"}}) {
    ServerOptions o;
    o.args = bad;
    o.args.push_back("--allow-insecure");
    ServerProcess p(o);
    EXPECT_EQ(p.wait_exit(), 2) << bad[0];
    EXPECT_FALSE(p.stderr_text().empty());
  }
}
