// The durable backend in-process: shard layout, writer requests, restarts by
// reopening, audit verification, at-rest sealing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>
#include <set>

#include "ov/codec/json.hpp"
#include "ov/util/log.hpp"
#include "persist/test_points.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace ks = ov::kvs_store;
namespace m = ov::method;
using ov::method::Method;
using ov::server::persistence::KvsBackend;
using ov::server::persistence::WalFsyncPolicy;
using ov::server::persistence::GraphType;

namespace {

Method add_node(std::string id, std::string props = "\x80") {
  return Method::make_AddNode(m::AddNodeParams{std::move(id), ov::codec::Bytes(props.begin(), props.end())});
}

struct LogCapture {
  LogCapture() {
    ov::log::set_sink([this](ov::log::Level, std::string_view, std::string_view msg) {
      std::lock_guard l(mu);
      lines.emplace_back(msg);
    });
  }
  ~LogCapture() {
    ov::log::set_sink([](ov::log::Level, std::string_view, std::string_view) {});
  }
  int count(std::string_view needle) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& s : lines) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Stands in for the graph registry.
struct FakeBridge : ov::server::persistence::GraphStateBridge {
  std::vector<ks::GraphDump> resident;
  std::map<std::string, ks::GraphContent> installed;
  std::vector<std::string> catalogued;
  std::vector<ks::GraphDump> resident_dumps(const ov::server::StateHandle&) override { return resident; }
  bool install_graph(const ov::server::StateHandle&, const ks::CatalogEntry& e, ks::GraphContent c) override {
    installed[e.name] = std::move(c);
    return true;
  }
  void register_catalogued(const ov::server::StateHandle&, const ks::CatalogEntry& e) override {
    catalogued.push_back(e.name);
  }
  std::optional<ks::GraphDump> graph_dump(std::string_view g) override {
    for (auto& d : resident)
      if (d.graph == g) return d;
    return std::nullopt;
  }
};

class KvsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ORVANE_ENCRYPTION_KEY");
  }
  void TearDown() override {
    if (b_) b_->shutdown_shard_writers();
    b_.reset();
  }
  std::shared_ptr<KvsBackend> open(std::uint64_t k, WalFsyncPolicy p = {}) {
    if (b_) b_->shutdown_shard_writers();
    auto r = KvsBackend::open(dir_.string(), p, 1024, k);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    b_ = *r;
    return b_;
  }
  ov::kvs::Store raw(std::size_t shard) { return *ov::kvs::Store::open(b_->shard_path(shard)); }

  ov::util::testing::TempDir tmp_{"kvs-backend"};
  const fs::path dir_ = tmp_.path;
  std::shared_ptr<KvsBackend> b_;
};

}  // namespace

TEST(KvsSettings, ParsingAndDefaults) {
  using ov::server::persistence::parse_unsigned_setting;
  EXPECT_EQ(parse_unsigned_setting(" 4 "), 4u);
  EXPECT_EQ(parse_unsigned_setting("+4"), 4u);
  for (auto bad : {"-4", "four", "", "+", "99999999999999999999"}) EXPECT_FALSE(parse_unsigned_setting(bad)) << bad;
  EXPECT_EQ(ov::server::persistence::default_shard_count(12), 6u);
  EXPECT_EQ(ov::server::persistence::default_shard_count(20), 8u);
  EXPECT_EQ(ov::server::persistence::default_shard_count(3), 1u);
  EXPECT_EQ(ov::server::persistence::shard_index_for_name("abc", 8), 3u);
  EXPECT_EQ(ov::server::persistence::shard_index_for_name("", 8), 5u);
  EXPECT_EQ(ov::server::persistence::flush_threshold_from_env(1024), 512u);
  EXPECT_EQ(ov::server::persistence::flush_threshold_from_env(100000), 16384u);
  EXPECT_EQ(ov::server::persistence::flush_threshold_from_env(10), 256u);
  using K = WalFsyncPolicy::Kind;
  using ov::server::persistence::parse_wal_fsync_policy;
  EXPECT_EQ(parse_wal_fsync_policy(" OFF ").kind, K::Off);
  EXPECT_EQ(parse_wal_fsync_policy("each").kind, K::Each);
  EXPECT_EQ(parse_wal_fsync_policy("250").interval.count(), 250);
  EXPECT_EQ(parse_wal_fsync_policy("0").interval.count(), 100);
  EXPECT_EQ(parse_wal_fsync_policy(std::nullopt).kind, K::Interval);
}

