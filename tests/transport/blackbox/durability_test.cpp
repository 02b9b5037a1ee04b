// Acknowledged state under checkpoints and failed commits, against the
// server binary built with its test points (support/test_points.hpp), which
// set up each interleaving or failure without a timing race.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox_client.hpp"
#include "support/test_points.hpp"

using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using ov::testing::TestPoints;
using transport_test::Conn;
using transport_test::hex;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Backend {
  const char* name;
  std::map<std::string, std::string> env;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

const Backend kBackends[] = {
    {"kvs_authoritative", {{"ORVANE_PERSIST_BACKEND", "kvs"}, {"ORVANE_KVS_AUTHORITATIVE", "1"}, {"ORVANE_KVS_SHARDS", "1"}}},
    {"snapshot_fsync_each", {{"ORVANE_PERSIST_BACKEND", "snapshot"}, {"ORVANE_WAL_FSYNC", "each"}}},
};

// One server on the persistence directory, with its test points armed from
// `points` (periodic checkpoints off: each test checkpoints when it means to).
struct Server {
  Server(const Backend& b, const ScratchDir& dir, const TestPoints& points) : port(ov::testing::free_loopback_port()) {
    ServerOptions o = transport_test::loopback_options(port, b.env);
    o.binary = ov::testing::test_points_server_binary();
    o.env["OV_TEST_POINTS_DIR"] = points.dir().string();
    o.args.insert(o.args.end(), {"--persist-dir", dir.path.string(), "--checkpoint-interval", "0"});
    p = std::make_unique<ServerProcess>(o);
  }
  bool ready() { return p->wait_for_stdout("Listening on TCP: " + loopback(port)); }
  std::string out() const { return p->stdout_text() + p->stderr_text(); }
  std::uint16_t port;
  std::unique_ptr<ServerProcess> p;
};

Method graph_params(const std::string& name) {
  return Method::make_CreateGraph({.graph_name = name, .graph_type = ov::method::GraphType::Team});
}
Method node_params(const std::string& id, const Bytes& props) {
  return Method::make_AddNode({.node_id = id, .properties_msgpack = props});
}

void ok(Conn& c, const std::string& graph, Method m) {
  const std::string name(ov::method::method_name(m.index()));
  Reply r = c.call(request(1, graph, "", std::move(m)));
  ASSERT_FALSE(r.eof) << name;
  ASSERT_FALSE(r.error) << name << ": " << *r.error;
}

class Durability : public ::testing::TestWithParam<Backend> {};

// An edge applied in memory whose record reaches the store only after a
// checkpoint has copied the graph (held at "record" while the checkpoint
// passes "copy"): after a kill, the edge is stored once.
TEST_P(Durability, EdgeWrittenDuringACheckpointIsStoredOnce) {
  ScratchDir dir("durability-race");
  ScratchDir armed("durability-points");
  TestPoints points(armed.path);
  {
    Server s(GetParam(), dir, points);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn setup(s.port);
    ok(setup, "g", graph_params("g"));
    ok(setup, "g", node_params("a0", {0x80}));
    ok(setup, "g", node_params("b0", {0x80}));

    points.hold("record", "g");
    Conn writer(s.port);
    writer.send_body(
        request(2, "g", "", Method::make_AddEdge({.source_id = "a0", .target_id = "b0", .properties_msgpack = {0x80}})));
    ASSERT_TRUE(points.wait_reached("record")) << s.out();
    points.hold("copy", "g");
    Conn checkpointer(s.port);
    checkpointer.send_body(request(3, "g", "", Method::make_Checkpoint()));
    ASSERT_TRUE(points.wait_reached("copy")) << s.out();
    points.release("copy");
    points.release("record");
    Reply added = writer.read();
    ASSERT_FALSE(added.eof || added.error) << (added.error ? *added.error : "no reply");
    Reply checkpointed = checkpointer.read();
    ASSERT_FALSE(checkpointed.eof || checkpointed.error) << (checkpointed.error ? *checkpointed.error : "no reply");
    s.p->kill_now();
  }
  Server s(GetParam(), dir, points);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn c(s.port);
  Reply r = c.call(request(4, "g", "", Method::make_GetEdgeProperties({.source_id = "a0", .target_id = "b0"})));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(hex(r.result.value_or(Bytes{})), "9180");  // one edge, properties {}
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}

Method cas_params(const std::string& id, const Bytes& if_fields, const Bytes& set_fields) {
  return Method::make_CompareAndSetNodeFields(
      {.node_id = id, .conditions_msgpack = if_fields, .updates_msgpack = set_fields});
}
// {"v": <one letter>}
Bytes v_is(char letter) { return {0x81, 0xa1, 'v', 0xa1, static_cast<std::uint8_t>(letter)}; }

// The stored value of n's "v" as its letter; '-' when n is absent.
char stored_v(Conn& c) {
  Reply r = c.call(request(20, "g", "", Method::make_GetNodeProperties({.node_id = "n"})));
  if (r.error || !r.result) return '-';
  const std::string h = hex(*r.result);
  for (char v : {'A', 'B', 'C', 'D'})
    if (h.find(hex(v_is(v))) != std::string::npos) return v;
  return '-';
}

void expect_stored_v_after_restart(const Backend& b, const ScratchDir& dir, const TestPoints& points, char v,
                                   std::function<void(Conn&)> more_checks = nullptr) {
  Server s(b, dir, points);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn c(s.port);
  EXPECT_EQ(stored_v(c), v);
  if (more_checks) more_checks(c);
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}

// A write whose durable commit fails (the commit fails at the "commit" test
// point as on a full disk) is applied in memory but not stored. No later
// write may be acknowledged on top of it: the graph takes none until a
// checkpoint has stored its state, and after a kill the store holds neither
// the failed write nor anything built on it.
TEST_P(Durability, FailedCommitRefusesWritesUntilACheckpointStoresTheGraph) {
  ScratchDir dir("durability-failed-commit");
  ScratchDir armed("durability-failed-points");
  TestPoints points(armed.path);
  auto expect_refused = [](Reply r, const std::string& what) {
    ASSERT_FALSE(r.eof) << what;
    ASSERT_TRUE(r.error) << what << " was acknowledged";
    EXPECT_EQ(r.error->rfind("durable commit failed", 0), 0u) << *r.error;
  };
  {
    Server s(GetParam(), dir, points);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    ok(c, "g", graph_params("g"));
    ok(c, "g", node_params("n", v_is('A')));
    points.fail("commit", "g");
    expect_refused(c.call(request(2, "g", "", node_params("n", v_is('B')))), "the failed AddNode");
    // Against memory (B) this would succeed, against the store (A) not.
    Reply cas = c.call(request(3, "g", "", cas_params("n", v_is('B'), v_is('D'))));
    expect_refused(cas, "a compare-and-set on the unstored value");
    if (cas.error) {
      EXPECT_NE(cas.error->find("takes no writes until a checkpoint"), std::string::npos) << *cas.error;
    }
    expect_refused(c.call(request(4, "g", "", node_params("m", {0x80}))), "an unrelated AddNode");
    s.p->kill_now();
  }
  {
    Server s(GetParam(), dir, points);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    EXPECT_EQ(stored_v(c), 'A');
    Reply m = c.call(request(5, "g", "", Method::make_HasNode({.node_id = "m"})));
    EXPECT_EQ(hex(m.result.value_or(Bytes{})), "c2");

    // Once a checkpoint has stored what memory holds, writes build on it.
    points.fail("commit", "g");
    expect_refused(c.call(request(6, "g", "", node_params("n", v_is('B')))), "the failed AddNode");
    ok(c, "g", Method::make_Checkpoint());
    Reply cas = c.call(request(7, "g", "", cas_params("n", v_is('B'), v_is('D'))));
    ASSERT_FALSE(cas.error) << *cas.error;
    EXPECT_EQ(hex(cas.result.value_or(Bytes{})), "c3");
    s.p->kill_now();
  }
  expect_stored_v_after_restart(GetParam(), dir, points, 'D');
}

// A small tmpfs of its own, unmounted when done.
struct SmallDisk {
  ScratchDir mount_point{"durability-disk"};
  bool mounted = false;
  std::string why_not;
  SmallDisk() {
    if (::geteuid() != 0) {
      why_not = "mounting a small tmpfs needs root";
      return;
    }
    if (::mount("tmpfs", mount_point.path.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      why_not = std::string("mounting a small tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted = true;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(mount_point.path.c_str(), MNT_DETACH);
  }
  std::filesystem::path filler() const { return mount_point.path / "filler"; }
  // Takes every free byte.
  void fill() const {
    std::FILE* f = std::fopen(filler().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string chunk(4096, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
    }
    while (std::fwrite("x", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void free_space() const { std::filesystem::remove(filler()); }
};

// {"v": <letter>, "pad": <64 KiB>}: too large to fit in space a store
// already holds, so storing it needs free space.
Bytes large_v_is(char letter) {
  Bytes b = {0x82, 0xa1, 'v', 0xa1, static_cast<std::uint8_t>(letter), 0xa3, 'p', 'a', 'd', 0xda, 0x00, 0x00};
  const std::size_t n = 65535;
  b[10] = static_cast<std::uint8_t>(n >> 8);
  b[11] = static_cast<std::uint8_t>(n & 0xff);
  b.insert(b.end(), n, 'x');
  return b;
}

// The same on a real full disk: a write that finds no space fails and is
// refused, later writes are refused until space is back and a checkpoint has
// stored the graph, and after a kill the store holds what was acknowledged.
TEST_P(Durability, FullDiskFailsTheWriteAndRefusesLaterOnesUntilACheckpoint) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << disk.why_not;
  const ScratchDir& dir = disk.mount_point;
  ScratchDir armed("durability-disk-points");
  TestPoints points(armed.path);
  bool created_on_full_disk = false;
  {
    Server s(GetParam(), dir, points);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    ok(c, "g", graph_params("g"));
    ok(c, "g", node_params("n", v_is('A')));
    disk.fill();
    Reply failed = c.call(request(2, "g", "", node_params("n", large_v_is('B'))));
    // Whether a small registration still fits depends on the store's
    // free pages; what comes back must match what was answered.
    created_on_full_disk = !c.call(request(8, "x y/z", "", graph_params("x y/z"))).error;
    disk.free_space();
    ASSERT_TRUE(failed.error) << "a write on a full disk was acknowledged";
    EXPECT_EQ(failed.error->rfind("durable commit failed", 0), 0u) << *failed.error;
    Reply cas = c.call(request(3, "g", "", cas_params("n", v_is('A'), v_is('C'))));
    ASSERT_TRUE(cas.error) << "a write built on the failed one was acknowledged";
    EXPECT_NE(cas.error->find("takes no writes until a checkpoint"), std::string::npos) << *cas.error;
    ok(c, "g", Method::make_Checkpoint());
    ok(c, "g", node_params("n", v_is('D')));
    s.p->kill_now();
  }
  expect_stored_v_after_restart(GetParam(), dir, points, 'D', [&](Conn& c) {
    Reply r = c.call(request(9, "", "", Method::make_ListGraphs()));
    ASSERT_FALSE(r.error) << *r.error;
    const std::string listed(r.result->begin(), r.result->end());
    EXPECT_EQ(listed.find("x y/z") != std::string::npos, created_on_full_disk) << listed;
    EXPECT_EQ(listed.find("x_y_z"), std::string::npos) << listed;
  });
}

// A durable write waiting for its commit holds no server thread: with more
// writes waiting (their commit held at "commit") than the server has
// threads, a new connection is still served, and no write is answered
// before its commit has happened.
TEST_P(Durability, WritesWaitingForTheirCommitHoldNoServerThread) {
  ScratchDir dir("durability-waiting");
  ScratchDir armed("durability-waiting-points");
  TestPoints points(armed.path);
  Server s(GetParam(), dir, points);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn setup(s.port);
  ok(setup, "g", graph_params("g"));
  points.hold("commit", "g");
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::unique_ptr<Conn>> writers;
  for (unsigned i = 0; i < n; ++i) {
    writers.push_back(std::make_unique<Conn>(s.port));
    writers.back()->send_body(request(10 + i, "g", "", node_params("n" + std::to_string(i), {0x80})));
  }
  ASSERT_TRUE(points.wait_reached("commit")) << s.out();
  Conn other(s.port);
  Reply listed = other.call(request(2, "", "", Method::make_ListGraphs()));
  EXPECT_FALSE(listed.eof || listed.error) << "not served while durable writes wait for their commit";
  for (auto& w : writers) EXPECT_FALSE(w->reply_waiting()) << "a write was answered before its commit";
  points.release("commit");
  for (auto& w : writers) {
    Reply r = w->read();
    EXPECT_FALSE(r.eof || r.error) << (r.error ? *r.error : "no reply");
  }
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Durability, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

}  // namespace
