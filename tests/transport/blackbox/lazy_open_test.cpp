// Graphs opened from the shard files on first use after a catalogue-only
// (lazy) start, page by page, under a bound on resident graphs, and the
// one-time import of a snapshot-and-log directory into the shard files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "blackbox_client.hpp"

using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::hex;
using transport_test::loopback;
using transport_test::Reply;
using Bytes = std::vector<std::uint8_t>;
using ov::method::GraphType;
using ov::method::Method;

namespace {

// Requests without a token, numbered in the order they are made.
Bytes request(const std::string& graph, Method m) {
  static std::uint64_t next_id = 1;
  return transport_test::request(next_id++, graph, "", std::move(m));
}

// {"v": value} as MessagePack: a small property map that differs per node.
Bytes props_of(std::uint8_t value) { return Bytes{0x81, 0xa1, 0x76, std::uint8_t(value & 0x7f)}; }

// A client of one running server, with the few graph operations the tests use.
struct Client {
  explicit Client(uint16_t port) : c(port) {}
  Conn c;
  std::optional<std::string> create(const std::string& graph) {
    return c.call(request(graph, Method::make_CreateGraph({.graph_name = graph, .graph_type = GraphType::Global})))
        .error;
  }
  std::optional<std::string> add_node(const std::string& graph, const std::string& id, std::uint8_t v) {
    return c.call(request(graph, Method::make_AddNode({.node_id = id, .properties_msgpack = props_of(v)}))).error;
  }
  std::optional<std::string> add_edge(const std::string& graph, const std::string& s, const std::string& t,
                                      std::uint8_t v) {
    return c.call(request(graph, Method::make_AddEdge(
                                     {.source_id = s, .target_id = t, .properties_msgpack = props_of(v)})))
        .error;
  }
  // The node's property bytes as hex of the reply ("c0" when absent), or the error.
  std::string node(const std::string& graph, const std::string& id) {
    Reply r = c.call(request(graph, Method::make_GetNodeProperties({.node_id = id})));
    if (r.error) return "error: " + *r.error;
    return hex(r.result.value_or(Bytes{}));
  }
  std::string edge(const std::string& graph, const std::string& s, const std::string& t) {
    Reply r = c.call(request(graph, Method::make_GetEdgeProperties({.source_id = s, .target_id = t})));
    if (r.error) return "error: " + *r.error;
    return hex(r.result.value_or(Bytes{}));
  }
};

// GetNodeProperties answers the stored bytes; GetEdgeProperties the list of
// the parallel edges' property maps.
std::string stored(std::uint8_t v) { return "c404" + hex(props_of(v)); }
std::string stored_edge(std::uint8_t v) { return "91" + hex(props_of(v)); }

class Server {
 public:
  Server(const ScratchDir& dir, std::map<std::string, std::string> env) : port_(ov::testing::free_loopback_port()) {
    ServerOptions o = transport_test::loopback_options(port_, std::move(env));
    o.env["ORVANE_KVS_SHARDS"] = "2";
    o.args.insert(o.args.end(), {"--persist-dir", dir.path.string()});
    p_ = std::make_unique<ServerProcess>(o);
  }
  bool ready() { return p_->wait_for_stdout("Listening on TCP: " + loopback(port_)); }
  uint16_t port() const { return port_; }
  ServerProcess& process() { return *p_; }
  std::string out() const { return p_->stdout_text() + p_->stderr_text(); }