TEST_F(KvsBackendTest, ThreeShardsDurableRecordSurvivesReopenAndAuditVerifies) {
  open(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir_ / ("graph-" + std::to_string(i) + ".kvs")));
  ASSERT_TRUE(b_->register_graph("g1", "g1", GraphType::Team).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b_->record_durable("g1", add_node("n" + std::to_string(i))).ok());
  b_->record("g1", Method::make_AddEdge(m::AddEdgeParams{"n0", "n1", {0x80}}));
  // A durable read through the writer sees the fire-and-forget record too.
  auto dump = *b_->read_graph_dump("g1");
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->nodes.size(), 5u);
  EXPECT_EQ(dump->edges.size(), 1u);

  open(3);  // restart by reopening
  auto n = *b_->read_node("g1", "n3");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "\x80");
  auto rep = *b_->audit_verify("g1");
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(rep.entries, 6u);
  EXPECT_FALSE(rep.first_broken_seq);
  EXPECT_EQ(rep.detail, "chain verified");
  // New mutations continue the stored chain.
  ASSERT_TRUE(b_->record_durable("g1", add_node("n9")).ok());
  EXPECT_EQ((*b_->audit_verify("g1")).entries, 7u);

  // One corrupted byte of a stored audit entry.
  auto store = raw(b_->shard_index_for_graph("g1"));
  {
    auto txn = store.begin_write().value();
    auto t = *txn.table("audit_chain");
    auto v = **txn.get(t, ks::seq_key("g1", 4));
    v[70] ^= 0x20;
    ASSERT_TRUE(txn.put(t, ks::seq_key("g1", 4), v).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  auto bad = *b_->audit_verify("g1");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.entries, 4u);
  EXPECT_EQ(bad.first_broken_seq, 4u);
  EXPECT_EQ(bad.detail, "hash-chain break at seq 4 (entry mutated or chain altered)");

  FakeBridge* fb = new FakeBridge();
  b_->set_state_bridge(std::shared_ptr<FakeBridge>(fb));
  EXPECT_EQ(*b_->load_all_graphs(nullptr), 1u);
  EXPECT_EQ(fb->installed.at("g1").nodes.size(), 6u);
}

TEST_F(KvsBackendTest, DiscoveryUsesTheOnDiskShardCount) {
  fs::create_directories(dir_);
  for (const char* f : {"graph-0.kvs", "graph-1.kvs", "graph-5.kvs", "graph-x.kvs", "graph-.kvs", "graph-3.kvs.bak",
                        "Graph-7.kvs"})
    std::ofstream(dir_ / f).close();
  // Empty placeholder files are not stores; only the names matter here, so
  // remove the numbered ones' contents by letting the store create them.
  for (const char* f : {"graph-0.kvs", "graph-1.kvs", "graph-5.kvs"}) fs::remove(dir_ / f);
  {
    auto r = KvsBackend::open(dir_.string(), {}, 16, 1);
    ASSERT_TRUE(r.ok());
    (*r)->shutdown_shard_writers();
  }
  for (const char* f : {"graph-1.kvs", "graph-5.kvs"}) fs::copy_file(dir_ / "graph.kvs", dir_ / f);
  fs::copy_file(dir_ / "graph.kvs", dir_ / "graph-0.kvs");
  LogCapture logs;
  open(2);
  EXPECT_EQ(b_->shard_count(), 6u);
  EXPECT_EQ(logs.count("kvs: persist dir has 6 shard file(s) (graph-*.kvs) but K=2 requested; using the on-disk 6 "
                       "(changing the shard count needs a migration)"),
            1);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(dir_ / ("graph-" + std::to_string(i) + ".kvs")));
}

