#include "ov/stores/kv.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ov/util/testing/temp_dir.hpp"

using namespace ov::stores;
using ov::util::testing::TempDir;

namespace {

// Runs the same checks on the in-memory and the file-backed form.
class KvStoreBoth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = open_kv_store(GetParam() ? std::optional<std::string>(dir_.str() + "/nested/kv") : std::nullopt);
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = *s;
  }
  TempDir dir_;
  KvStore store_;
};

std::optional<std::string> get(const KvStore& s, std::string_view ns, std::string_view k) {
  auto r = kv_get(s, ns, k);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? *r : std::nullopt;
}

}  // namespace

TEST_P(KvStoreBoth, GetPutDelete) {
  EXPECT_EQ(get(store_, "ns", "k"), std::nullopt);
  ASSERT_TRUE(kv_put(store_, "ns", "k", "").ok());
  EXPECT_EQ(get(store_, "ns", "k"), std::optional<std::string>(""));  // present, empty
  ASSERT_TRUE(kv_put(store_, "ns", "k", "v2").ok());
  EXPECT_EQ(get(store_, "ns", "k"), std::optional<std::string>("v2"));
  ASSERT_TRUE(kv_put(store_, "", "", "root").ok());
  EXPECT_EQ(get(store_, "", ""), std::optional<std::string>("root"));

  EXPECT_FALSE(*kv_delete_keys(store_, "ns", "absent"));
  EXPECT_TRUE(*kv_delete_keys(store_, "ns", "k"));
  EXPECT_FALSE(*kv_delete_keys(store_, "ns", "k"));
  EXPECT_EQ(get(store_, "ns", "k"), std::nullopt);
}

