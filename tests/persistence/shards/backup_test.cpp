// Backup bundles, the manifest, shard-file migration and restore, and the
// backup/restore request bodies.
#include <gtest/gtest.h>

#include <fstream>

#include "server/persistence/shards/admin.hpp"
#include "server/persistence/shards/backup.hpp"
#include "server/persistence/shards/shard_migrate.hpp"
#include "support.hpp"

using namespace ov::server::shards;
using shards_test::graph_on_shard;
using shards_test::ShardsTest;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void spit(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
std::uint64_t count_rows(const fs::path& file, const char* table) {
  auto st = ov::kvs::Store::open(file.string());
  EXPECT_TRUE(st.ok());
  auto rt = st->begin_read();
  auto t = rt->find_table(table);
  if (!t.ok() || !*t) return UINT64_MAX;  // absent
  return *rt->count(**t);
}
void put_global(const ov::kvs::Store& live, const char* table, const std::string& key) {
  ov::kvs::Store s = live;
  ASSERT_TRUE(s.update([&](ov::kvs::WriteTxn& t) -> ov::Status {
                 auto tab = t.open_table(table);
                 if (!tab.ok()) return tab.error();
                 return t.put(*tab, key, "v");
               }).ok());
}

}  // namespace

TEST(BackupManifest, TextFormAndParsing) {
  BackupManifest m;
  m.engine_version = "0.1.0";
  m.shard_count = 2;
  m.timestamp = 1700000000;
  m.label = "night\"ly";
  m.graphs = 3;
  m.global = UINT64_MAX;
  const std::string text = manifest_json(m);
  EXPECT_EQ(text,
            "{\n  \"format_version\": 1,\n  \"engine_version\": \"0.1.0\",\n  \"shard_count\": 2,\n"
            "  \"timestamp\": 1700000000,\n  \"label\": \"night\\\"ly\",\n  \"graphs\": 3,\n  \"nodes\": 0,\n"
            "  \"edges\": 0,\n  \"ledger\": 0,\n  \"semantic\": 0,\n  \"audit\": 0,\n"
            "  \"global\": 18446744073709551615\n}");
  EXPECT_EQ(*parse_manifest(text), m);
  EXPECT_EQ(*parse_manifest(R"([1,"v",2,3,"l",4,5,6,7,8,9,10])"),
            (BackupManifest{1, "v", 2, 3, "l", 4, 5, 6, 7, 8, 9, 10}));
  auto extra = parse_manifest(
      R"({"x":{"deep":[1,{"y":null}]},"format_version":0,"engine_version":"e","shard_count":0,"timestamp":0,)"
      R"("label":"","graphs":0,"nodes":0,"edges":0,"ledger":0,"semantic":0,"audit":0,"global":0}  )");
  ASSERT_TRUE(extra.ok()) << extra.message();
  EXPECT_EQ(extra->format_version, 0u);

  const std::string base =
      R"("engine_version":"e","shard_count":1,"timestamp":0,"graphs":0,"nodes":0,"edges":0,"ledger":0,"semantic":0,"audit":0,"global":0)";
  struct Bad {
    std::string text, needle;
  };
  const Bad bad[] = {
      {"{\"format_version\":1," + base + "}", "label"},                                      // missing member
      {"{\"format_version\":1,\"label\":\"a\",\"label\":\"b\"," + base + "}", "duplicate"},   // repeated member
      {"{\"format_version\":-1,\"label\":\"\"," + base + "}", "negative"},
      {"{\"format_version\":1.0,\"label\":\"\"," + base + "}", "format_version"},
      {"{\"format_version\":1e0,\"label\":\"\"," + base + "}", "format_version"},
      {"{\"format_version\":4294967296,\"label\":\"\"," + base + "}", "u32"},
      {"{\"format_version\":1,\"label\":7," + base + "}", "label"},
      {"{\"format_version\":1,\"label\":\"\"," + base + "} x", ""},
      {"[1,\"v\",2]", "12"},
      {"17", ""},
  };
  for (const auto& b : bad) {
    auto r = parse_manifest(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.message().find(b.needle), std::string::npos) << r.message();
  }
}

