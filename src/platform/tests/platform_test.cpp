#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ov/util/testing/temp_dir.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;


TEST(Platform, HostFacts) {
  EXPECT_GT(ov::platform::processor_count(), 0u);
  auto mem = ov::platform::total_memory_bytes();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 64ull << 20);
  EXPECT_EQ(ov::platform::process_id(), static_cast<uint32_t>(::getpid()));
  auto a = ov::platform::monotonic_nanos();
  auto b = ov::platform::monotonic_nanos();
  EXPECT_LE(a, b);
  EXPECT_GT(ov::platform::wall_clock_unix_millis(), 1600000000000LL);
}

TEST(Platform, FileLockRefusesSecondHolder) {
  ov::util::testing::TempDir dir("ov-platform");
  const fs::path p = dir.path / "engine.lock";
  auto first = ov::platform::FileLock::acquire(p);
  ASSERT_TRUE(first.ok()) << first.message();
  std::ifstream in(p);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // Another process must be refused while we hold it. (A second flock in the
  // same process on a new descriptor is refused too.)
  auto second = ov::platform::FileLock::acquire(p);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("held by"), std::string::npos) << second.message();
  EXPECT_EQ(second.code(), ov::ErrorCode::None);

  pid_t child = ::fork();
  if (child == 0) {
    auto r = ov::platform::FileLock::acquire(p);
    ::_exit(r.ok() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // Closing an unrelated descriptor of the same file must not drop the lock.
  { std::ifstream again(p); }
  EXPECT_FALSE(ov::platform::FileLock::acquire(p).ok());

  first->release();
  auto third = ov::platform::FileLock::acquire(p);
  EXPECT_TRUE(third.ok());
}

// Start-up tells a lock it cannot create from one another engine holds by
// the code, not the wording.
TEST(Platform, FileLockThatCannotBeCreatedSaysSoByItsCode) {
  ov::util::testing::TempDir dir("ov-platform");
  std::ofstream(dir.path / "file") << "x";
  auto r = ov::platform::FileLock::acquire(dir.path / "file" / "engine.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ov::ErrorCode::CannotOpen);
  EXPECT_EQ(r.message().rfind("cannot open lock file ", 0), 0u) << r.message();
}

TEST(Platform, InterruptDelivery) {
  ov::platform::block_interrupt_signals();
  EXPECT_EQ(ov::platform::wait_interrupt(std::chrono::milliseconds(10)), 0);
  ov::platform::raise_interrupt();
  EXPECT_EQ(ov::platform::wait_interrupt(std::chrono::milliseconds(2000)), SIGTERM);
}
