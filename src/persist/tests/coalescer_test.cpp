#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ov/core/graph.hpp"
#include "persist/coalescer.hpp"
#include "persist/dir_lock.hpp"
#include "test_support.hpp"

namespace ov::persist {
namespace {
using namespace std::chrono_literals;

struct Collected {
  std::mutex m;
  std::vector<std::optional<WriteReply>> replies;
  ReplySender sender() {
    return ReplySender([this](std::optional<WriteReply> r) {
      std::lock_guard g(m);
      replies.push_back(std::move(r));
    });
  }
};

WriteOp node_op(std::string id, ReplySender r) {
  WriteOp op;
  op.kind = WriteOp::Kind::AddNode;
  op.node_id = std::move(id);
  op.properties = {0x80};
  op.reply = std::move(r);
  return op;
}
WriteOp edge_op(std::string s, std::string t, ReplySender r) {
  WriteOp op;
  op.kind = WriteOp::Kind::AddEdge;
  op.source_id = std::move(s);
  op.target_id = std::move(t);
  op.properties = {0x80};
  op.reply = std::move(r);
  return op;
}

// Runs spawned writer jobs only when asked.
struct ManualSpawner {
  std::vector<std::function<void()>> jobs;
  Spawner get() {
    return [this](std::function<void()> j) { jobs.push_back(std::move(j)); };
  }
  void run_all() {
    auto js = std::move(jobs);
    jobs.clear();
    for (auto& j : js) j();
  }
};

TEST(PersistCoalescerSettings, Cases) {
  struct Case {
    unsigned procs;
    std::size_t batch, cap;
  } cases[] = {{0, 32, 256}, {1, 16, 256}, {2, 16, 256}, {4, 32, 256}, {8, 64, 256},
               {9, 72, 288}, {16, 128, 512}, {32, 256, 1024}, {40, 256, 1024}};
  for (const auto& c : cases) {
    auto s = coalescer_settings_for(c.procs);
    EXPECT_EQ(s.max_batch, c.batch) << c.procs;
    EXPECT_EQ(s.queue_capacity, c.cap) << c.procs;
    EXPECT_EQ(s.linger, 200us);
  }
  struct Env {
    const char* v;
    bool on;
  } envs[] = {{nullptr, true}, {"", true}, {" OFF ", false}, {"0", false}, {"no", false},
              {"False", false}, {"disabled", true}, {"n", true}, {"\xe2\x80\x83off", false}};
  for (const auto& e : envs) EXPECT_EQ(parse_write_coalesce(e.v), e.on) << (e.v ? e.v : "(unset)");
}

TEST(PersistApplyBatch, AppliesInOrderAnswersEveryWriteAndCounts) {
  auto g = ov::core::DoxalGraph::create();
  Collected c;
  WriterCounters counters;
  std::vector<WriteItem> batch;
  auto now = std::chrono::steady_clock::now();
  batch.push_back({now, node_op("a", c.sender())});
  batch.push_back({now, edge_op("a", "b", c.sender())});  // b is added only after
  batch.push_back({now, node_op("b", c.sender())});
  WriteOp cas;
  cas.kind = WriteOp::Kind::CompareAndSetNodeFields;
  cas.node_id = "zz";
  cas.reply = c.sender();
  batch.push_back({now, std::move(cas)});
  apply_batch(g, "g", std::move(batch), counters);
  ASSERT_EQ(c.replies.size(), 4u);
  EXPECT_EQ(c.replies[0]->kind, WriteReply::Kind::Done);
  EXPECT_EQ(c.replies[1]->kind, WriteReply::Kind::Failed);
  EXPECT_EQ(c.replies[1]->message, "Target node 'b' not found");
  EXPECT_EQ(c.replies[3]->kind, WriteReply::Kind::Applied);
  EXPECT_FALSE(c.replies[3]->applied);
  EXPECT_TRUE(g->has_node("a") && g->has_node("b"));
  EXPECT_FALSE(g->has_edge("a", "b"));
  EXPECT_EQ(counters.batches.load(), 1u);
  EXPECT_EQ(counters.writes.load(), 4u);
  apply_batch(g, "g", {}, counters);
  EXPECT_EQ(counters.batches.load(), 1u);
}

TEST(PersistCoalescer, BatchesByMaxBatchAndHandsBackWhenFull) {
  ManualSpawner sp;
  CoalescerSettings s;
  s.max_batch = 16;
  s.queue_capacity = 40;
  WriteCoalescer wc(true, s, sp.get());
  auto g = ov::core::DoxalGraph::create();
  auto w = wc.writer_for("g", g);
  ASSERT_TRUE(w);
  EXPECT_EQ(wc.writer_for("g", g), w);
  Collected c;
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(graph_writer_enqueue(*w, node_op("n" + std::to_string(i), c.sender())));
  // Full: handed back, then applied at once on the caller's thread.
  auto back = graph_writer_enqueue(*w, node_op("late", c.sender()));
  ASSERT_TRUE(back.has_value());
  apply_write_now(*w, g, "g", std::move(*back));
  EXPECT_EQ(c.replies.size(), 1u);
  EXPECT_TRUE(g->has_node("late"));
  ASSERT_EQ(sp.jobs.size(), 1u);
  sp.run_all();
  EXPECT_EQ(c.replies.size(), 41u);
  EXPECT_EQ(g->node_count(), 41u);
  // One batch for the write applied at once, then 16 + 16 + 8.
  EXPECT_EQ(writer_counters(*w).batches.load(), 4u);
  EXPECT_EQ(writer_counters(*w).writes.load(), 41u);
}

TEST(PersistCoalescer, OffGivesNoWriterAndRemovedWritersFinishTheirQueue) {
  WriteCoalescer off(false, {}, thread_spawner());
  EXPECT_EQ(off.writer_for("g", ov::core::DoxalGraph::create()), nullptr);

  ManualSpawner sp;
  WriteCoalescer wc(true, {}, sp.get());
  auto g = ov::core::DoxalGraph::create();
  Collected c;
  {
    auto w = wc.writer_for("g", g);
    EXPECT_FALSE(graph_writer_enqueue(*w, node_op("a", c.sender())));
  }
  wc.remove_writer("g");
  EXPECT_EQ(wc.writer_count(), 0u);
  sp.run_all();
  ASSERT_EQ(c.replies.size(), 1u);
  EXPECT_TRUE(c.replies[0].has_value());
  EXPECT_TRUE(g->has_node("a"));
}

TEST(PersistCoalescer, ConcurrentWritersOnThreadsTakeTicketsInApplyOrder) {
  ov::persist::testing::TempDir d;
  auto wal = WalService::spawn(d.path, {WalFsyncKind::Off, 100ms}, 100000);
  WriteCoalescer wc(true, coalescer_settings_for(4), thread_spawner());
  wc.set_sequencer([&](const std::string& name) { return wal->take_ticket(name); });
  auto g = ov::core::DoxalGraph::create();
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::promise<WriteReply> p;
        auto f = p.get_future();
        WriteOp op = node_op(std::to_string(t) + "-" + std::to_string(i), ReplySender([&p](std::optional<WriteReply> r) {
          ASSERT_TRUE(r.has_value());
          p.set_value(std::move(*r));
        }));
        auto w = wc.writer_for("g", g);
        if (auto back = graph_writer_enqueue(*w, std::move(op))) apply_write_now(*w, g, "g", std::move(*back));
        WriteReply r = f.get();
        // Record the write through its ticket, after the others raced on.
        if (i % 3 == 0) std::this_thread::yield();
        wal->append(std::move(r.ticket), std::to_string(t) + "-" + std::to_string(i));
        ++answered;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), 400);
  wal->shutdown();
  // The log order equals the ledger (apply) order.
  std::string log = ov::persist::testing::read_file(wal_path(d.path, "g"));
  std::vector<std::string> logged;
  for (std::size_t p = 0; p + 4 <= log.size();) {
    std::size_t n = static_cast<unsigned char>(log[p]) | (static_cast<unsigned char>(log[p + 1]) << 8);
    p += 4;
    logged.push_back(log.substr(p, n));
    p += n;
  }
  std::vector<std::string> applied;
  for (const auto& line : g->get_ledger()) applied.push_back(line.substr(9, line.find('|', 9) - 9));  // ADD_NODE|id|..
  EXPECT_EQ(logged, applied);
}

TEST(PersistDirLock, SecondLockerIsRefusedAndBadDirectoriesFail) {
  ov::persist::testing::TempDir d;
  const std::string dir = (d.path / "a" / "b").string();
  auto first = lock_persist_dir(dir);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(ov::persist::testing::read_file(std::filesystem::path(dir) / "engine.lock"),
            std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ov::persist::testing::file_mode(std::filesystem::path(dir) / "engine.lock"), 0600u);
  auto second = lock_persist_dir(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "persist dir " + dir +
                                  " is already locked by another orvane engine — refusing to start a second engine "
                                  "on the same --persist-dir (they would clobber each other's snapshots). Stop the "
                                  "other engine first.");
  ov::persist::testing::append_file(d.path / "file", "x");
  EXPECT_FALSE(lock_persist_dir((d.path / "file" / "sub").string()).ok());
}

}  // namespace
}  // namespace ov::persist
