#include "ov/kvs/kvs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ov::kvs;

namespace {

using ov::util::testing::TempDir;

std::string file_in(const TempDir& d, const std::string& name) { return (d.path / name).string(); }

Store must_open(const std::string& path, Options o = {}) {
  auto r = Store::open(path, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return std::move(r).value();
}

std::vector<std::pair<std::string, std::string>> collect(const Txn& t, const Table& tb, const Range& r) {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = t.scan(tb, r, [&](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
    return true;
  });
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.message());
  return out;
}

}  // namespace

TEST(KvsStore, ReopenKeepsCommittedDataOnly) {
  TempDir d;
  const std::string path = file_in(d, "a.kvs");
  {
    Store s = must_open(path, {.tables = {{"t"}}});
    auto tb = s.table("t").value();
    ASSERT_TRUE(s.update([&](WriteTxn& w) { return w.put(tb, "k1", "v1"); }, Durability::Immediate).ok());
    ASSERT_TRUE(s.update([&](WriteTxn& w) { return w.put(tb, "k2", "v2"); }, Durability::None).ok());
    auto w = s.begin_write().value();
    ASSERT_TRUE(w.put(tb, "k3", "never committed").ok());
    w.abort();
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + "-lock"));
  for (const std::string& f : {path, path + "-lock"}) {
    auto perms = fs::status(f).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
  }
  Store s = must_open(path);
  auto tb = s.table("t").value();
  auto r = s.begin_read().value();
  EXPECT_EQ(r.get(tb, "k1").value(), std::optional<std::string>("v1"));
  EXPECT_EQ(r.get(tb, "k2").value(), std::optional<std::string>("v2"));
  EXPECT_EQ(r.get(tb, "k3").value(), std::nullopt);
  EXPECT_EQ(r.count(tb).value(), 2u);
}

TEST(KvsStore, SameFileSharesOneEnvironment) {
  TempDir d;
  Store a = must_open(file_in(d, "s.kvs"), {.tables = {{"x"}}});
  // Another spelling of the same file, asking for one more table.
  Store b = must_open(file_in(d, "./s.kvs"), {.tables = {{"y"}}});
  Store c = must_open(file_in(d, "other.kvs"));
  EXPECT_TRUE(a.shares_env_with(b));
  EXPECT_FALSE(a.shares_env_with(c));
  // Both tables are visible through either handle.
  EXPECT_TRUE(a.find_table("y").value().has_value());
  EXPECT_TRUE(b.find_table("x").value().has_value());
  auto x = a.table("x").value();
  ASSERT_TRUE(a.update([&](WriteTxn& w) { return w.put(x, "k", "v"); }).ok());
  EXPECT_EQ(b.begin_read().value().get(x, "k").value(), std::optional<std::string>("v"));
}

TEST(KvsStore, MissingTablesAreReportedNotCreated) {
  TempDir d;
  const std::string path = file_in(d, "m.kvs");
  Store s = must_open(path);
  EXPECT_FALSE(s.find_table("nope").value().has_value());
  auto t = s.table("nope");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "kvs: table never created: nope");
  {
    auto r = s.begin_read().value();
    EXPECT_FALSE(r.find_table("nope").value().has_value());
  }
  // Opening with create=false fails with the same text.
  auto o = Store::open(path, {.tables = {{"nope", false}}});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.message(), "kvs: table never created: nope");

  // A table created in an aborted transaction does not exist afterwards.
  {
    auto w = s.begin_write().value();
    auto tb = w.open_table("temp").value();
    ASSERT_TRUE(w.put(tb, "a", "b").ok());
    EXPECT_TRUE(w.find_table("temp").value().has_value());
    w.abort();
  }
  EXPECT_FALSE(s.find_table("temp").value().has_value());
  // Created and committed: visible to later readers and to a reopen.
  {
    auto w = s.begin_write().value();
    auto tb = w.open_table("kept").value();
    ASSERT_TRUE(w.put(tb, "a", "b").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  EXPECT_TRUE(s.find_table("kept").value().has_value());
  EXPECT_FALSE(s.begin_write().value().open_table("absent", false).ok());
}

TEST(KvsStore, KeyLimitIsEnforcedWithoutHarmingTheTransaction) {
  TempDir d;
  Store s = must_open(file_in(d, "k.kvs"), {.tables = {{"t"}}});
  auto tb = s.table("t").value();
  auto w = s.begin_write().value();
  const std::string max_key(kMaxKeySize, 'a');
  const std::string long_key(kMaxKeySize + 1, 'a');
  EXPECT_TRUE(w.put(tb, max_key, "ok").ok());
  struct Case {
    const char* what;
    ov::Status st;
  };
  Case cases[] = {
      {"put long", w.put(tb, long_key, "x")},
      {"put empty", w.put(tb, "", "x")},
  };
  for (auto& c : cases) EXPECT_FALSE(c.st.ok()) << c.what;
  EXPECT_EQ(cases[0].st.message(), "kvs: key of 512 bytes exceeds the 511-byte key limit");
  EXPECT_EQ(cases[1].st.message(), "kvs: empty keys cannot be stored");
  EXPECT_FALSE(w.del(tb, long_key).ok());
  EXPECT_FALSE(w.get(tb, long_key).ok());
  EXPECT_FALSE(check_key(long_key).ok());
  EXPECT_TRUE(check_key(max_key).ok());
  // The transaction is still usable and commits the good write.
  ASSERT_TRUE(w.put(tb, "b", "2").ok());
  ASSERT_TRUE(w.commit().ok());
  auto r = s.begin_read().value();
  EXPECT_EQ(r.count(tb).value(), 2u);
  // Scans and seeks with an over-long bound do not fail.
  auto rows = collect(r, tb, Range::from(long_key));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "b");
}

