#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "ov/util/durable_file.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using ov::util::replace_file_durably;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
}  // namespace

TEST(DurableFile, ReplacesWholeAndLeavesNoTemporary) {
  ov::util::testing::TempDir d("ov-util-durable");
  const fs::path p = d.path / "manifest.json";
  ASSERT_TRUE(replace_file_durably(p, "one").ok());
  ASSERT_TRUE(replace_file_durably(p, std::string_view("t\0o!", 4)).ok());
  EXPECT_EQ(slurp(p), std::string("t\0o!", 4));
  const std::vector<std::uint8_t> empty;
  ASSERT_TRUE(replace_file_durably(d.path / "empty.bin", empty).ok());
  EXPECT_EQ(fs::file_size(d.path / "empty.bin"), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.bin", "manifest.json"}));
}

// The server's files are private whatever stood at the path or its
// temporary before (an older build wrote 0644; a crash can leave a temp).
TEST(DurableFile, AlwaysOwnerOnly) {
  ov::util::testing::TempDir d("ov-util-durable");
  const fs::path p = d.path / "x.bin";
  { std::ofstream(p) << "old"; }
  { std::ofstream(d.path / "x.bin.tmp") << "torn"; }
  fs::permissions(p, fs::perms(0644));
  fs::permissions(d.path / "x.bin.tmp", fs::perms(0666));
  ASSERT_TRUE(replace_file_durably(p, "new").ok());
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(d.path / "x.bin.tmp"));
}

TEST(DurableFile, FailureLeavesTargetAndNamesTheOsError) {
  ov::util::testing::TempDir d("ov-util-durable");
  auto missing = replace_file_durably(d.path / "no-such-dir" / "x", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");

  // A directory in the way: the rename fails and the temporary goes away.
  fs::create_directory(d.path / "taken");
  fs::create_directory(d.path / "taken" / "inner");
  ASSERT_FALSE(replace_file_durably(d.path / "taken", "y").ok());
  EXPECT_TRUE(fs::is_directory(d.path / "taken" / "inner"));
  EXPECT_FALSE(fs::exists(d.path / "taken.tmp"));
}

TEST(TempDir, FreshPrivateAndRemoved) {
  fs::path kept;
  {
    ov::util::testing::TempDir a("ov-util-tempdir"), b("ov-util-tempdir");
    EXPECT_NE(a.path, b.path);
    EXPECT_TRUE(fs::is_empty(a.path));
    EXPECT_EQ(mode_of(a.path), 0700u);
    { std::ofstream(a.path / "f") << "x"; }
    kept = a.path;
  }
  EXPECT_FALSE(fs::exists(kept));
}
