// Shard administration against the running server: backup bundles,
// staged restore, the tenant catalogue with online reshard, and the
// refusals without a catalogue, a backup directory or the admin capability.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox_client.hpp"
#include "kvs_store/shard_tables.hpp"
#include "ov/codec/json.hpp"
#include "ov/kvs/kvs.hpp"
#include "ov/method/method.hpp"

namespace {

namespace fs = std::filesystem;
using ov::codec::Json;
using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using Bytes = std::vector<std::uint8_t>;
using transport_test::loopback;
using transport_test::Reply;

constexpr const char* kNoCatalog = "no tenant catalog attached (set ORVANE_TENANT_CATALOG=1 and restart)";

using Client = transport_test::MethodClient;

std::string err(const Reply& r) { return r.error.value_or(r.eof ? "<connection closed>" : ""); }

Json json_of(const Reply& r) {
  EXPECT_TRUE(r.result) << err(r);
  if (!r.result) return Json::null();
  ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto j = ov::codec::read_json(rd);
  EXPECT_TRUE(j.ok()) << j.message();
  return j.ok() ? *j : Json::null();
}

std::uint64_t count_of(const Reply& r) {
  Json j = json_of(r);
  return j.type() == Json::Type::UInt ? j.as_uint() : ~0ull;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A server on a fresh loopback port with the kvs backend in `persist`.
ServerOptions server_options(uint16_t port, const std::optional<fs::path>& persist,
                             std::map<std::string, std::string> env = {}) {
  ServerOptions o = transport_test::loopback_options(port, std::move(env));
  if (persist) {
    o.args.push_back("--persist-dir");
    o.args.push_back(persist->string());
    o.env["ORVANE_PERSIST_BACKEND"] = "kvs";
    o.env["ORVANE_KVS_AUTHORITATIVE"] = "1";  // acknowledged writes are committed
    if (!o.env.count("ORVANE_KVS_SHARDS")) o.env["ORVANE_KVS_SHARDS"] = "2";
  }
  return o;
}

struct Running {
  uint16_t port;
  std::unique_ptr<ServerProcess> proc;
};

Running start(const std::optional<fs::path>& persist, std::map<std::string, std::string> env = {}) {
  Running r{ov::testing::free_loopback_port(), nullptr};
  r.proc = std::make_unique<ServerProcess>(server_options(r.port, persist, std::move(env)));
  EXPECT_TRUE(r.proc->wait_for_stdout("Listening on TCP: " + loopback(r.port)))
      << r.proc->stdout_text() << r.proc->stderr_text();
  return r;
}

Method create_graph(const std::string& name) {
  return Method::make_CreateGraph({.graph_name = name, .graph_type = ov::method::GraphType::Global});
}
Method add_node(const std::string& id, std::uint8_t v = 1) {
  // {"v": v}
  return Method::make_AddNode({.node_id = id, .properties_msgpack = {0x81, 0xa1, 0x76, v}});
}
Method add_edge(const std::string& a, const std::string& b) {
  return Method::make_AddEdge({.source_id = a, .target_id = b, .properties_msgpack = {0x80}});
}
Method has_node(const std::string& id) { return Method::make_HasNode({.node_id = id}); }
bool is_true(const Reply& r) { return r.result && *r.result == Bytes{0xc3}; }

// The graph's rows in one shard file of a stopped server.
ov::kvs_store::GraphExport stored_rows(const fs::path& shard_file, const std::string& graph) {
  auto store = ov::kvs::Store::open(shard_file.string());
  EXPECT_TRUE(store.ok()) << store.message();
  if (!store.ok()) return {};
  auto txn = store->begin_read();
  EXPECT_TRUE(txn.ok()) << txn.message();
  if (!txn.ok()) return {};
  auto e = ov::kvs_store::export_graph(*txn, graph);
  EXPECT_TRUE(e.ok()) << e.message();
  return e.ok() ? std::move(*e) : ov::kvs_store::GraphExport{};
}

std::uint64_t now_secs() { return std::uint64_t(std::time(nullptr)); }

}  // namespace

TEST(ShardsAdminBlackbox, BackupBundleRefusesOverwriteAndRestoresIntoAStagedSibling) {
  ScratchDir dir("shards-backup");
  const fs::path persist = dir.path / "data";
  fs::create_directories(dir.path / "backups");
  const fs::path backups = fs::canonical(dir.path / "backups");
  std::set<std::string> nodes;
  std::uint64_t t0, t1;
  fs::path staged;
  const fs::path bundle = backups / "nightly-1";
  {
    Running s = start(persist, {{"ORVANE_BACKUP_DIR", backups.string()}});
    Client c(s.port);
    ASSERT_TRUE(c.ok());
    for (const char* g : {"alpha", "beta", "gamma"}) {
      ASSERT_FALSE(c.call(create_graph(g)).error);
      for (int i = 0; i < 5; ++i) {
        std::string id = std::string(g) + "-" + std::to_string(i);
        ASSERT_FALSE(c.call(add_node(id), g).error);
        nodes.insert(std::string(g) + "/" + id);
      }
      ASSERT_FALSE(c.call(add_edge(std::string(g) + "-0", std::string(g) + "-1"), g).error);
    }

    t0 = now_secs();
    Reply b = c.call(Method::make_Backup({.destination = bundle.string(), .label = "nightly"}));
    t1 = now_secs();
    Json sum = json_of(b);
    ASSERT_EQ(sum.type(), Json::Type::Object) << err(b);
    const auto& o = sum.as_object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"audit", "destination", "edges", "engine_version", "global", "graphs",
                                              "label", "ledger", "nodes", "semantic", "shards", "timestamp"}));
    EXPECT_EQ(o.at("shards").as_uint(), 2u);
    EXPECT_EQ(o.at("label").as_string(), "nightly");
    EXPECT_EQ(o.at("destination").as_string(), bundle.string());
    EXPECT_EQ(o.at("nodes").as_uint(), nodes.size());
    EXPECT_EQ(o.at("edges").as_uint(), 3u);
    EXPECT_GE(o.at("graphs").as_uint(), 3u);
    const std::uint64_t ts = o.at("timestamp").as_uint();
    EXPECT_TRUE(ts >= t0 && ts <= t1) << ts;

    EXPECT_TRUE(fs::is_regular_file(bundle / "graph-0.kvs"));
    EXPECT_TRUE(fs::is_regular_file(bundle / "graph-1.kvs"));
    EXPECT_FALSE(fs::exists(bundle / "graph.kvs"));
    // Pretty-printed, members in record order, no newline after the brace.
    auto u = [&](const char* k) { return std::to_string(o.at(k).as_uint()); };
    const std::string expected = "{\n  \"format_version\": 1,\n  \"engine_version\": \"" +
                                 o.at("engine_version").as_string() + "\",\n  \"shard_count\": 2,\n  \"timestamp\": " +
                                 std::to_string(ts) + ",\n  \"label\": \"nightly\",\n  \"graphs\": " + u("graphs") +
                                 ",\n  \"nodes\": " + u("nodes") + ",\n  \"edges\": " + u("edges") +
                                 ",\n  \"ledger\": " + u("ledger") + ",\n  \"semantic\": " + u("semantic") +
                                 ",\n  \"audit\": " + u("audit") + ",\n  \"global\": " + u("global") + "\n}";
    EXPECT_EQ(read_file(bundle / "MANIFEST.json"), expected);

    // A second backup into the same bundle is refused at its first file.
    EXPECT_EQ(err(c.call(Method::make_Backup({.destination = bundle.string(), .label = std::nullopt}))),
              "Backup failed: bundle shard file already exists: " + (bundle / "graph-0.kvs").string() +
                  " (refusing to overwrite)");
    // Destinations and sources are confined to the backup directory.
    Reply outside = c.call(Method::make_Backup({.destination = (dir.path / "elsewhere").string(), .label = {}}));
    EXPECT_EQ(err(outside).rfind("Backup failed: ", 0), 0u) << err(outside);
    EXPECT_NE(err(outside).find("outside the backup directory"), std::string::npos) << err(outside);
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
    Reply escape = c.call(Method::make_Restore({.source = "../data"}));
    EXPECT_NE(err(escape).find("outside the backup directory"), std::string::npos) << err(escape);

    // Restore stages the bundle beside the persistence directory.
    const std::uint64_t r0 = now_secs();
    Reply rr = c.call(Method::make_Restore({.source = bundle.string()}));
    const std::uint64_t r1 = now_secs();
    Json rj = json_of(rr);
    ASSERT_EQ(rj.type(), Json::Type::Object) << err(rr);
    const auto& ro = rj.as_object();
    staged = ro.at("staged_dir").as_string();
    const std::string prefix = persist.string() + ".restored-";
    ASSERT_EQ(staged.string().rfind(prefix, 0), 0u) << staged;
    const std::uint64_t secs = std::stoull(staged.string().substr(prefix.size()));
    EXPECT_TRUE(secs >= r0 && secs <= r1) << secs;
    EXPECT_EQ(ro.at("restored_shards").as_uint(), 2u);
    EXPECT_EQ(ro.at("source").as_string(), bundle.string());
    EXPECT_EQ(ro.at("bundle_label").as_string(), "nightly");
    EXPECT_EQ(ro.at("bundle_timestamp").as_uint(), ts);
    for (const char* k : {"audit", "edges", "global", "graphs", "ledger", "nodes", "semantic"})
      EXPECT_EQ(ro.at(k).as_uint(), o.at(k).as_uint()) << k;
    EXPECT_EQ(ro.at("note").as_string(),
              "restored into a sibling dir; stop the engine and swap it into the persist dir to activate (in-place "
              "restore uses the offline `restore` CLI)");
    EXPECT_TRUE(fs::is_regular_file(staged / "graph-0.kvs"));
    EXPECT_TRUE(fs::is_regular_file(staged / "graph-1.kvs"));

    // A bundle of a newer format is refused before anything is written.
    const fs::path future = backups / "future";
    fs::create_directories(future);
    std::string newer = read_file(bundle / "MANIFEST.json");
    newer.replace(newer.find("\"format_version\": 1"), 19, "\"format_version\": 2");
    std::ofstream(future / "MANIFEST.json", std::ios::binary) << newer;
    EXPECT_EQ(err(c.call(Method::make_Restore({.source = future.string()}))),
              "Restore failed: bundle format version 2 is newer than this build understands (1)");
    EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
  }

  // The staged copy serves every node once swapped in.
  Running s = start(staged);
  Client c(s.port);
  for (const auto& gn : nodes) {
    const auto slash = gn.find('/');
    EXPECT_TRUE(is_true(c.call(has_node(gn.substr(slash + 1)), gn.substr(0, slash)))) << gn;
  }
  EXPECT_EQ(count_of(c.call(Method::make_EdgeCount(), "beta")), 1u);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(ShardsAdminBlackbox, RefusalsWithoutCatalogueBackupDirOrAdminCapability) {
  {
    // No persistence directory: the whole group needs the kvs backend.
    Running s = start(std::nullopt);
    Client c(s.port);
    const std::string needs =
        "M3 resharding admin requires a durable kvs backend (no persist dir / not a kvs build)";
    EXPECT_EQ(err(c.call(Method::make_Reshard({.graph = "g", .to_shard = 1}))), needs);
    EXPECT_EQ(err(c.call(Method::make_CatalogList())), needs);
    EXPECT_EQ(err(c.call(Method::make_Restore({.source = "b"}))), needs);
    EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
  }
  ScratchDir dir("shards-refusals");
  Running s = start(dir.path / "data");
  Client c(s.port);
  ASSERT_FALSE(c.call(create_graph("g")).error);
  EXPECT_EQ(err(c.call(Method::make_RebalanceExecute({}))), kNoCatalog);
  EXPECT_EQ(err(c.call(Method::make_CatalogAssign({.graph = "g", .shard = 1, .node = std::nullopt}))), kNoCatalog);
  EXPECT_EQ(err(c.call(Method::make_Reshard({.graph = "g", .to_shard = 1}))),
            "Reshard failed: online reshard requires an attached tenant catalog (set ORVANE_TENANT_CATALOG=1)");
  // Planning works by hash placement.
  Json plan = json_of(c.call(Method::make_RebalancePlan({})));
  ASSERT_EQ(plan.type(), Json::Type::Object);
  EXPECT_EQ(plan.as_object().at("shards").as_array().size(), 2u);
  EXPECT_TRUE(plan.as_object().at("moves").as_array().empty());
  // Backup and restore are off without a backup directory.
  Reply off = c.call(Method::make_Backup({.destination = (dir.path / "b").string(), .label = {}}));
  EXPECT_EQ(err(off).rfind("Backup failed: backups are disabled", 0), 0u) << err(off);
  EXPECT_NE(err(off).find("ORVANE_BACKUP_DIR"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "b"));

  // Once identities exist, only administrators pass.
  using ov::method::AgentRole;
  ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = "root", .role = AgentRole::make_System(),
                                                     .teams = {}, .signature = "", .roles = {}}))
                   .error);
  ASSERT_FALSE(c.call(Method::make_RegisterIdentity({.agent_id = "bob", .role = AgentRole::make_Agent(), .teams = {},
                                                     .signature = "", .roles = {}}),
                      "__commons__", std::string("root"))
                   .error);
  const std::optional<std::string> bob("bob"), root("root");
  EXPECT_EQ(err(c.call(Method::make_Reshard({.graph = "g", .to_shard = 1}), "g", bob)),
            "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'admin:cluster'");
  EXPECT_EQ(err(c.call(Method::make_Backup({.destination = "x", .label = {}}), "g", bob)),
            "ACCESS_DENIED: agent 'bob' lacks admin capability required for 'admin:backup'");
  EXPECT_EQ(err(c.call(Method::make_RebalancePlan({}), "g", std::nullopt)),
            "ACCESS_DENIED: agent '<anonymous>' lacks admin capability required for 'admin:cluster-read'");
  EXPECT_EQ(err(c.call(Method::make_RebalanceExecute({}), "g", root)), kNoCatalog);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