TEST(KvsKeys, CompositeKeysOrderComponentByComponent) {
  using Tup = std::tuple<std::string, std::uint64_t, std::int64_t, std::string>;
  std::vector<Tup> tuples = {
      {"", 0, 0, ""},
      {"", 0, 0, std::string("\0", 1)},
      {"a", 0, -1, "x"},
      {"a", 0, 0, ""},
      {"a", 1, INT64_MIN, "z"},
      {"a", 256, INT64_MAX, ""},
      {"a", UINT64_MAX, 5, "b"},
      {std::string("a\0", 2), 0, 0, ""},
      {std::string("a\0b", 3), 0, 0, ""},
      {std::string("a\x01", 2), 0, 0, ""},
      {"ab", 0, 0, ""},
      {"b", 0, -100, "q"},
      {"b", 0, 100, "\xff\xff"},
      {"\xff", 7, 7, "\x00\x01"},
  };
  std::mt19937 rng(7);
  std::shuffle(tuples.begin(), tuples.end(), rng);
  auto enc = [](const Tup& t) {
    return key::Builder().str(std::get<0>(t)).u64(std::get<1>(t)).i64(std::get<2>(t)).str(std::get<3>(t)).take();
  };
  std::vector<Tup> by_tuple = tuples;
  std::sort(by_tuple.begin(), by_tuple.end());
  std::vector<Tup> by_bytes = tuples;
  std::sort(by_bytes.begin(), by_bytes.end(), [&](const Tup& a, const Tup& b) { return enc(a) < enc(b); });
  EXPECT_EQ(by_tuple, by_bytes);

  // Round trip through the reader, and through the store's own order.
  TempDir d;
  Store s = must_open(file_in(d, "o.kvs"), {.tables = {{"t"}}});
  auto tb = s.table("t").value();
  ASSERT_TRUE(s.update([&](WriteTxn& w) -> ov::Status {
                 for (auto& t : tuples) OV_TRY(w.put(tb, enc(t), "v"));
                 return {};
               }).ok());
  std::vector<Tup> stored;
  auto r = s.begin_read().value();
  ASSERT_TRUE(r.scan(tb, Range::all(), [&](std::string_view k, std::string_view) {
                 key::Reader rd(k);
                 Tup t{rd.str().value(), rd.u64().value(), rd.i64().value(), rd.str().value()};
                 EXPECT_TRUE(rd.done());
                 stored.push_back(t);
                 return true;
               }).ok());
  EXPECT_EQ(stored, by_tuple);
}

TEST(KvsKeys, ReaderRejectsMalformedKeys) {
  struct Case {
    std::string bytes;
    const char* what;
  };
  Case cases[] = {
      {"abc", "unterminated text"},
      {std::string("ab\0", 3), "text ends after the escape byte"},
      {std::string("a\0\x05", 3), "bad escape"},
  };
  for (auto& c : cases) EXPECT_FALSE(key::Reader(c.bytes).str().ok()) << c.what;
  EXPECT_FALSE(key::Reader("1234567").u64().ok());
  EXPECT_EQ(key::prefix_end("ab\xff"), std::optional<std::string>("ac"));
  EXPECT_EQ(key::prefix_end("\xff\xff"), std::nullopt);
}

