#include "persist/wal_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "test_support.hpp"

namespace ov::persist {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WalFile, OpenCreatesOrKeepsAndAppendsAtEnd) {
  TempDir dir;
  auto p = dir.path / "g.wal";
  {
    auto f = open_wal_file(p);
    ASSERT_TRUE(f.ok()) << f.message();
    EXPECT_EQ(f->length(), 0u);
    EXPECT_TRUE(std::filesystem::exists(p));
  }
  write_file(p, std::string(100, 'z'));
  auto f = open_wal_file(p);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->length(), 100u);
  ASSERT_TRUE(append_wal_record(*f, "abc").ok());
  EXPECT_EQ(f->length(), 107u);
  ASSERT_TRUE(append_wal_record(*f, "").ok());
  EXPECT_EQ(f->length(), 111u);
  EXPECT_EQ(read_file(p), std::string(100, 'z') + bytes({3, 0, 0, 0}) + "abc" + bytes({0, 0, 0, 0}));

  auto missing_dir = open_wal_file(dir.path / "no-such-dir" / "g.wal");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.message().find("os error"), std::string::npos);
}

TEST(WalFile, DiscardPrefix) {
  TempDir dir;
  auto p = dir.path / "g.wal";
  auto f = open_wal_file(p);
  ASSERT_TRUE(f.ok());
  std::string big(300, 'q');
  ASSERT_TRUE(append_wal_record(*f, "one").ok());    // bytes 0..6
  ASSERT_TRUE(append_wal_record(*f, "two!").ok());   // bytes 7..14
  ASSERT_TRUE(append_wal_record(*f, big).ok());      // bytes 15..318
  const std::string all = read_file(p);
  ASSERT_EQ(all.size(), 319u);

  ASSERT_TRUE(discard_wal_prefix(*f, 0).ok());  // rewrites the whole file unchanged
  EXPECT_EQ(read_file(p), all);
  EXPECT_EQ(f->length(), 319u);

  ASSERT_TRUE(discard_wal_prefix(*f, 7).ok());
  EXPECT_EQ(read_file(p), all.substr(7));
  EXPECT_EQ(f->length(), 312u);
  // Appends continue at the new end of the replaced file.
  ASSERT_TRUE(append_wal_record(*f, "x").ok());
  EXPECT_EQ(read_file(p), all.substr(7) + bytes({1, 0, 0, 0}) + "x");
  EXPECT_EQ(f->length(), 317u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "g.wal.discard.tmp"));

  ASSERT_TRUE(discard_wal_prefix(*f, f->length()).ok());
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(f->length(), 0u);
  ASSERT_TRUE(append_wal_record(*f, "y").ok());
  EXPECT_EQ(read_file(p), bytes({1, 0, 0, 0}) + "y");
  ASSERT_TRUE(discard_wal_prefix(*f, 1000).ok());
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
}

TEST(WalFile, OversizedPayloadIsRefusedWithoutWriting) {
  TempDir dir;
  auto f = open_wal_file(dir.path / "g.wal");
  ASSERT_TRUE(f.ok());
  const std::size_t size = (std::size_t{1} << 32) + 1;
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto st = append_wal_record(*f, std::string_view(static_cast<const char*>(m), size - 1));  // exactly 2^32
  ::munmap(m, size);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(f->length(), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir.path / "g.wal"), 0u);
}

TEST(WalFile, FailedAppendLeavesNoPartRecordBeforeTheNext) {
  TempDir dir;
  auto p = dir.path / "g.wal";
  auto f = open_wal_file(p);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(append_wal_record(*f, "ok").ok());  // 6 bytes

  // A file-size limit makes the payload write fail part-way.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit lim = old_limit;
  lim.rlim_cur = 12;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = append_wal_record(*f, std::string(20, 'p'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(f->length(), 6u);

  ASSERT_TRUE(append_wal_record(*f, "next").ok());
  EXPECT_EQ(read_file(p), bytes({2, 0, 0, 0}) + "ok" + bytes({4, 0, 0, 0}) + "next");
  EXPECT_EQ(f->length(), 14u);
}

}  // namespace
}  // namespace ov::persist
