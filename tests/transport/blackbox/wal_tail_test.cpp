// The snapshot-and-log store against the server binary: the bytes of a log
// record, and a log whose tail was torn by a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "blackbox_client.hpp"

using ov::codec::Writer;
using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::hex;
using transport_test::loopback;
using transport_test::Reply;
using transport_test::request;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Server {
  explicit Server(const ScratchDir& dir) : port(ov::testing::free_loopback_port()) {
    ServerOptions o = transport_test::loopback_options(
        port, {{"ORVANE_PERSIST_BACKEND", "snapshot"}, {"ORVANE_WAL_FSYNC", "each"}});
    o.args.push_back("--persist-dir");
    o.args.push_back(dir.path.string());
    p = std::make_unique<ServerProcess>(o);
  }
  bool ready() { return p->wait_for_stdout("Listening on TCP: " + loopback(port)); }
  std::string out() const { return p->stdout_text() + p->stderr_text(); }
  std::uint16_t port;
  std::unique_ptr<ServerProcess> p;
};

Method node(const std::string& id) { return Method::make_AddNode({.node_id = id, .properties_msgpack = {0x80}}); }

Method team_graph(const std::string& name) {
  return Method::make_CreateGraph({.graph_name = name, .graph_type = ov::method::GraphType::Team});
}

bool has_node(Conn& c, const std::string& id) {
  Reply r = c.call(request(50, "team:alpha", "", Method::make_HasNode({.node_id = id})));
  return hex(r.result.value_or(Bytes{})) == "c3";
}

}  // namespace

// A record is a little-endian length and the request in its named form; a
// torn tail is cut back to the last whole record at the next start, and what
// is appended after it reads back after another crash.
TEST(WalBlackbox, RecordBytesAndATornTail) {
  ScratchDir dir("wal-tail");
  const auto wal = dir.path / "team_alpha.wal";
  {
    Server s(dir);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    ASSERT_FALSE(c.call(request(1, "team:alpha", "", team_graph("team:alpha"))).error);
    // A snapshot first: the log then holds exactly the writes after it.
    ASSERT_FALSE(c.call(request(2, "team:alpha", "", Method::make_Checkpoint())).error);
    for (int i = 0; i < 3; ++i)
      ASSERT_FALSE(c.call(request(3 + i, "team:alpha", "", node("n" + std::to_string(i)))).error);
    s.p->kill_now();
  }
  // {"method": "AddNode", "params": {"node_id": "n0", "properties_msgpack": [0x80]}}
  Writer w;
  w.write_map_header(2);
  w.write_str("method");
  w.write_str("AddNode");
  w.write_str("params");
  w.write_map_header(2);
  w.write_str("node_id");
  w.write_str("n0");
  w.write_str("properties_msgpack");
  w.write_bin(ov::codec::ByteView(reinterpret_cast<const std::uint8_t*>("\x80"), 1));
  const Bytes payload = w.take();
  std::string first;
  for (int k = 0; k < 4; ++k) first.push_back(char((payload.size() >> (8 * k)) & 0xff));
  first.append(payload.begin(), payload.end());
  const std::string log = read_file(wal);
  ASSERT_GE(log.size(), first.size());
  EXPECT_EQ(hex(log.substr(0, first.size())), hex(first));
  EXPECT_EQ(std::filesystem::status(wal).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::ofstream(wal, std::ios::binary | std::ios::app) << std::string("\x01\x02\x03", 3);
  {
    Server s(dir);
    ASSERT_TRUE(s.ready()) << s.out();
    EXPECT_NE(s.out().find("WAL replay: 3 op(s) recovered for graph 'team:alpha'"), std::string::npos) << s.out();
    Conn c(s.port);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(has_node(c, "n" + std::to_string(i))) << i;
    ASSERT_FALSE(c.call(request(9, "team:alpha", "", node("late"))).error);
    s.p->kill_now();
  }
  Server s(dir);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn c(s.port);
  for (const char* id : {"n0", "n1", "n2", "late"}) EXPECT_TRUE(has_node(c, id)) << id;
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
  // The final checkpoint's manifest names the graph with its type.
  EXPECT_NE(read_file(dir.path / "manifest.json").find(R"("team_alpha":{"graph_type":"Team","name":"team:alpha"})"),
            std::string::npos);
}

// A CreateGraph whose durable registration fails creates nothing: the graph
// is not listed, and no file makes it come back at the next start under its
// file key.
TEST(WalBlackbox, FailedRegistrationLeavesNoGraph) {
  ScratchDir dir("wal-register");
  const auto wal = dir.path / "x_y_z.wal";
  auto listed = [](Conn& c, const std::string& name) {
    Reply r = c.call(request(7, "", "", Method::make_ListGraphs()));
    EXPECT_FALSE(r.error) << *r.error;
    const Bytes b = r.result.value_or(Bytes{});
    return std::string(b.begin(), b.end()).find(name) != std::string::npos;
  };
  {
    // A directory where the log belongs: the log cannot be opened.
    std::filesystem::create_directories(wal);
    Server s(dir);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    Reply r = c.call(request(1, "x y/z", "", team_graph("x y/z")));
    ASSERT_TRUE(r.error) << s.out();
    EXPECT_EQ(r.error->rfind("durable graph registration failed: ", 0), 0u) << *r.error;
    EXPECT_FALSE(listed(c, "x y/z"));
    s.p->kill_now();
  }
  // What a registration that failed on a full disk leaves: an empty log.
  std::filesystem::remove(wal);
  std::ofstream(wal, std::ios::binary).flush();
  Server s(dir);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn c(s.port);
  EXPECT_FALSE(listed(c, "x_y_z"));
  EXPECT_FALSE(listed(c, "x y/z"));
  EXPECT_NE(s.out().find("WAL file 'x_y_z.wal' does not start with its graph's creation"), std::string::npos)
      << s.out();
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}

// A checkpoint killed after its snapshot and manifest but before it cut the
// log (here the cut cannot write its new file): the restart replays only
// what the snapshot does not hold, so no write is applied twice.
TEST(WalBlackbox, CheckpointWithoutItsLogCutAppliesNothingTwice) {
  ScratchDir dir("wal-uncut");
  auto call_ok = [](Conn& c, Method m) {
    const std::string name(ov::method::method_name(m.index()));
    Reply r = c.call(request(1, "g", "", std::move(m)));
    ASSERT_FALSE(r.error) << name << ": " << *r.error;
  };
  const auto edge = Method::make_AddEdge({.source_id = "a", .target_id = "b", .properties_msgpack = {0x80}});
  {
    Server s(dir);
    ASSERT_TRUE(s.ready()) << s.out();
    Conn c(s.port);
    call_ok(c, team_graph("g"));
    call_ok(c, node("a"));
    call_ok(c, node("b"));
    call_ok(c, Method::make_Checkpoint());
    call_ok(c, edge);
    std::filesystem::create_directories(dir.path / "g.wal.discard.tmp");
    call_ok(c, Method::make_Checkpoint());
    EXPECT_NE(s.out().find("WAL truncate failed for 'g'"), std::string::npos) << s.out();
    s.p->kill_now();
  }
  Server s(dir);
  ASSERT_TRUE(s.ready()) << s.out();
  Conn c(s.port);
  Reply r = c.call(request(2, "g", "", Method::make_GetEdgeProperties({.source_id = "a", .target_id = "b"})));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(hex(r.result.value_or(Bytes{})), "9180");  // one edge, properties {}
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}