TEST(ShardsAdminBlackbox, ReshardWithCatalogueHoldsAcrossRestart) {
  ScratchDir dir("shards-reshard");
  const fs::path persist = dir.path / "data";
  std::map<std::string, std::string> cat_env{{"ORVANE_TENANT_CATALOG", "1"}};
  // "g" hashes to shard 0 of two.
  const int n = 30;
  std::map<std::string, Bytes> props;
  {
    Running s = start(persist, cat_env);
    ASSERT_NE(s.proc->stdout_text().find("tenant catalog attached (empty"), std::string::npos)
        << s.proc->stdout_text();
    Client c(s.port);
    ASSERT_FALSE(c.call(create_graph("g")).error);
    for (int i = 0; i < n; ++i) ASSERT_FALSE(c.call(add_node("n" + std::to_string(i), std::uint8_t(i)), "g").error);
    for (int i = 1; i < n; ++i) ASSERT_FALSE(c.call(add_edge("n0", "n" + std::to_string(i)), "g").error);
    for (int i = 0; i < n; ++i) {
      Reply p = c.call(Method::make_GetNodeProperties({.node_id = "n" + std::to_string(i)}), "g");
      ASSERT_TRUE(p.result) << err(p);
      props["n" + std::to_string(i)] = *p.result;
    }

    Reply r = c.call(Method::make_Reshard({.graph = "g", .to_shard = 1}));
    Json rep = json_of(r);
    ASSERT_EQ(rep.type(), Json::Type::Object) << err(r);
    EXPECT_EQ(ov::codec::to_json_text(rep),
              "{\"audit\":" + std::to_string(rep.as_object().at("audit").as_uint()) +
                  ",\"delta_edges\":0,\"delta_nodes\":0,\"edges\":29,\"from_shard\":0,\"graph\":\"g\",\"ledger\":" +
                  std::to_string(rep.as_object().at("ledger").as_uint()) +
                  ",\"no_op\":false,\"nodes\":30,\"semantic\":" +
                  std::to_string(rep.as_object().at("semantic").as_uint()) + ",\"to_shard\":1}");
    EXPECT_EQ(rep.as_object().size(), 11u);
    EXPECT_GE(rep.as_object().at("audit").as_uint(), std::uint64_t(2 * n - 1));
    EXPECT_EQ(ov::codec::to_json_text(json_of(c.call(Method::make_CatalogList()))),
              R"({"placements":[{"graph":"g","node":null,"shard":1}]})");
    // Moving it again to where it is changes nothing.
    Json again = json_of(c.call(Method::make_Reshard({.graph = "g", .to_shard = 3})));
    EXPECT_TRUE(again.as_object().at("no_op").as_bool());
    EXPECT_EQ(again.as_object().at("nodes").as_uint(), 0u);
    // Writes after the move land on the new shard.
    ASSERT_FALSE(c.call(add_node("late"), "g").error);
    s.proc->kill_now();
  }
  // The rows live only on shard 1 now.
  auto on0 = stored_rows(persist / "graph-0.kvs", "g");
  auto on1 = stored_rows(persist / "graph-1.kvs", "g");
  EXPECT_TRUE(on0.nodes.empty() && on0.edges.empty() && !on0.meta) << on0.nodes.size();
  EXPECT_EQ(on1.nodes.size(), std::size_t(n + 1));
  EXPECT_EQ(on1.edges.size(), std::size_t(n - 1));

  // Restarted without the setting: the existing catalogue is attached anyway.
  Running s = start(persist);
  EXPECT_NE(s.proc->stdout_text().find("tenant catalog attached: 1 explicit placement(s) override hash routing"),
            std::string::npos)
      << s.proc->stdout_text();
  Client c(s.port);
  EXPECT_EQ(count_of(c.call(Method::make_NodeCount(), "g")), std::uint64_t(n + 1));
  EXPECT_EQ(count_of(c.call(Method::make_EdgeCount(), "g")), std::uint64_t(n - 1));
  for (const auto& [id, bytes] : props) {
    Reply p = c.call(Method::make_GetNodeProperties({.node_id = id}), "g");
    EXPECT_EQ(p.result, std::optional<Bytes>(bytes)) << id << " " << err(p);
  }
  EXPECT_TRUE(is_true(c.call(has_node("late"), "g")));
  EXPECT_EQ(ov::codec::to_json_text(json_of(c.call(Method::make_CatalogList()))),
            R"({"placements":[{"graph":"g","node":null,"shard":1}]})");
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}