TEST_F(KvsBackendTest, LegacySingleFileWinsOverRequest) {
  open(1);
  ASSERT_TRUE(b_->record_durable("g", add_node("a")).ok());
  LogCapture logs;
  open(4);
  EXPECT_EQ(b_->shard_count(), 1u);
  EXPECT_EQ(logs.count("legacy single graph.kvs (K=1 layout) but K=4 requested"), 1);
  EXPECT_TRUE(*b_->read_node("g", "a"));
}

TEST_F(KvsBackendTest, EncryptionSealsValuesAndWrongKeyFailsTheLoad) {
  ::setenv("ORVANE_ENCRYPTION_KEY", "first secret", 1);
  LogCapture logs;
  open(2);
  EXPECT_EQ(logs.count("kvs encryption-at-rest ENABLED (value blobs sealed with ChaCha20-Poly1305)"), 2);
  ASSERT_TRUE(b_->record_durable("g", add_node("a", "\x81\xa1k\x01")).ok());
  ks::GraphDump d;
  d.graph = d.name = "g";
  d.content.nodes = {{"a", "\x81\xa1k\x01"}};
  d.content.ledger = {"ADD a"};
  ASSERT_EQ(*b_->checkpoint_dumps({d}), 1u);
  {
    auto store = raw(b_->shard_index_for_graph("g"));
    auto txn = store.begin_read().value();
    auto node = **txn.get(*txn.table("nodes"), ks::node_key("g", "a"));
    auto line = **txn.get(*txn.table("ledger"), ks::seq_key("g", 0));
    auto meta = **txn.get(*txn.table("graph_meta"), ks::graph_key("g"));
    EXPECT_EQ(static_cast<unsigned char>(node[0]), 0xE6);
    EXPECT_EQ(static_cast<unsigned char>(line[0]), 0xE6);
    EXPECT_EQ(ks::decode_graph_meta(meta).first, "g");  // catalogue rows stay in the clear
  }
  EXPECT_EQ(**b_->read_node("g", "a"), "\x81\xa1k\x01");
  auto fb = std::make_shared<FakeBridge>();

  ::setenv("ORVANE_ENCRYPTION_KEY", "another secret", 1);
  open(2);
  b_->set_state_bridge(fb);
  auto load = b_->load_all_graphs(nullptr);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.message(), "decryption failed (wrong key or tampered ciphertext)");
  EXPECT_TRUE(fb->installed.empty());

  ::setenv("ORVANE_ENCRYPTION_KEY", "first secret", 1);
  open(2);
  b_->set_state_bridge(fb);
  ASSERT_EQ(*b_->load_all_graphs(nullptr), 1u);
  EXPECT_EQ(fb->installed.at("g").nodes.at(0).second, "\x81\xa1k\x01");
  EXPECT_EQ(fb->installed.at("g").ledger.at(0), "ADD a");
}