 private:
  uint16_t port_;
  std::unique_ptr<ServerProcess> p_;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Fills "lazy:a" with nodes n0..n(count-1), each with its own value, and a
// chain of edges between them.
void fill(Client& c, const std::string& graph, int count) {
  auto created = c.create(graph);
  ASSERT_FALSE(created) << *created;
  for (int i = 0; i < count; ++i) ASSERT_FALSE(c.add_node(graph, "n" + std::to_string(i), std::uint8_t(i)));
  for (int i = 0; i + 1 < count; ++i)
    ASSERT_FALSE(c.add_edge(graph, "n" + std::to_string(i), "n" + std::to_string(i + 1), std::uint8_t(100 + i)));
}

void expect_filled(Client& c, const std::string& graph, int count) {
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(c.node(graph, "n" + std::to_string(i)), stored(std::uint8_t(i))) << graph << " n" << i;
  for (int i = 0; i + 1 < count; ++i)
    EXPECT_EQ(c.edge(graph, "n" + std::to_string(i), "n" + std::to_string(i + 1)), stored_edge(std::uint8_t(100 + i)))
        << graph << " edge " << i;
}

}  // namespace

TEST(LazyOpen, CataloguedGraphServesItsDataAndKeepsWritesAcrossRestarts) {
  ScratchDir dir("lazy-open");
  {
    Server s(dir, {});
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    fill(c, "lazy:a", 12);
    EXPECT_EQ(s.process().interrupt_and_wait(), 0);
  }
  {
    Server s(dir, {{"ORVANE_LAZY_STARTUP", "True"}});
    ASSERT_TRUE(s.ready()) << s.out();
    std::string out = s.out();
    EXPECT_TRUE(contains(out, "kvs authoritative: cataloged 2 graph(s) from kvs (lazy startup")) << out;
    EXPECT_TRUE(contains(out, "kvs authoritative: read-through-on-RAM-miss installed")) << out;
    EXPECT_TRUE(contains(out, "lazy-startup: catalog-only boot — graphs materialize on first access")) << out;
    Client c(s.port());
    expect_filled(c, "lazy:a", 12);
    // Writes to the opened graph are stored: a kill loses none of them.
    EXPECT_FALSE(c.add_node("lazy:a", "late", 77));
    EXPECT_FALSE(c.add_edge("lazy:a", "n11", "late", 78));
    EXPECT_EQ(c.node("nope", "n0"), "error: Graph 'nope' not found");
    s.process().kill_now();
  }
  Server s(dir, {{"ORVANE_LAZY_STARTUP", "1"}});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  expect_filled(c, "lazy:a", 12);
  EXPECT_EQ(c.node("lazy:a", "late"), stored(77));
  EXPECT_EQ(c.edge("lazy:a", "n11", "late"), stored_edge(78));
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

TEST(LazyOpen, PagedOpenLoadsEveryPageAndBoundEvictsWithoutLoss) {
  ScratchDir dir("lazy-paged");
  {
    Server s(dir, {});
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    fill(c, "paged", 25);
    fill(c, "other:1", 4);
    fill(c, "other:2", 4);
    EXPECT_EQ(s.process().interrupt_and_wait(), 0);
  }
  // Pages of 4 entries; at most two graphs resident, so opening the third
  // evicts one, and coming back to it opens it again from the store.
  Server s(dir, {{"ORVANE_LAZY_STARTUP", "1"}, {"ORVANE_LAZY_OPEN_PAGE_SIZE", " +4 "},
                 {"ORVANE_MAX_RESIDENT_GRAPHS", "2"}});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  // The first page is there at once; the rest arrive in the background
  // (single nodes would be read through from the store; edges are not), so
  // each graph is read once its last edge has arrived.
  auto paged_in = [&](const std::string& graph, int count) {
    const std::string a = "n" + std::to_string(count - 2), b = "n" + std::to_string(count - 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.edge(graph, a, b) != stored_edge(std::uint8_t(100 + count - 2)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  paged_in("paged", 25);
  expect_filled(c, "paged", 25);
  paged_in("other:1", 4);
  expect_filled(c, "other:1", 4);
  paged_in("other:2", 4);
  expect_filled(c, "other:2", 4);
  EXPECT_FALSE(c.add_node("other:1", "x", 5));
  paged_in("other:2", 4);
  expect_filled(c, "other:2", 4);
  paged_in("paged", 25);
  expect_filled(c, "paged", 25);
  EXPECT_EQ(c.node("other:1", "x"), stored(5));
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

TEST(LegacyImport, SnapshotDirectoryIsImportedOnceIntoEmptyShardFiles) {
  ScratchDir dir("legacy-import");
  {
    Server s(dir, {{"ORVANE_PERSIST_BACKEND", "snapshot"}});
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    fill(c, "legacy:g", 6);
    EXPECT_EQ(s.process().interrupt_and_wait(), 0);
  }
  {
    // Lazy mode imports in full too.
    Server s(dir, {{"ORVANE_LAZY_STARTUP", "1"}});
    ASSERT_TRUE(s.ready()) << s.out();
    std::string out = s.out();
    EXPECT_TRUE(contains(out, "lazy-startup: catalog-only boot")) << out;
    EXPECT_TRUE(contains(out, "kvs authoritative: kvs store empty but legacy snapshot/WAL present at " +
                                  dir.path.string() + " — importing into kvs (one-time migration)"))
        << out;
    EXPECT_TRUE(contains(out, "kvs authoritative migration: legacy load complete (2 graph(s) in registry after"))
        << out;
    EXPECT_TRUE(contains(out, "kvs authoritative migration: imported 2 graph(s) from legacy snapshot/WAL into kvs"))
        << out;
    Client c(s.port());
    expect_filled(c, "legacy:g", 6);
    EXPECT_FALSE(c.add_node("legacy:g", "after", 9));
    s.process().kill_now();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path / "manifest.json")) << "legacy files stay as a backstop";
  Server s(dir, {});
  ASSERT_TRUE(s.ready()) << s.out();
  std::string out = s.out();
  EXPECT_FALSE(contains(out, "one-time migration")) << out;
  EXPECT_TRUE(contains(out, "kvs authoritative: loaded 2 graph(s) from kvs")) << out;
  Client c(s.port());
  expect_filled(c, "legacy:g", 6);
  EXPECT_EQ(c.node("legacy:g", "after"), stored(9));
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

// Nodes the memory cap takes out of memory are read back from the store,
// and the checkpoint at shutdown leaves them stored.
TEST(ReadThrough, NodesEvictedByTheMemoryCapStayReadableAndStored) {
  ScratchDir dir("memcap-evict");
  std::map<std::string, std::string> env{{"ORVANE_MAX_NODES_PER_GRAPH", "3"}, {"ORVANE_MEMCAP_INTERVAL", "1"}};
  {
    Server s(dir, env);
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    ASSERT_FALSE(c.create("capped"));
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(c.add_node("capped", "n" + std::to_string(i), std::uint8_t(i)));
    ASSERT_TRUE(s.process().wait_for_stdout("Memory cap: evicted")) << s.out();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.node("capped", "n" + std::to_string(i)), stored(std::uint8_t(i))) << i;
    EXPECT_EQ(s.process().interrupt_and_wait(), 0);
  }
  Server s(dir, {});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.node("capped", "n" + std::to_string(i)), stored(std::uint8_t(i))) << i;
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

// A graph wholly in memory writes itself whole: nodes a mutation removed
// do not come back from the store, now or after a restart.
TEST(ReadThrough, RemovalsOfAWholeGraphReachTheStore) {
  ScratchDir dir("whole-removals");
  for (bool lazy : {false, true}) {
    Server s(dir, lazy ? std::map<std::string, std::string>{{"ORVANE_LAZY_STARTUP", "1"}}
                       : std::map<std::string, std::string>{});
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    const std::string g = lazy ? "opened" : "loaded";
    if (!lazy) {
      for (const char* name : {"loaded", "opened"}) {
        ASSERT_FALSE(c.create(name));
        for (int i = 0; i < 4; ++i) ASSERT_FALSE(c.add_node(name, "n" + std::to_string(i), std::uint8_t(i)));
      }
    }
    Reply r = c.c.call(
        request(g, Method::make_EvictBelow({.ids = {"n0", "n1"}, .threshold = 1e9, .delete_ = true})));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(c.node(g, "n0"), "c0") << g;
    EXPECT_EQ(c.node(g, "n2"), stored(2)) << g;
    s.process().kill_now();
  }
  Server s(dir, {});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  for (const char* g : {"loaded", "opened"}) {
    EXPECT_EQ(c.node(g, "n0"), "c0") << g;
    EXPECT_EQ(c.node(g, "n1"), "c0") << g;
    EXPECT_EQ(c.node(g, "n2"), stored(2)) << g;
    EXPECT_EQ(c.node(g, "n3"), stored(3)) << g;
  }
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

// A legacy directory that cannot be read stops start-up before anything is
// written into the shard files, so a later start can still import it.
TEST(LegacyImport, UnreadableLegacyDirectoryRefusesToStart) {
  ScratchDir dir("legacy-bad");
  {
    std::ofstream(dir.path / "manifest.json") << "[]";
    std::ofstream(dir.path / "g.wal") << "";
  }
  ServerOptions o = transport_test::loopback_options(ov::testing::free_loopback_port());
  o.args.insert(o.args.end(), {"--persist-dir", dir.path.string()});
  ServerProcess p(o);
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_TRUE(contains(p.stderr_text(), "error: legacy snapshot load failed: ")) << p.stderr_text();
  EXPECT_TRUE(contains(p.stdout_text(), "legacy snapshot load failed: ")) << p.stdout_text();
  EXPECT_FALSE(contains(p.stdout_text(), "Listening on TCP")) << p.stdout_text();
}

// Outside authoritative shard files the lazy flag changes nothing: every
// graph is loaded whole and neither lazy opening nor read-through is wired.
TEST(LazyOpen, OnlyAuthoritativeShardFilesOpenLazily) {
  for (auto env : {std::map<std::string, std::string>{{"ORVANE_KVS_AUTHORITATIVE", "0"}},
                   std::map<std::string, std::string>{{"ORVANE_PERSIST_BACKEND", "snapshot"}}}) {
    ScratchDir dir("lazy-off");
    {
      Server s(dir, env);
      ASSERT_TRUE(s.ready()) << s.out();
      Client c(s.port());
      fill(c, "g", 3);
      EXPECT_EQ(s.process().interrupt_and_wait(), 0);
    }
    env["ORVANE_LAZY_STARTUP"] = "1";
    Server s(dir, env);
    ASSERT_TRUE(s.ready()) << s.out();
    Client c(s.port());
    expect_filled(c, "g", 3);
    std::string out = s.out();
    for (const char* absent : {"cataloged", "lazy-startup", "read-through-on-RAM-miss", "reconciliation"})
      EXPECT_FALSE(contains(out, absent)) << absent << "\n" << out;
    EXPECT_EQ(s.process().interrupt_and_wait(), 0);
  }
}

// An idle graph offloaded in authoritative mode leaves memory whole and is
// opened again from the store on its next use: its edges and nodes read back
// complete, and writes after that persist.
TEST(ReadThrough, ColdOffloadedGraphsReopenWhole) {
  ScratchDir dir("cold-offload");
  Server s(dir, {{"ORVANE_COLD_OFFLOAD_SECS", "1"}});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  fill(c, "cold:a", 6);
  ASSERT_TRUE(s.process().wait_for_stdout("Cold-tenant offload: hibernated")) << s.out();
  expect_filled(c, "cold:a", 6);
  EXPECT_FALSE(c.add_node("cold:a", "late", 9));
  EXPECT_EQ(c.node("cold:a", "late"), stored(9));
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}

// The truth-maintenance index lives beside the graphs in the persist dir
// given on the command line, like everything else stored there.
TEST(TruthMaintenance, IndexIsKeptInThePersistDir) {
  ScratchDir dir("tms-index");
  Server s(dir, {});
  ASSERT_TRUE(s.ready()) << s.out();
  Client c(s.port());
  ASSERT_FALSE(c.create("tms"));
  // {"invalidation_deps": ["x"]}: a node derived from "x".
  const Bytes derived{0x81, 0xb1, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 'a', 't', 'i', 'o', 'n', '_', 'd', 'e', 'p', 's',
                      0x91, 0xa1, 'x'};
  Reply r = c.c.call(request("tms", Method::make_AddNode({.node_id = "d", .properties_msgpack = derived})));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(std::filesystem::exists(dir.path / "tms_index.msgpack"));
  EXPECT_EQ(s.process().interrupt_and_wait(), 0);
}