TEST_F(ShardsTest, TwoShardBackupWritesBundleAndRefusesToOverwrite) {
  open(2, false);
  const std::string a = graph_on_shard(0), b = graph_on_shard(1);
  write(a, "n1");
  write(a, "n2");
  write(b, "m1");
  put_global(*b_->shard_store(0), "raft_meta", "k0");
  put_global(*b_->shard_store(1), "raft_log", "k1");  // not shard 0: not in the bundle
  const fs::path d = root_ / "bundles" / "b1";
  auto s = online_backup(*b_, d.string(), "0.1.0", 1234, "nightly");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->shards, 2u);
  EXPECT_EQ(s->graphs, 2u);
  EXPECT_EQ(s->nodes, 3u);
  EXPECT_EQ(s->global, 1u);
  EXPECT_TRUE(fs::exists(d / "graph-0.kvs"));
  EXPECT_TRUE(fs::exists(d / "graph-1.kvs"));
  EXPECT_EQ(count_rows(d / "graph-0.kvs", "raft_meta"), 1u);
  EXPECT_EQ(count_rows(d / "graph-1.kvs", "raft_log"), UINT64_MAX);
  EXPECT_EQ(count_rows(d / "graph-1.kvs", "ledger"), 0u);  // created even when empty
  auto m = read_bundle_manifest(d.string());
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->label, "nightly");
  EXPECT_EQ(m->shard_count, 2u);
  EXPECT_EQ(m->nodes, 3u);
  const std::string text = slurp(d / "MANIFEST.json");
  EXPECT_EQ(text.back(), '}');
  for (auto& e : fs::directory_iterator(d)) EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);

  auto again = online_backup(*b_, d.string(), "0.1.0", 1235, "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(),
            "bundle shard file already exists: " + (d / "graph-0.kvs").string() + " (refusing to overwrite)");

  // Only graph-1.kvs present: graph-0 is written, then the backup stops and
  // no manifest appears.
  const fs::path d2 = root_ / "bundles" / "b2";
  spit(d2 / "graph-1.kvs", "x");
  auto partial = online_backup(*b_, d2.string(), "v", 1, "");
  ASSERT_FALSE(partial.ok());
  EXPECT_NE(partial.message().find((d2 / "graph-1.kvs").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(d2 / "graph-0.kvs"));
  EXPECT_FALSE(fs::exists(d2 / "MANIFEST.json"));

  // An old manifest alone is replaced.
  const fs::path d3 = root_ / "bundles" / "b3";
  spit(d3 / "MANIFEST.json", "old");
  ASSERT_TRUE(online_backup(*b_, d3.string(), "v", 1, "").ok());
  EXPECT_TRUE(read_bundle_manifest(d3.string()).ok());

  b_->shutdown_shard_writers();
  auto gone = online_backup(*b_, (root_ / "bundles" / "b4").string(), "v", 1, "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.message(), "kvs writer thread is gone");
}

TEST_F(ShardsTest, RestoreRebuildsShardFilesThatABackendCanServe) {
  open(2, false);
  const std::string a = graph_on_shard(0), b = graph_on_shard(1);
  write(a, "n1", "\x81\xA1k\x01");
  write(b, "m1");
  write(b, "m2");
  const fs::path bundle = root_ / "bundle";
  ASSERT_TRUE(online_backup(*b_, bundle.string(), "0.1.0", 99, "").ok());
  close();

  // Bundle of two shards into four.
  const fs::path four = root_ / "four";
  auto r4 = restore_bundle(bundle.string(), four.string(), 4);
  ASSERT_TRUE(r4.ok()) << r4.message();
  EXPECT_EQ(r4->shards, 4u);
  EXPECT_EQ(r4->copy.source_shards, 2u);
  EXPECT_EQ(r4->copy.graphs, 2u);
  EXPECT_EQ(r4->copy.nodes, 3u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(four / ("graph-" + std::to_string(i) + ".kvs")));
  EXPECT_FALSE(fs::exists(four / "MANIFEST.json"));

  // The manifest's count; then a backend over the result serves the data.
  const fs::path same = root_ / "same";
  auto r = restore_bundle(bundle.string(), same.string(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->shards, 2u);
  persist_ = same;
  open(2, false);
  EXPECT_EQ(*b_->read_node(a, "n1"), std::optional<std::string>("\x81\xA1k\x01"));
  EXPECT_TRUE(b_->read_node(b, "m2")->has_value());
  close();

  auto again = restore_bundle(bundle.string(), same.string(), std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("destination shard file already exists"), std::string::npos);

  auto missing = restore_bundle((root_ / "nothing").string(), (root_ / "x").string(), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("read bundle manifest " + (root_ / "nothing" / "MANIFEST.json").string() + ": ", 0),
            0u);
  EXPECT_FALSE(fs::exists(root_ / "x"));

  std::string text = slurp(bundle / "MANIFEST.json");
  text.replace(text.find("\"format_version\": 1"), 19, "\"format_version\": 2");
  spit(bundle / "MANIFEST.json", text);
  auto newer = restore_bundle(bundle.string(), (root_ / "y").string(), std::nullopt);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.message(), "bundle format version 2 is newer than this build understands (1)");
  EXPECT_FALSE(fs::exists(root_ / "y"));
}

TEST_F(ShardsTest, FindShardFilesAndMigrationRules) {
  const fs::path src = root_ / "src";
  for (auto n : {"graph.kvs", "graph-10.kvs", "graph-3.kvs", "graph-+2.kvs", "graph-2a.kvs", "graph-.kvs",
                 "graph--1.kvs", "graph-99999999999999999999.kvs"})
    spit(src / n, "");
  auto f = find_shard_files(src.string());
  ASSERT_TRUE(f.ok());
  std::vector<std::string> names;
  for (auto& p : *f) names.push_back(fs::path(p).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"graph-+2.kvs", "graph-3.kvs", "graph-10.kvs"}));

  const fs::path single = root_ / "single";
  spit(single / "graph.kvs", "");
  EXPECT_EQ(find_shard_files(single.string())->size(), 1u);
  auto none = find_shard_files((root_ / "empty").string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(),
            "no kvs shard files (graph.kvs / graph-<n>.kvs) found under " + (root_ / "empty").string());

  // Real sources: two files with an overlapping graph, global rows in both.
  open(2, false);
  const std::string a = graph_on_shard(0);
  write(a, "n1");
  put_global(*b_->shard_store(1), "xshard_decision", "t1");
  close();
  // Copy the graph's rows into shard 1 too, as a stray duplicate.
  {
    auto s0 = *ov::kvs::Store::open((persist_ / "graph-0.kvs").string());
    auto s1 = *ov::kvs::Store::open((persist_ / "graph-1.kvs").string());
    auto rt = s0.begin_read();
    auto e = *ov::kvs_store::export_graph(*rt, a);
    ASSERT_TRUE(s1.update([&](ov::kvs::WriteTxn& t) -> ov::Status {
                   auto tabs = ov::kvs_store::open_tables(t);
                   if (!tabs.ok()) return tabs.error();
                   return ov::kvs_store::import_graph(t, *tabs, a, e);
                 }).ok());
  }
  for (std::uint64_t k : {0u, 1u}) {
    const fs::path out = root_ / ("m" + std::to_string(k));
    auto rep = migrate_shard_files(persist_.string(), out.string(), k);
    ASSERT_TRUE(rep.ok()) << rep.message();
    EXPECT_TRUE(fs::exists(out / "graph.kvs"));
    EXPECT_FALSE(fs::exists(out / "graph-0.kvs"));
    EXPECT_EQ(rep->graphs, 1u);  // distinct names
    EXPECT_EQ(rep->nodes, 2u);   // inserts: the same key from two sources
    EXPECT_EQ(rep->global, 1u);  // shard 1's global row reaches file 0
  }
  const fs::path pre = root_ / "pre";
  spit(pre / "graph-1.kvs", "");
  auto refused = migrate_shard_files(persist_.string(), pre.string(), 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "destination shard file already exists: " + (pre / "graph-1.kvs").string() + " (refusing to overwrite)");
  EXPECT_FALSE(fs::exists(pre / "graph-0.kvs"));

  // Live shard files are never opened by a copy.
  open(2, false);
  register_live_shard_file(b_->shard_path(0));
  auto live = migrate_shard_files(persist_.string(), (root_ / "live").string(), 1);
  ASSERT_FALSE(live.ok());
  EXPECT_NE(live.message().find("live shard file"), std::string::npos);
}