TEST_P(KvStoreBoth, ScanOrderPrefixesAndLimits) {
  const std::string zero("k\0", 2);
  for (auto [ns, k] : std::vector<std::pair<std::string, std::string>>{
           {"a", "x1"}, {"a", "x2"}, {"a", "y"}, {"ab", "x0"}, {"a", "k"}, {"a", zero}, {"", "x"},
           {"a", "x\xFF"}, {"a", "x"}}) {
    ASSERT_TRUE(kv_put(store_, ns, k, ns + "|" + k).ok());
  }
  auto keys = [&](std::string_view ns, std::string_view prefix, std::uint64_t limit) {
    auto r = kv_scan_prefix(store_, ns, prefix, limit);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    for (auto& [k, v] : *r) {
      EXPECT_EQ(v, std::string(ns) + "|" + k);
      out.push_back(k);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys("a", "", 0), (V{"k", zero, "x", "x1", "x2", "x\xFF", "y"}));
  EXPECT_EQ(keys("a", "", 1), (V{"k"}));
  EXPECT_EQ(keys("a", "x", 0), (V{"x", "x1", "x2", "x\xFF"}));
  EXPECT_EQ(keys("a", "x", 2), (V{"x", "x1"}));
  EXPECT_EQ(keys("a", zero, 0), (V{zero}));
  EXPECT_EQ(keys("ab", "", 0), (V{"x0"}));  // "a" and "ab" never mix
  EXPECT_EQ(keys("ab", "x", 0), (V{"x0"}));
  EXPECT_EQ(keys("", "", 0), (V{"x"}));
  EXPECT_EQ(keys("b", "", 0), V{});
  EXPECT_EQ(keys("a", "z", 0), V{});
}

TEST_P(KvStoreBoth, CompareAndSet) {
  auto cas = [&](std::optional<std::string_view> expected, std::optional<std::string> next) {
    auto r = kv_compare_and_set(store_, "ns", "k", expected, std::move(next));
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() && *r;
  };
  EXPECT_TRUE(cas(std::nullopt, std::nullopt));  // absent == absent, nothing to do
  EXPECT_EQ(get(store_, "ns", "k"), std::nullopt);
  EXPECT_TRUE(cas(std::nullopt, "v1"));
  EXPECT_FALSE(cas(std::nullopt, "v2"));  // exists now
  EXPECT_FALSE(cas("other", "v2"));
  EXPECT_FALSE(cas("", "v2"));            // empty value is not absence
  EXPECT_TRUE(cas("v1", "v2"));
  EXPECT_EQ(get(store_, "ns", "k"), std::optional<std::string>("v2"));
  EXPECT_TRUE(cas("v2", std::nullopt));   // delete
  EXPECT_EQ(get(store_, "ns", "k"), std::nullopt);
  EXPECT_FALSE(cas("v2", "v3"));
}

// Pairs longer than the file's key limit behave like any other pair.
TEST_P(KvStoreBoth, LongKeysKeepOrderAndIdentity) {
  const std::string base(520, 'p');
  const std::vector<std::string> ks = {base + "b", base + "a", base, base + std::string(1, '\0'),
                                       std::string(499, 'p'), "q", base + "a" + std::string(300, 'z')};
  for (const auto& k : ks) ASSERT_TRUE(kv_put(store_, "ns", k, "v" + std::to_string(k.size())).ok());
  ASSERT_TRUE(kv_put(store_, std::string(600, 'n'), base, "other-ns").ok());
  for (const auto& k : ks) EXPECT_EQ(get(store_, "ns", k), std::optional<std::string>("v" + std::to_string(k.size())));
  EXPECT_EQ(get(store_, "ns", base + "c"), std::nullopt);
  EXPECT_EQ(get(store_, std::string(600, 'n'), base), std::optional<std::string>("other-ns"));

  auto keys = [&](std::string_view prefix, std::uint64_t limit) {
    std::vector<std::string> out;
    auto r = kv_scan_prefix(store_, "ns", prefix, limit);
    EXPECT_TRUE(r.ok());
    for (auto& [k, v] : *r) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  const V all = {std::string(499, 'p'), base, base + std::string(1, '\0'), base + "a",
                 base + "a" + std::string(300, 'z'), base + "b", "q"};
  EXPECT_EQ(keys("", 0), all);
  EXPECT_EQ(keys("p", 3), (V{all[0], all[1], all[2]}));
  EXPECT_EQ(keys(base, 0), (V{all[1], all[2], all[3], all[4], all[5]}));
  EXPECT_EQ(keys(base + "a", 0), (V{all[3], all[4]}));
  EXPECT_EQ(keys(base + "a", 1), (V{all[3]}));

  EXPECT_TRUE(*kv_compare_and_set(store_, "ns", base + "a", std::string_view("v521"), "changed"));
  EXPECT_EQ(get(store_, "ns", base + "a"), std::optional<std::string>("changed"));
  EXPECT_TRUE(*kv_delete_keys(store_, "ns", base + "a"));
  EXPECT_FALSE(*kv_delete_keys(store_, "ns", base + "a"));
  EXPECT_EQ(get(store_, "ns", base + "b"), std::optional<std::string>("v521"));
  for (const auto& k : ks) (void)kv_delete_keys(store_, "ns", k);
  EXPECT_EQ(keys("", 0), V{});
}

INSTANTIATE_TEST_SUITE_P(Forms, KvStoreBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(KvStoreFile, SurvivesReopenAndConcurrentCas) {
  TempDir dir;
  {
    auto s = open_kv_store(dir.str());
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(kv_put(*s, "n", "counter", "0").ok());
    // Increments by compare-and-set from several threads never lose one.
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          for (;;) {
            auto cur = kv_get(*s, "n", "counter");
            ASSERT_TRUE(cur.ok());
            std::string next = std::to_string(std::stoi(**cur) + 1);
            auto r = kv_compare_and_set(*s, "n", "counter", **cur, next);
            ASSERT_TRUE(r.ok());
            if (*r) break;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  auto s = open_kv_store(dir.str());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*kv_get(*s, "n", "counter"), std::optional<std::string>("100"));
  EXPECT_FALSE(s->in_memory());
}

TEST(KvStoreFile, OpenFailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  std::filesystem::create_directories(dir.path);
  { std::FILE* f = std::fopen((dir.path / "file").c_str(), "w"); std::fclose(f); }
  auto s = open_kv_store((dir.path / "file" / "sub").string());
  EXPECT_FALSE(s.ok());
}