TEST(KvsStore, RangePrefixAndReverseScans) {
  TempDir d;
  Store s = must_open(file_in(d, "r.kvs"), {.tables = {{"t"}}});
  auto tb = s.table("t").value();
  const std::vector<std::string> keys = {"a", "b1", "b2", "b3", "b\xff", "b\xff\xff", "c", "d"};
  ASSERT_TRUE(s.update([&](WriteTxn& w) -> ov::Status {
                 for (auto& k : keys) OV_TRY(w.put(tb, k, "v" + k));
                 return {};
               }).ok());
  auto r = s.begin_read().value();
  auto ks = [&](const Range& rg) {
    std::vector<std::string> out;
    for (auto& [k, v] : collect(r, tb, rg)) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Range range;
    V want;
  };
  std::vector<Case> cases;
  cases.push_back({"all", Range::all(), keys});
  cases.push_back({"all reversed", Range::all().reversed(), V(keys.rbegin(), keys.rend())});
  cases.push_back({"half open", Range::between("b2", "c"), V{"b2", "b3", "b\xff", "b\xff\xff"}});
  cases.push_back({"closed", Range::between("b2", "c", true), V{"b2", "b3", "b\xff", "b\xff\xff", "c"}});
  cases.push_back({"closed reversed", Range::between("b2", "c", true).reversed(),
                   V{"c", "b\xff\xff", "b\xff", "b3", "b2"}});
  cases.push_back({"half open reversed", Range::between("b1", "b3").reversed(), V{"b2", "b1"}});
  cases.push_back({"prefix", Range::with_prefix("b"), V{"b1", "b2", "b3", "b\xff", "b\xff\xff"}});
  cases.push_back({"prefix reversed", Range::with_prefix("b").reversed(), V{"b\xff\xff", "b\xff", "b3", "b2", "b1"}});
  cases.push_back({"prefix of 0xFF reversed", Range::with_prefix("b\xff").reversed(), V{"b\xff\xff", "b\xff"}});
  cases.push_back({"from", Range::from("c"), V{"c", "d"}});
  cases.push_back({"empty", Range::between("b4", "b5"), V{}});
  cases.push_back({"no match prefix", Range::with_prefix("zz").reversed(), V{}});
  for (auto& c : cases) EXPECT_EQ(ks(c.range), c.want) << c.what;

  // Early stop.
  int n = 0;
  ASSERT_TRUE(r.scan(tb, Range::all(), [&](std::string_view, std::string_view) { return ++n < 3; }).ok());
  EXPECT_EQ(n, 3);

  // Cursor positioning.
  auto c = r.cursor(tb).value();
  EXPECT_TRUE(c.seek("b25").value());
  EXPECT_EQ(c.key(), "b3");
  EXPECT_TRUE(c.seek_last_at_or_before("b25").value());
  EXPECT_EQ(c.key(), "b2");
  EXPECT_TRUE(c.seek_last_at_or_before("b2").value());
  EXPECT_EQ(c.key(), "b2");
  EXPECT_TRUE(c.prev().value());
  EXPECT_EQ(c.key(), "b1");
  EXPECT_EQ(c.value(), "vb1");
  EXPECT_FALSE(c.seek("e").value());
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(c.seek_last_at_or_before("e").value());
  EXPECT_EQ(c.key(), "d");
  EXPECT_FALSE(c.seek_last_at_or_before("0").value());
}

TEST(KvsStore, WriteOperationsReportPreviousValues) {
  TempDir d;
  Store s = must_open(file_in(d, "w.kvs"), {.tables = {{"t"}, {"u"}}});
  auto t = s.table("t").value();
  auto u = s.table("u").value();
  auto w = s.begin_write().value();
  EXPECT_EQ(w.replace(t, "k", "1").value(), std::nullopt);
  EXPECT_EQ(w.replace(t, "k", "2").value(), std::optional<std::string>("1"));
  EXPECT_EQ(w.get(t, "k").value(), std::optional<std::string>("2"));  // reads see own writes
  EXPECT_FALSE(w.del(t, "absent").value());
  EXPECT_EQ(w.take(t, "k").value(), std::optional<std::string>("2"));
  EXPECT_EQ(w.take(t, "k").value(), std::nullopt);
  ASSERT_TRUE(w.put(u, "a", "").ok());  // empty values are fine
  ASSERT_TRUE(w.put(u, "b", "x").ok());
  ASSERT_TRUE(w.put(t, "keep", "y").ok());
  ASSERT_TRUE(w.clear(u).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_FALSE(w.active());
  EXPECT_FALSE(w.put(t, "late", "x").ok());
  auto r = s.begin_read().value();
  EXPECT_EQ(r.count(u).value(), 0u);
  EXPECT_EQ(r.count(t).value(), 1u);
  EXPECT_TRUE(r.find_table("u").value().has_value());
}

TEST(KvsStore, MapGrowsWhenFull) {
  TempDir d;
  const std::string path = file_in(d, "g.kvs");
  Store s = must_open(path, {.tables = {{"t"}}, .map_size = 256 * 1024});
  auto tb = s.table("t").value();
  const std::uint64_t initial = s.info().value().map_size;
  const std::string val(1000, 'v');
  // One transaction far larger than the initial map (hits MAP_FULL mid-txn)…
  {
    auto w = s.begin_write().value();
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w.put(tb, key::Builder().u32(i).take(), val).ok()) << i;
    ASSERT_TRUE(w.get(tb, key::Builder().u32(5).take()).value().has_value());
    ASSERT_TRUE(w.commit().ok());
  }
  // …and many small ones.
  for (int i = 3000; i < 6000; i += 100) {
    ASSERT_TRUE(s.update([&](WriteTxn& w) -> ov::Status {
                   for (int j = i; j < i + 100; ++j) OV_TRY(w.put(tb, key::Builder().u32(j).take(), val));
                   return {};
                 }).ok());
  }
  EXPECT_GT(s.info().value().map_size, initial);
  s = Store();
  Store again = must_open(path);
  auto r = again.begin_read().value();
  auto t2 = again.table("t").value();
  EXPECT_EQ(r.count(t2).value(), 6000u);
  EXPECT_EQ(r.get(t2, key::Builder().u32(5999).take()).value(), std::optional<std::string>(val));
}

