#include "ov/ann/persist.hpp"

#include <gtest/gtest.h>

#include "ov/util/durable_file.hpp"
#include "ov/util/testing/temp_dir.hpp"

#include <fstream>
#include <random>

using namespace ov::ann;
namespace fs = std::filesystem;

namespace {

using ov::util::testing::TempDir;

IvfPqIndex small_index(std::size_t n) {
  std::mt19937 g(1);
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> data(300, std::vector<float>(8));
  for (auto& v : data)
    for (auto& x : v) x = nd(g);
  IvfPqParams p{8, 4, 2, 4, 1, 3};
  auto t = train(p, data);
  EXPECT_TRUE(t.ok());
  std::vector<AnnItem> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back({i * 10, data[i]});
  EXPECT_TRUE(add(*t, items).ok());
  return std::move(*t);
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void put_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

TEST(AnnPersist, RoundTripAndFileSizes) {
  TempDir dir;
  const fs::path sub = dir.path / "a" / "b";
  IvfPqIndex x = small_index(50);
  x.deleted[3] = 1;
  ASSERT_TRUE(save_index_files(x, sub).ok());
  const std::size_t n = 50, nr = x.rotation.size(), nc = x.centroids.size(), nb = x.codebooks.size();
  EXPECT_EQ(fs::file_size(sub / "meta.bin"), 104 + 4 * (nr + nc + nb) + 21 * n);
  EXPECT_EQ(fs::file_size(sub / "codes.bin"), n * x.m);
  EXPECT_EQ(fs::file_size(sub / "refine.bin"), n * x.dim);
  EXPECT_FALSE(fs::exists(sub / "meta.bin.tmp"));
  EXPECT_FALSE(fs::exists(sub / "codes.bin.tmp"));
  auto back = load_index_files(sub);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, x);

  // Saving again over the directory replaces the files.
  IvfPqIndex y = small_index(20);
  ASSERT_TRUE(save_index_files(y, sub).ok());
  EXPECT_EQ(*load_index_files(sub), y);
}

TEST(AnnPersist, EmptyIndex) {
  TempDir dir;
  IvfPqIndex x = small_index(0);
  ASSERT_TRUE(save_index_files(x, dir.path).ok());
  EXPECT_EQ(fs::file_size(dir.path / "codes.bin"), 0u);
  EXPECT_EQ(fs::file_size(dir.path / "refine.bin"), 0u);
  EXPECT_EQ(fs::file_size(dir.path / "meta.bin"), 104 + 4 * (x.rotation.size() + x.centroids.size() + x.codebooks.size()));
  auto back = load_index_files(dir.path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 0u);
  EXPECT_EQ(back->lists.size(), x.nlist);
}

TEST(AnnPersist, DamagedDirectories) {
  TempDir dir;
  IvfPqIndex x = small_index(30);
  ASSERT_TRUE(save_index_files(x, dir.path).ok());
  const auto meta = file_bytes(dir.path / "meta.bin");

  auto extra = meta;
  extra.insert(extra.end(), {1, 2, 3});
  put_bytes(dir.path / "meta.bin", extra);
  EXPECT_TRUE(load_index_files(dir.path).ok());

  // Cut right after the ids sequence.
  const std::size_t ids_end = 104 + 4 * (x.rotation.size() + x.centroids.size() + x.codebooks.size()) - 40 +
                              8 * 2 + 4 * 30 * 2 + 8 * 30;
  put_bytes(dir.path / "meta.bin", std::vector<std::uint8_t>(meta.begin(), meta.begin() + ids_end));
  auto cut = load_index_files(dir.path);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.message(), "meta.bin: unexpected end of data");

  // A huge sequence count with no data behind it must fail, not allocate.
  std::vector<std::uint8_t> huge(meta.begin(), meta.begin() + 32);
  for (int i = 0; i < 8; ++i) huge.push_back(i == 7 ? 0x10 : 0);
  put_bytes(dir.path / "meta.bin", huge);
  EXPECT_FALSE(load_index_files(dir.path).ok());

  put_bytes(dir.path / "meta.bin", meta);
  auto codes = file_bytes(dir.path / "codes.bin");
  codes.pop_back();
  put_bytes(dir.path / "codes.bin", codes);
  auto shortcodes = load_index_files(dir.path);
  ASSERT_FALSE(shortcodes.ok());
  EXPECT_EQ(shortcodes.message(), "invalid index files: codes.bin length");

  ASSERT_TRUE(save_index_files(x, dir.path).ok());
  fs::remove(dir.path / "refine.bin");
  auto missing = load_index_files(dir.path);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("No such file"), std::string::npos);
}

TEST(AnnPersist, CompactIndex) {
  IvfPqIndex x = small_index(40);
  EXPECT_EQ(compact_index(x), x);
  x.deleted[0] = x.deleted[7] = x.deleted[39] = 1;
  IvfPqIndex c = compact_index(x);
  ASSERT_EQ(c.size(), 37u);
  std::size_t q = 0;
  for (std::size_t p = 0; p < 40; ++p) {
    if (x.deleted[p]) continue;
    EXPECT_EQ(c.ids[q], x.ids[p]);
    EXPECT_EQ(c.list_of[q], x.list_of[p]);
    EXPECT_TRUE(std::equal(c.codes.begin() + q * 2, c.codes.begin() + q * 2 + 2, x.codes.begin() + p * 2));
    EXPECT_TRUE(std::equal(c.refine_codes.begin() + q * 8, c.refine_codes.begin() + q * 8 + 8,
                           x.refine_codes.begin() + p * 8));
    ++q;
  }
  EXPECT_EQ(std::count(c.deleted.begin(), c.deleted.end(), 0), 37);
  std::fill(x.deleted.begin(), x.deleted.end(), 1);
  IvfPqIndex none = compact_index(x);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.codebooks, x.codebooks);
  EXPECT_EQ(none.lists.size(), x.nlist);
}

TEST(AnnPersist, ReadMapped) {
  TempDir dir;
  ASSERT_TRUE(ov::util::replace_file_durably(dir.path / "x.bin", std::string_view()).ok());
  EXPECT_TRUE(read_mapped(dir.path / "x.bin")->empty());
  ASSERT_TRUE(ov::util::replace_file_durably(dir.path / "x.bin", std::string_view("\1\2\3", 3)).ok());
  EXPECT_EQ(*read_mapped(dir.path / "x.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(read_mapped(dir.path / "missing.bin").ok());
}

TEST(AnnPersist, IdsFile) {
  TempDir dir;
  const fs::path p = dir.path / "ids.bin";
  const std::vector<std::string> ids{"node:1", "", "ünï"};
  ASSERT_TRUE(write_ids_file(p, ids).ok());
  EXPECT_EQ(*read_ids_file(p), ids);

  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {{1, 0, 0, 0, 0, 0, 0}, false, {}},                                  // shorter than 8 bytes
      {{1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'a'}, false, {}},              // entry runs past the end
      {{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a'}, false, {}},              // second entry missing
      {{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a', 9, 9}, true, {"a"}},      // trailing bytes ignored
      {{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0xFF, 'b'}, true, {"a\xEF\xBF\xBD" "b"}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false, {}},       // huge count, no entries
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    put_bytes(p, cases[i].bytes);
    auto r = read_ids_file(p);
    ASSERT_EQ(r.ok(), cases[i].ok) << "case " << i;
    if (r.ok()) EXPECT_EQ(*r, cases[i].want) << "case " << i;
    else EXPECT_EQ(r.message(), "corrupt ids.bin");
  }
}