TEST_F(KvsBackendTest, OneBadRecordFailsOnlyItsOwnGraph) {
  // Group commit off so both records land in one batch.
  WalFsyncPolicy p;
  p.kind = WalFsyncPolicy::Kind::Interval;
  p.interval = std::chrono::milliseconds(60'000);
  open(1, p);
  b_->record("good", add_node("x"));
  b_->record("bad", add_node(std::string(600, 'L')));
  b_->record("bad", add_node("fine-but-same-graph"));
  b_->record("good", add_node("y"));
  auto st = b_->record_durable("bad", add_node("z"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("id too long"), std::string::npos);
  EXPECT_TRUE(b_->record_durable("good", add_node("w")).ok());
  EXPECT_TRUE(*b_->read_node("good", "x"));
  EXPECT_TRUE(*b_->read_node("good", "y"));
  EXPECT_FALSE(*b_->read_node("bad", "fine-but-same-graph"));
  EXPECT_TRUE((*b_->audit_verify("good")).ok);
  EXPECT_EQ((*b_->audit_verify("bad")).entries, 0u);
  // The bad graph works again once its bad record is gone.
  EXPECT_TRUE(b_->record_durable("bad", add_node("z")).ok());
  auto rep = *b_->audit_verify("bad");
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(rep.entries, 1u);
}

// A commit that fails leaves its write in memory only: the graph's later
// records are refused, in later commits too, until a copy of the graph's
// whole state is stored; other graphs commit throughout.
TEST_F(KvsBackendTest, AFailedCommitRefusesItsGraphUntilACopyIsStored) {
  static std::atomic<int> failing;
  failing = 1;
  ov::persist::test_points::install([](std::string_view point, std::string_view graph) {
    if (point == "commit" && graph == "g" && failing.exchange(0) == 1) return ov::persist::test_points::Action::Fail;
    return ov::persist::test_points::Action::Proceed;
  });
  open(1);
  EXPECT_EQ(b_->record_durable("g", add_node("a")).message(), ov::persist::test_points::kInjectedFailure);
  EXPECT_EQ(b_->write_refusal("g"), std::string(ov::persist::test_points::kInjectedFailure));
  EXPECT_FALSE(b_->record_durable("g", add_node("b")).ok());
  EXPECT_TRUE(b_->record_durable("h", add_node("x")).ok());
  EXPECT_FALSE(*b_->read_node("g", "b"));

  ks::GraphDump d;
  d.graph = d.name = "g";
  d.content.nodes = {{"a", "\x80"}, {"b", "\x80"}};  // what memory holds
  ASSERT_TRUE(b_->checkpoint_dumps({d}).ok());
  EXPECT_FALSE(b_->write_refusal("g"));
  EXPECT_TRUE(b_->record_durable("g", add_node("c")).ok());
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(*b_->read_node("g", id)) << id;
  ov::persist::test_points::install(nullptr);
}

TEST_F(KvsBackendTest, CorruptAuditTailFailsOnlyItsGraph) {
  open(1);
  ASSERT_TRUE(b_->record_durable("g1", add_node("a")).ok());
  {
    auto store = raw(0);
    auto txn = store.begin_write().value();
    ASSERT_TRUE(txn.put(*txn.table("audit_chain"), ks::seq_key("g1", 1), std::string(63, 'x')).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  WalFsyncPolicy slow;
  slow.interval = std::chrono::milliseconds(60'000);
  open(1, slow);  // a new writer reads the tail from the file
  b_->record("g2", add_node("b"));
  auto st = b_->record_durable("g1", add_node("c"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "corrupt audit tail entry");
  EXPECT_TRUE(*b_->read_node("g2", "b"));
  EXPECT_FALSE(*b_->read_node("g1", "c"));
}

TEST_F(KvsBackendTest, CheckpointRewritesCompleteGraphsAndNeverErasesPartialOnes) {
  open(1);
  ASSERT_TRUE(b_->record_durable("full", add_node("old")).ok());
  ASSERT_TRUE(b_->record_durable("part", add_node("kept")).ok());
  ks::GraphDump full;
  full.graph = full.name = "full";
  full.content.nodes = {{"new", "\x80"}};
  full.content.edges = {{"new", "new", "\x80"}, {"new", "new", "\x80"}};
  ks::GraphDump part;
  part.graph = part.name = "part";
  part.complete = false;
  part.content.nodes = {{"resident", "\x80"}};
  ks::GraphDump unkeyable;
  unkeyable.graph = unkeyable.name = "long";
  unkeyable.content.nodes = {{std::string(600, 'L'), "\x80"}};
  b_->record("full", add_node("queued"));  // absorbed by the checkpoint, then rewritten away
  b_->record("part", add_node(std::string(600, 'L')));  // refused alone
  ASSERT_EQ(*b_->checkpoint_dumps({full, part, unkeyable}), 2u);
  EXPECT_FALSE(*b_->read_node("full", "old"));
  EXPECT_TRUE(*b_->read_node("full", "new"));
  EXPECT_EQ((*b_->read_graph_dump("full"))->edges.size(), 2u);
  EXPECT_TRUE(*b_->read_node("part", "kept"));
  EXPECT_TRUE(*b_->read_node("part", "resident"));
  // A partial dump replaces the edges of the pairs it holds, nothing else.
  ASSERT_TRUE(b_->record_durable("part", Method::make_AddEdge(m::AddEdgeParams{"kept", "kept", {0x80}})).ok());
  ASSERT_TRUE(b_->record_durable("part", Method::make_AddEdge(m::AddEdgeParams{"resident", "kept", {0x80}})).ok());
  ASSERT_TRUE(b_->record_durable("part", Method::make_AddEdge(m::AddEdgeParams{"resident", "kept", {0x80}})).ok());
  part.content.edges = {{"resident", "kept", "\x81\xa1w\x01"}};
  ASSERT_EQ(*b_->checkpoint_dumps({part}), 1u);
  auto pd = **b_->read_graph_dump("part");
  ASSERT_EQ(pd.edges.size(), 2u);
  EXPECT_EQ(std::get<0>(pd.edges[0]), "kept");
  EXPECT_EQ(std::get<2>(pd.edges[1]), "\x81\xa1w\x01");
}

TEST_F(KvsBackendTest, AuditOnlyKindsStoreTheGraphStateWhenAcknowledged) {
  open(1);
  auto fb = std::make_shared<FakeBridge>();
  ks::GraphDump d;
  d.graph = d.name = "g";
  d.content.nodes = {{"a", "\x81\xa1w\x02"}};
  fb->resident = {d};
  b_->set_state_bridge(fb);
  ASSERT_TRUE(b_->record_durable("g", Method::make_Reinforce(m::ReinforceParams{.node_id = "a"})).ok());
  EXPECT_EQ(**b_->read_node("g", "a"), "\x81\xa1w\x02");
  auto rep = *b_->audit_verify("g");
  EXPECT_EQ(rep.entries, 1u);
}

TEST_F(KvsBackendTest, RegisterPurgePagesAndShutdown) {
  open(2);
  ASSERT_TRUE(b_->register_graph("g", "G name", GraphType::Agent).ok());
  ASSERT_TRUE(b_->register_graph("g", "G name 2", GraphType::Commons).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b_->record_durable("g", add_node("n" + std::to_string(i))).ok());
  auto fb = std::make_shared<FakeBridge>();
  b_->set_state_bridge(fb);
  EXPECT_EQ(*b_->load_graph_catalog(nullptr), 1u);
  EXPECT_EQ(fb->catalogued, std::vector<std::string>{"G name 2"});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(b_->record_durable("g", Method::make_AddEdge(m::AddEdgeParams{"n0", "n1", {0x80}})).ok());
  // Pages of two entries: nodes first, then edges, every entry once.
  std::optional<ov::server::persistence::PageCursor> cur;
  std::size_t nodes = 0, edges = 0, pages = 0;
  do {
    auto page = *b_->read_graph_dump_page("g", cur, 2);
    ASSERT_TRUE(page);
    EXPECT_LE(page->content.nodes.size() + page->content.edges.size(), 2u);
    nodes += page->content.nodes.size();
    edges += page->content.edges.size();
    cur = page->next;
    ++pages;
  } while (cur && pages < 10);
  EXPECT_EQ(nodes, 5u);
  EXPECT_EQ(edges, 3u);
  EXPECT_EQ(pages, 4u);
  EXPECT_EQ((*b_->read_graph_dump_page("g", std::nullopt, 0))->content.nodes.size(), 1u);  // 0 counts as 1
  EXPECT_FALSE(*b_->read_graph_dump_page("unknown", std::nullopt, 2));
  EXPECT_FALSE(b_->read_graph_dump_page("g", ov::server::persistence::PageCursor{"junk"}, 2).ok());
  ASSERT_TRUE(b_->purge_graph("g").ok());
  EXPECT_FALSE(*b_->read_graph_dump("g"));
  EXPECT_EQ((*b_->audit_verify("g")).entries, 8u);  // the trail stays
  ASSERT_TRUE(b_->purge_graph("never-there").ok());
  b_->shutdown_shard_writers();
  EXPECT_EQ(b_->record_durable("g", add_node("late")).message(),
            "kvs writer thread is gone; durable mutation not persisted");
  EXPECT_EQ(b_->audit_verify("g").message(), "kvs writer thread is gone");
  b_->record("g", add_node("late"));  // logged, never blocks
}

TEST_F(KvsBackendTest, ExportImportAndDeltaCopyStoredBytesBetweenShards) {
  ::setenv("ORVANE_ENCRYPTION_KEY", "k", 1);
  open(2);
  ASSERT_TRUE(b_->register_graph("a", "a", GraphType::Global).ok());
  ASSERT_TRUE(b_->record_durable("a", add_node("x", "\x81\xa1v\x01")).ok());
  ASSERT_TRUE(b_->record_durable("a", Method::make_AddEdge(m::AddEdgeParams{"x", "x", {0x80}})).ok());
  ASSERT_TRUE(b_->record_durable("ab", add_node("other")).ok());
  std::size_t src = b_->shard_index_for_graph("a"), dst = 1 - src;
  auto ex = *b_->export_graph(src, "a");
  EXPECT_EQ(ex.nodes.size(), 1u);  // "ab" is not part of "a"
  EXPECT_EQ(ex.edges.size(), 1u);
  EXPECT_EQ(ex.audit.size(), 2u);
  ASSERT_TRUE(ex.meta);
  EXPECT_EQ(static_cast<unsigned char>(ex.nodes[0].second[0]), 0xE6);  // still sealed
  auto empty = *b_->export_graph(src, "nothing");
  EXPECT_TRUE(empty.nodes.empty() && !empty.meta && !empty.semantic);

  ASSERT_TRUE(b_->import_graph(dst, "a", ex).ok());
  ASSERT_TRUE(b_->import_graph(dst, "a", ex).ok());  // idempotent
  EXPECT_EQ(*b_->export_graph(dst, "a"), ex);
  // The destination continues the imported chain.
  {
    ov::kvs::Store s = raw(dst);
    auto txn = s.begin_read().value();
    EXPECT_EQ((*ks::read_node(txn, nullptr, "a", "x"))->size(), 4u + 29u);
    EXPECT_EQ((*ks::verify_audit_chain(txn, "a")).entries, 2u);
  }
  ks::GraphDelta d;
  d.nodes = {{"y", ex.nodes[0].second}};
  d.removed_nodes = {"x"};
  d.removed_edges = {{"x", "x", 0}};
  d.semantic_state = ks::GraphDelta::Semantic::Set;
  d.semantic = "sem";
  ASSERT_TRUE(b_->delta_import(dst, "a", d).ok());
  auto after = *b_->export_graph(dst, "a");
  ASSERT_EQ(after.nodes.size(), 1u);
  EXPECT_EQ(after.nodes[0].first, "y");
  EXPECT_TRUE(after.edges.empty());
  EXPECT_EQ(after.semantic, "sem");
  EXPECT_EQ(after.meta, ex.meta);  // untouched when absent
}

TEST_F(KvsBackendTest, PendingRecordsAreWrittenAtShutdownAndUnderPolicyOff) {
  WalFsyncPolicy slow;
  slow.interval = std::chrono::milliseconds(60'000);
  open(1, slow);
  for (int i = 0; i < 3; ++i) b_->record("g", add_node("p" + std::to_string(i)));
  b_->shutdown_shard_writers();
  WalFsyncPolicy off;
  off.kind = WalFsyncPolicy::Kind::Off;
  open(1, off);
  EXPECT_TRUE(*b_->read_node("g", "p2"));
  ASSERT_TRUE(b_->record_durable("g", add_node("q")).ok());  // committed without sync, still acknowledged
  EXPECT_TRUE(*b_->read_node("g", "q"));
  EXPECT_EQ((*b_->audit_verify("g")).entries, 4u);
}

TEST_F(KvsBackendTest, CrossModalCommitIsAllOrNothing) {
  open(1);
  using ov::server::persistence::CrossmodalBlobRef;
  using ov::server::persistence::CrossmodalEmbedding;
  using ov::server::persistence::CrossmodalMeasurement;
  Method a = add_node("a", "\x81\xa1k\x01");
  std::vector<const Method*> ops{&a};
  CrossmodalMeasurement good{"s1", {"v"}, 1, 1'000'000'000, {{10, {1.5}}}};
  ASSERT_TRUE(b_->commit_crossmodal("g", ops, {{"a", {1, 2}}, {"b", {3, 4}}, {"a", {5, 6}}},
                                    {{"a", "d1"}, {"z", "d2"}, {"z", "d3"}}, {good})
                  .ok());
  auto dump = **b_->read_graph_dump("g");
  auto rec = ks::decode_vector_record(dump.semantic);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec->data, (std::vector<float>{5, 6, 3, 4}));
  auto props = [](std::string_view bytes) {
    ov::codec::Reader r(bytes);
    return *ov::codec::read_json(r);
  };
  EXPECT_EQ(props(**b_->read_node("g", "a")).as_object().at("__blob__").as_string(), "d1");
  EXPECT_EQ(props(**b_->read_node("g", "a")).as_object().at("k").as_uint(), 1u);
  EXPECT_EQ(props(**b_->read_node("g", "z")).as_object().at("__blob__").as_string(), "d3");

  // A rejected measurement discards the operations and references of the same commit.
  Method c = add_node("c");
  std::vector<const Method*> ops2{&c};
  CrossmodalMeasurement bad{"s1", {"v"}, 1, 1'000'000'000, {{20, {1.0, 2.0}}}};
  auto st = b_->commit_crossmodal("g", ops2, {}, {{"c", "d4"}}, {bad});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "tsdb field-count mismatch: expected 1, got 2");
  EXPECT_FALSE(*b_->read_node("g", "c"));
  ASSERT_TRUE(b_->record_durable("g", add_node("d")).ok());
  auto rep = *b_->audit_verify("g");
  EXPECT_TRUE(rep.ok);
  EXPECT_EQ(rep.entries, 2u);
}

TEST_F(KvsBackendTest, WriterThreadsAreNamedWithinTheKernelLimit) {
  open(12);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    if (n.rfind("ov-kvs-writer", 0) == 0 || n.rfind("ov-kvswriter", 0) == 0) names.insert(n);
  }
  EXPECT_TRUE(names.count("ov-kvs-writer-0"));
  EXPECT_TRUE(names.count("ov-kvs-writer-9"));
  std::string all;
  for (auto& n : names) all += n + ",";
  EXPECT_EQ(names.size(), 12u) << all;  // the two-digit ones got a shortened, distinct name
}

TEST_F(KvsBackendTest, LoneShardZeroFileIsKept) {
  open(2);
  std::size_t s0 = 99;
  std::string g;
  for (int i = 0; s0 != 0; ++i) {  // a graph that routes to shard 0 of 2
    g = "g" + std::to_string(i);
    s0 = b_->shard_index_for_graph(g);
  }
  ASSERT_TRUE(b_->record_durable(g, add_node("a")).ok());
  b_->shutdown_shard_writers();
  b_.reset();
  fs::remove(dir_ / "graph-1.kvs");
  fs::remove(dir_ / "graph-1.kvs-lock");
  open(1);
  EXPECT_EQ(b_->shard_count(), 1u);
  EXPECT_TRUE(*b_->read_node(g, "a"));
  EXPECT_FALSE(fs::exists(dir_ / "graph.kvs"));
}

TEST(KvsSettings, PointsMissingFromServed) {
  using P = ov::tsdb::SeriesPoint;
  P a{1, {1.0}}, b{2, {2.0}}, z{3, {0.0}}, nz{3, {-0.0}};
  auto r = ov::server::persistence::points_missing_from_served({a, a, b}, {a});
  EXPECT_EQ(r, (std::vector<P>{a, b}));
  EXPECT_TRUE(ov::server::persistence::points_missing_from_served({a, b}, {b, a}).empty());
  EXPECT_EQ(ov::server::persistence::points_missing_from_served({z}, {nz}).size(), 1u);
}

// A kind the tables cannot replay stores the graph's copy taken at a cut of
// its record order: after the record of every write ticketed before it,
// which would otherwise be applied over a copy that already holds it (an
// edge stored twice). Here the copy is due while an earlier edge's record
// is not yet handed over.
TEST_F(KvsBackendTest, ReplayLessCopiesFollowEveryEarlierRecordOfTheirGraph) {
  static std::promise<void> copy_due;
  copy_due = {};
  ov::persist::test_points::install([](std::string_view point, std::string_view) {
    if (point == "copy") copy_due.set_value();
    return ov::persist::test_points::Action::Proceed;
  });
  open(1);
  auto fb = std::make_shared<FakeBridge>();
  ks::GraphDump d;
  d.graph = d.name = "g";
  d.content.nodes = {{"a", "\x80"}};
  d.content.edges = {{"a", "a", "\x80"}};  // memory holds the edge already
  fb->resident = {d};
  b_->set_state_bridge(fb);
  ASSERT_TRUE(b_->record_durable("g", add_node("a")).ok());
  ov::persist::WalTicket edge = b_->take_ticket("g");
  ov::Status replayless;
  std::thread t([&] { replayless = b_->record_durable("g", Method::make_Reinforce(m::ReinforceParams{.node_id = "a"})); });
  copy_due.get_future().wait();
  ASSERT_TRUE(b_->record_durable_ordered(std::move(edge), "g", Method::make_AddEdge(m::AddEdgeParams{"a", "a", {0x80}})).ok());
  t.join();
  ov::persist::test_points::install(nullptr);
  ASSERT_TRUE(replayless.ok()) << replayless.message();
  EXPECT_EQ((*b_->read_graph_dump("g"))->edges.size(), 1u);
}

// A page cursor is a position, not a count: nodes removed or added before it
// between two pages make the walk skip nothing and repeat nothing.
TEST_F(KvsBackendTest, PagesResumeAfterTheLastKeyWhateverChangedBefore) {
  open(1);
  ASSERT_TRUE(b_->register_graph("g", "g", GraphType::Global).ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(b_->record_durable("g", add_node("n" + std::to_string(i))).ok());
  auto first = *b_->read_graph_dump_page("g", std::nullopt, 2);
  ASSERT_TRUE(first && first->next);
  ASSERT_EQ(first->content.nodes.size(), 2u);
  EXPECT_EQ(first->content.nodes[1].first, "n1");
  ASSERT_TRUE(b_->record_durable("g", Method::make_RemoveNode(m::RemoveNodeParams{.node_id = "n0"})).ok());
  ASSERT_TRUE(b_->record_durable("g", add_node("a")).ok());  // sorts before the cursor
  std::vector<std::string> rest;
  std::optional<ov::server::persistence::PageCursor> cur = first->next;
  for (int pages = 0; cur && pages < 10; ++pages) {
    auto page = *b_->read_graph_dump_page("g", cur, 2);
    ASSERT_TRUE(page);
    for (auto& [id, props] : page->content.nodes) rest.push_back(id);
    cur = page->next;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"n2", "n3", "n4", "n5"}));
}