// Several clients write to a graph while it is moved back and forth; after
// a hard kill and restart every acknowledged node is there and every
// acknowledged edge is there exactly once (a write carried twice would add
// a second edge between the same nodes).
TEST(ShardsAdminBlackbox, ReshardUnderConcurrentWritesKeepsEveryAcknowledgedWriteOnce) {
  ScratchDir dir("shards-concurrent");
  const fs::path persist = dir.path / "data";
  std::map<std::string, std::string> cat_env{{"ORVANE_TENANT_CATALOG", "1"}};
  constexpr int kWriters = 4;
  constexpr int kSeed = 200;
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::string> failures[kWriters];
  {
    Running s = start(persist, cat_env);
    Client admin(s.port);
    ASSERT_FALSE(admin.call(create_graph("g")).error);
    for (int i = 0; i < kSeed; ++i) ASSERT_FALSE(admin.call(add_node("seed" + std::to_string(i)), "g").error);

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> acks{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Client c(s.port);
        // Each write adds a node and an edge from the writer's root to it.
        const std::string root = "w" + std::to_string(w);
        if (c.call(add_node(root), "g").error) return;
        ++started;
        for (int i = 0; !stop.load(); ++i) {
          const std::string id = root + "-" + std::to_string(i);
          Reply a = c.call(add_node(id), "g");
          if (a.error || a.eof) {
            failures[w].push_back(id + ": " + err(a));
            break;
          }
          Reply e = c.call(add_edge(root, id), "g");
          if (e.error || e.eof) {
            failures[w].push_back(id + " edge: " + err(e));
            break;
          }
          acked[w].push_back(id);
          ++acks;
        }
      });
    }
    while (started.load() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto wait_for_acks = [&](int n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (acks.load() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    wait_for_acks(20);
    const int before = acks.load();
    std::uint64_t delta_writes = 0;
    for (std::uint32_t to : {1u, 0u, 1u}) {
      wait_for_acks(acks.load() + 10);
      Reply r = admin.call(Method::make_Reshard({.graph = "g", .to_shard = to}));
      Json j = json_of(r);
      ASSERT_EQ(j.type(), Json::Type::Object) << err(r);
      EXPECT_FALSE(j.as_object().at("no_op").as_bool());
      delta_writes += j.as_object().at("delta_nodes").as_uint() + j.as_object().at("delta_edges").as_uint();
    }
    const int during = acks.load() - before;
    wait_for_acks(acks.load() + 20);
    stop = true;
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(failures[w].empty()) << failures[w].front();
    // The moves overlapped acknowledged writes.
    EXPECT_GE(during, 30);
    std::printf("acknowledged while moving: %d, carried by delta steps: %llu\n", during,
                static_cast<unsigned long long>(delta_writes));
    s.proc->kill_now();
  }

  std::size_t total = 0;
  for (const auto& a : acked) total += a.size();
  // Every row of the graph sits on shard 1; shard 0 keeps none.
  auto on0 = stored_rows(persist / "graph-0.kvs", "g");
  EXPECT_TRUE(on0.nodes.empty() && on0.edges.empty()) << on0.nodes.size() << " " << on0.edges.size();

  Running s = start(persist);
  Client c(s.port);
  EXPECT_EQ(count_of(c.call(Method::make_NodeCount(), "g")), std::uint64_t(kSeed + kWriters + total));
  EXPECT_EQ(count_of(c.call(Method::make_EdgeCount(), "g")), std::uint64_t(total));
  for (int w = 0; w < kWriters; ++w)
    for (const auto& id : acked[w]) {
      ASSERT_TRUE(is_true(c.call(has_node(id), "g"))) << id;
      Reply e = c.call(Method::make_HasEdge({.source_id = "w" + std::to_string(w), .target_id = id}), "g");
      ASSERT_TRUE(is_true(e)) << id << " " << err(e);
    }
  // The audit chain carried over with the moves still verifies.
  Reply audit = c.call(Method::make_AuditVerify(), "g");
  ASSERT_TRUE(audit.result) << err(audit);
  ov::codec::Reader rd(ov::codec::ByteView(audit.result->data(), audit.result->size()));
  auto bin = rd.read_bin();
  ASSERT_TRUE(bin.ok());
  ov::codec::Reader inner(*bin);
  auto report = ov::codec::read_json(inner);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->as_object().at("ok").as_bool()) << ov::codec::to_json_text(*report);
  EXPECT_EQ(s.proc->interrupt_and_wait(), 0);
}