TEST_F(ShardsTest, BackupAndRestoreRequestsAreConfinedAndGated) {
  open(2, false);
  write(graph_on_shard(0), "n1");
  AdminContext c;
  c.kvs = b_.get();
  c.engine_version = "0.1.0";
  c.caller_is_admin = true;
  c.now_secs = [] { return std::uint64_t{1700000000}; };
  ov::method::BackupParams bp{(root_ / "bk" / "D").string(), std::nullopt};

  auto off = handle_backup(c, bp);
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.message().find("ORVANE_BACKUP_DIR"), std::string::npos);

  c.backup_dir = (root_ / "bk").string();
  for (std::string outside : {(root_ / "elsewhere").string(), std::string("../escape"), std::string("D/../../x")}) {
    auto r = handle_backup(c, {outside, std::nullopt});
    ASSERT_FALSE(r.ok()) << outside;
    EXPECT_EQ(r.message().rfind("Backup failed: ", 0), 0u);
    EXPECT_NE(r.message().find("outside the backup directory"), std::string::npos);
  }
  fs::create_directories(root_ / "bk");
  fs::create_symlink(root_, root_ / "bk" / "link");
  EXPECT_FALSE(handle_backup(c, {"link/x", std::nullopt}).ok());

  c.caller_is_admin = false;
  c.agent_id = "bob";
  auto denied = handle_backup(c, bp);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.message(), "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'admin:backup'");
  c.caller_is_admin = true;

  auto ok = handle_backup(c, bp);
  ASSERT_TRUE(ok.ok()) << ok.message();
  const auto& o = ok->as_object();
  EXPECT_EQ(o.at("label").as_string(), "");
  EXPECT_EQ(o.at("shards").as_uint(), 2u);
  EXPECT_EQ(o.at("nodes").as_uint(), 1u);
  EXPECT_EQ(o.at("destination").as_string(), bp.destination);
  EXPECT_EQ(o.at("timestamp").as_uint(), 1700000000u);
  auto twice = handle_backup(c, bp);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.message(), "Backup failed: bundle shard file already exists: " + (root_ / "bk" / "D" / "graph-0.kvs").string() +
                                 " (refusing to overwrite)");

  auto outside = handle_restore(c, {(root_ / "data").string()});
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.message().find("outside the backup directory"), std::string::npos);
  auto rs = handle_restore(c, {"D"});
  ASSERT_TRUE(rs.ok()) << rs.message();
  const auto& ro = rs->as_object();
  EXPECT_EQ(ro.at("staged_dir").as_string(), (root_ / "data.restored-1700000000").string());
  EXPECT_EQ(ro.at("restored_shards").as_uint(), 2u);
  EXPECT_EQ(ro.at("nodes").as_uint(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "data.restored-1700000000" / "graph-1.kvs"));

  AdminContext none;
  EXPECT_EQ(handle_backup(none, bp).message(), std::string(kNeedsKvs));
  EXPECT_EQ(handle_restore(none, {"D"}).message(), std::string(kNeedsKvs));
}

TEST(StagedRestoreDir, Naming) {
  EXPECT_EQ(staged_restore_dir("/srv/data", 5), "/srv/data.restored-5");
  EXPECT_EQ(staged_restore_dir("/srv/data/", 5), "/srv/data.restored-5");
  EXPECT_EQ(staged_restore_dir("/", 7), "/ov.restored-7");
}
