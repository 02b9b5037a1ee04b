#include <gtest/gtest.h>

#include <thread>

#include "persist/replay.hpp"
#include "persist/test_points.hpp"
#include "persist/wal.hpp"
#include "test_support.hpp"

namespace ov::persist {
namespace {
using namespace std::chrono_literals;
using testing::TempDir;

TEST(PersistWalSettings, FsyncPolicyCases) {
  const WalFsyncPolicy def{WalFsyncKind::Interval, 100ms};
  struct Case {
    const char* in;
    WalFsyncPolicy out;
  } cases[] = {
      {nullptr, def},
      {"", def},
      {" Each ", {WalFsyncKind::Each, 100ms}},
      {"OFF", {WalFsyncKind::Off, 100ms}},
      {"interval", def},
      {"250", {WalFsyncKind::Interval, 250ms}},
      {"+250", {WalFsyncKind::Interval, 250ms}},
      {"\xe2\x80\x83" "each\t", {WalFsyncKind::Each, 100ms}},  // Unicode em space trimmed
      {"0", def},
      {"-5", def},
      {"+", def},
      {"100ms", def},
      {"abc", def},
      {"99999999999999999999999", def},
      {"\xff", def},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wal_fsync_policy(c.in), c.out) << (c.in ? c.in : "(unset)");
  EXPECT_EQ(def.debug(), "Interval(100ms)");
  EXPECT_EQ((WalFsyncPolicy{WalFsyncKind::Interval, 1500ms}).debug(), "Interval(1.5s)");
  EXPECT_EQ((WalFsyncPolicy{WalFsyncKind::Interval, 2000ms}).debug(), "Interval(2s)");
  EXPECT_EQ((WalFsyncPolicy{WalFsyncKind::Each, 100ms}).debug(), "Each");
}

TEST(PersistWalSettings, QueueCapacityCases) {
  struct Case {
    const char* in;
    std::uint64_t procs;
    std::uint64_t out;
  } cases[] = {
      {"7", 8, 7}, {"0", 8, 2048}, {" 7", 8, 2048}, {"x", 8, 2048}, {"+9", 2, 9}, {nullptr, 2, 1024},
      {nullptr, 8, 2048}, {nullptr, 512, 65536}, {"", 4, 1024}, {"100000", 1, 100000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_wal_queue_capacity(c.in, c.procs), c.out) << (c.in ? c.in : "(unset)") << " / " << c.procs;
}

TEST(PersistWalRecord, PayloadIsTheNamedForm) {
  WalBytes p = encode_wal_payload(testing::add_node("a"));
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x82);
  EXPECT_EQ(p.substr(1, 7), std::string("\xa6method", 7));
  WalBytes u = encode_wal_payload(ov::method::Method::make_Ping());
  EXPECT_EQ(static_cast<unsigned char>(u[0]), 0x81);
}

// The offset of a graph's log mark; 0 without a log.
std::uint64_t mark_offset(WalService& svc, const std::string& key) {
  auto m = svc.mark(key);
  EXPECT_TRUE(m.ok()) << m.message();
  return m.ok() && m.value().position ? m.value().position->offset : 0;
}
std::uint64_t log_file_id(WalService& svc, const std::string& key) {
  auto m = svc.mark(key);
  return m.ok() && m.value().position ? m.value().position->file_id : 0;
}

TEST(PersistWalService, WritesLengthPrefixedRecordsMarksAndCuts) {
  TempDir d;
  auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
  // A 300-byte payload is framed with 2C 01 00 00.
  svc->append("g", std::string(300, 'x'));
  EXPECT_EQ(mark_offset(*svc, "g"), 304u);
  std::string bytes = testing::read_file(wal_path(d.path, "g"));
  ASSERT_EQ(bytes.size(), 304u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x2c\x01\x00\x00", 4));
  EXPECT_EQ(testing::file_mode(wal_path(d.path, "g")), 0600u);

  // Mark of a graph without a log is 0 and creates nothing; its cut succeeds.
  EXPECT_EQ(mark_offset(*svc, "none"), 0u);
  EXPECT_FALSE(std::filesystem::exists(wal_path(d.path, "none")));
  EXPECT_TRUE(svc->truncate_prefix("none", 10).ok());

  // Cut at a mark keeps exactly what came after it; later appends follow.
  std::uint64_t m = mark_offset(*svc, "g");
  svc->append("g", "after-1");
  svc->append("g", "after-2");
  ASSERT_TRUE(svc->truncate_prefix("g", m).ok());
  svc->append("g", "after-3");
  EXPECT_EQ(mark_offset(*svc, "g"), 33u);  // served after the append
  EXPECT_EQ(testing::read_file(wal_path(d.path, "g")),
            testing::frame("after-1") + testing::frame("after-2") + testing::frame("after-3"));
  // Every cut, even one that keeps all or nothing, puts a new file in
  // place: a position names bytes of one file only.
  std::uint64_t id = log_file_id(*svc, "g");
  ASSERT_TRUE(svc->truncate_prefix("g", 0).ok());
  EXPECT_EQ(mark_offset(*svc, "g"), 3u * 11u);
  EXPECT_NE(log_file_id(*svc, "g"), id);
  id = log_file_id(*svc, "g");
  ASSERT_TRUE(svc->truncate_prefix("g", 1u << 20).ok());
  EXPECT_EQ(mark_offset(*svc, "g"), 0u);
  EXPECT_NE(log_file_id(*svc, "g"), id);
  EXPECT_EQ(testing::read_file(wal_path(d.path, "g")), "");

  svc->shutdown();
  svc->shutdown();  // second call returns at once
  svc->append("g", "late");  // warned, not written
  EXPECT_EQ(mark_offset(*svc, "g"), 0u);
  EXPECT_FALSE(svc->truncate_prefix("g", 1).ok());
  EXPECT_EQ(testing::read_file(wal_path(d.path, "g")), "");
}

TEST(PersistWalService, EveryAppendIsEitherWrittenOrCountedAsDropped) {
  TempDir d;
  auto svc = WalService::spawn(d.path, {WalFsyncKind::Off, 100ms}, 1);
  const int n = 2000;
  std::string payload = encode_wal_payload(testing::add_node("x"));
  for (int i = 0; i < n; ++i) svc->append("g", payload);
  svc->shutdown();
  std::uint64_t written = testing::read_file(wal_path(d.path, "g")).size() / (payload.size() + 4);
  EXPECT_EQ(written + svc->dropped(), static_cast<std::uint64_t>(n));
}

TEST(PersistWalService, DurableAppendsAreOnDiskWhenAnswered) {
  TempDir d;
  for (auto kind : {WalFsyncKind::Off, WalFsyncKind::Interval, WalFsyncKind::Each}) {
    auto svc = WalService::spawn(d.path, {kind, 10s}, 4);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(svc->append_durable("k" + std::to_string(kind == WalFsyncKind::Off), "r").ok());
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(mark_offset(*svc, "k" + std::to_string(kind == WalFsyncKind::Off)) % 5, 0u);
    svc->shutdown();
  }
  EXPECT_EQ(testing::read_file(wal_path(d.path, "k1")).size(), 160u * 5u);
}

TEST(PersistWalService, TicketsKeepApplyOrderWhateverTheRecordOrder) {
  TempDir d;
  auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
  WalTicket t1 = svc->take_ticket("g");
  WalTicket t2 = svc->take_ticket("g");
  WalTicket t3 = svc->take_ticket("g");
  WalTicket t4 = svc->take_ticket("g");
  svc->append(std::move(t3), "third");
  svc->append(std::move(t2), "second");
  { WalTicket dropped = std::move(t4); }  // a write that logs nothing releases its place
  EXPECT_EQ(mark_offset(*svc, "g"), 0u);         // waiting for the first
  std::thread late([&] { ASSERT_TRUE(svc->append_durable(svc->take_ticket("g"), "fifth").ok()); });
  std::this_thread::sleep_for(20ms);
  svc->append(std::move(t1), "first");
  late.join();
  EXPECT_EQ(testing::read_file(wal_path(d.path, "g")),
            testing::frame("first") + testing::frame("second") + testing::frame("third") + testing::frame("fifth"));
}

TEST(PersistWalService, TornTailIsCutWhenTheLogIsOpened) {
  TempDir d;
  auto g = ov::core::DoxalGraph::create();
  {
    auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
    for (const char* id : {"a", "b"}) wal_record_mutation(svc, "g", testing::add_node(id));
    svc->shutdown();
  }
  testing::append_file(wal_path(d.path, "g"), "\x01\x02\x03");  // a torn length field
  {
    auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
    wal_record_mutation(svc, "g", testing::add_node("c"));
    svc->shutdown();
  }
  testing::append_file(wal_path(d.path, "g"), std::string("\x40\x00\x00\x00partial", 11));  // length beyond the end
  {
    auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
    wal_record_mutation(svc, "g", testing::add_node("d"));
    svc->shutdown();
  }
  EXPECT_EQ(replay_wal_file(*g, wal_path(d.path, "g")), 4u);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(g->has_node(id)) << id;
}

// A transaction's records reach the log as one group: a crash while it is
// being written keeps all of it or none, however the tail is cut.
TEST(PersistWalService, TransactionCutAnywhereInTheTailIsDroppedWhole) {
  TempDir d;
  const auto path = wal_path(d.path, "g");
  const auto payloads = [](std::initializer_list<const char*> ids) {
    std::vector<WalBytes> out;
    for (const char* id : ids) out.push_back(encode_wal_payload(testing::add_node(id)));
    return out;
  };
  std::uint64_t cut_from = 0;
  {
    auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
    wal_record_mutation(svc, "g", testing::add_node("a"));
    ASSERT_TRUE(svc->append_batch(svc->take_ticket("g"), payloads({"t1", "t2", "t3"}), true).ok());
    // A one-record transaction is an ordinary record, byte for byte.
    ASSERT_TRUE(svc->append_batch(svc->take_ticket("g"), payloads({"s"}), true).ok());
    cut_from = mark_offset(*svc, "g");
    ASSERT_TRUE(svc->append_batch(svc->take_ticket("g"), payloads({"u1", "u2", "u3"}), true).ok());
    svc->shutdown();
  }
  const std::string whole = testing::read_file(path);
  const std::string single = testing::frame(payloads({"s"})[0]);
  ASSERT_EQ(whole.substr(cut_from - single.size(), single.size()), single);
  {
    auto g = ov::core::DoxalGraph::create();
    EXPECT_EQ(replay_wal_bytes(*g, whole), 8u);
    for (const char* id : {"a", "t1", "t3", "s", "u1", "u3"}) EXPECT_TRUE(g->has_node(id)) << id;
  }
  for (std::uint64_t cut = cut_from; cut < whole.size(); ++cut) {
    testing::write_file(path, std::string_view(whole).substr(0, cut));
    auto g = ov::core::DoxalGraph::create();
    EXPECT_EQ(replay_wal_file(*g, path), 5u) << "cut at " << cut;
    for (const char* id : {"u1", "u2", "u3"}) EXPECT_FALSE(g->has_node(id)) << id << " cut at " << cut;
    // Reopened for writing, the log drops the torn group before a new
    // record, which must then be reachable.
    {
      auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
      ASSERT_TRUE(svc->append_durable("g", encode_wal_payload(testing::add_node("z"))).ok());
      svc->shutdown();
    }
    EXPECT_EQ(testing::read_file(path), whole.substr(0, cut_from) + testing::frame(payloads({"z"})[0]))
        << "cut at " << cut;
  }
}

TEST(PersistWalService, PurgeRemovesTheLogAndLaterAppendsStartAfresh) {
  TempDir d;
  auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
  svc->append("g", "old");
  ASSERT_TRUE(svc->purge("g").ok());
  EXPECT_FALSE(std::filesystem::exists(wal_path(d.path, "g")));
  svc->append("g", "new");
  svc->shutdown();
  EXPECT_EQ(testing::read_file(wal_path(d.path, "g")), testing::frame("new"));
}

// A failed append refuses the graph's later records. A snapshot taken at a
// mark lifts the refusal only when no record was refused after the mark:
// such a record's write is in memory but in neither the snapshot nor the log.
TEST(PersistWalService, AFailedAppendRefusesTheGraphUntilASnapshotCoversEveryRefusedRecord) {
  TempDir d;
  static std::atomic<int> failing{1};
  test_points::install([](std::string_view point, std::string_view graph) {
    if (point == "commit" && graph == "g" && failing.exchange(0) == 1) return test_points::Action::Fail;
    return test_points::Action::Proceed;
  });
  auto svc = WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64);
  EXPECT_EQ(svc->append_durable("g", "a").message(), test_points::kInjectedFailure);
  EXPECT_NE(svc->append_durable("g", "b").message().find("no checkpoint has stored it"), std::string::npos);
  EXPECT_TRUE(svc->append_durable("other", "c").ok());
  EXPECT_EQ(svc->refused().reason("g"), std::string(test_points::kInjectedFailure));

  auto first = svc->mark("g");
  ASSERT_TRUE(first.ok() && first.value().refused);
  EXPECT_FALSE(svc->append_durable("g", "d").ok());  // after the mark
  ASSERT_TRUE(svc->lift_refusal("g", *first.value().refused).ok());
  EXPECT_TRUE(svc->refused().reason("g"));
  EXPECT_FALSE(svc->append_durable("g", "e").ok());

  auto second = svc->mark("g");
  ASSERT_TRUE(second.ok() && second.value().refused);
  ASSERT_TRUE(svc->lift_refusal("g", *second.value().refused).ok());
  EXPECT_FALSE(svc->refused().reason("g"));
  EXPECT_TRUE(svc->append_durable("g", "f").ok());
  EXPECT_FALSE(svc->mark("g").value().refused);
  svc->shutdown();
  test_points::install(nullptr);
}

}  // namespace
}  // namespace ov::persist