TEST(KvsStore, ReadersSeeConsistentSnapshotsWhileWriterCommits) {
  TempDir d;
  // A small map so the writer also has to grow it while readers run.
  Store s = must_open(file_in(d, "c.kvs"), {.tables = {{"t"}}, .map_size = 512 * 1024});
  auto tb = s.table("t").value();
  constexpr int kKeys = 50;
  constexpr int kGenerations = 120;
  ASSERT_TRUE(s.update([&](WriteTxn& w) -> ov::Status {
                 for (int k = 0; k < kKeys; ++k) OV_TRY(w.put(tb, key::Builder().u32(k).take(), "0"));
                 return {};
               }).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, snapshots{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = s.begin_read();
        if (!r.ok()) {
          ++bad;
          continue;
        }
        std::string first;
        int n = 0;
        auto st = r->scan(tb, Range::all(), [&](std::string_view, std::string_view v) {
          if (n++ == 0) first = std::string(v.substr(0, 8));
          if (v.substr(0, 8) != first) ++bad;
          return true;
        });
        if (!st.ok() || n != kKeys) ++bad;
        ++snapshots;
      }
    });
  }
  std::string pad(3000, 'p');
  for (int g = 1; g <= kGenerations; ++g) {
    char gen[9];
    std::snprintf(gen, sizeof gen, "%08d", g);
    ASSERT_TRUE(s.update(
                     [&](WriteTxn& w) -> ov::Status {
                       for (int k = 0; k < kKeys; ++k) OV_TRY(w.put(tb, key::Builder().u32(k).take(), gen + pad));
                       return {};
                     },
                     g % 2 ? Durability::None : Durability::Immediate)
                    .ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  auto r = s.begin_read().value();
  EXPECT_EQ(r.get(tb, key::Builder().u32(0).take()).value()->substr(0, 8), "00000120");
}

TEST(KvsStore, ReadTransactionsMayMoveBetweenThreads) {
  TempDir d;
  Store s = must_open(file_in(d, "t.kvs"), {.tables = {{"t"}}});
  auto tb = s.table("t").value();
  ASSERT_TRUE(s.update([&](WriteTxn& w) { return w.put(tb, "k", "v"); }).ok());
  auto r = s.begin_read().value();
  std::optional<std::string> got;
  std::thread([&] { got = r.get(tb, "k").value(); r.end(); }).join();
  EXPECT_EQ(got, std::optional<std::string>("v"));
  EXPECT_FALSE(r.active());
}

TEST(KvsStore, OpenErrorsAreClear) {
  TempDir d;
  auto r = Store::open(file_in(d, "no/such/dir/x.kvs"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("kvs: open"), std::string::npos);
  fs::create_directories(file_in(d, "adir"));
  EXPECT_FALSE(Store::open(file_in(d, "adir")).ok());
}

TEST(KvsStore, TablesCreatedAfterASnapshotStayInvisibleToIt) {
  TempDir d;
  const std::string path = file_in(d, "n.kvs");
  Store s = must_open(path);
  auto before = s.begin_read().value();
  ASSERT_TRUE(s.open_table("late").ok());
  auto tb = s.table("late").value();
  ASSERT_TRUE(s.update([&](WriteTxn& w) { return w.put(tb, "k", "v"); }).ok());
  // The old snapshot has no such table; using the handle there is an error, not a crash.
  EXPECT_FALSE(before.find_table("late").value().has_value());
  EXPECT_FALSE(before.get(tb, "k").ok());
  auto after = s.begin_read().value();
  EXPECT_EQ(after.get(tb, "k").value(), std::optional<std::string>("v"));

  // A table that exists in the file is usable by the first transaction after a reopen.
  before.end();
  after.end();
  s = Store();
  Store again = must_open(path);
  auto r = again.begin_read().value();
  auto t2 = r.table("late");
  ASSERT_TRUE(t2.ok()) << t2.message();
  EXPECT_EQ(r.get(*t2, "k").value(), std::optional<std::string>("v"));
}
