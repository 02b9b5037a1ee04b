// Acknowledged state under checkpoints and failed commits, against the
// server binary built with its test points (support/test_points.hpp), which
// set up each interleaving or failure without a timing race.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "blackbox_client.hpp"
#include "support/test_points.hpp"

using ov::codec::Writer;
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

std::function<void(Writer&)> graph_params(const std::string& name) {
  return [=](Writer& w) {
    w.write_map_header(2);
    w.write_str("graph_name");
    w.write_str(name);
    w.write_str("graph_type");
    w.write_str("Team");
  };
}
std::function<void(Writer&)> node_params(const std::string& id, const Bytes& props) {
  return [=](Writer& w) {
    w.write_map_header(2);
    w.write_str("node_id");
    w.write_str(id);
    w.write_str("properties_msgpack");
    w.write_bin(ov::codec::ByteView(props.data(), props.size()));
  };
}
std::function<void(Writer&)> pair_params(const std::string& s, const std::string& t, bool with_props) {
  return [=](Writer& w) {
    w.write_map_header(with_props ? 3 : 2);
    w.write_str("source_id");
    w.write_str(s);
    w.write_str("target_id");
    w.write_str(t);
    if (with_props) {
      w.write_str("properties_msgpack");
      w.write_bin(ov::codec::ByteView(reinterpret_cast<const std::uint8_t*>("\x80"), 1));
    }
  };
}

void ok(Conn& c, const std::string& graph, const std::string& method, std::function<void(Writer&)> params = nullptr) {
  Reply r = c.call(request(1, graph, "", method, std::move(params)));
  ASSERT_FALSE(r.eof) << method;
  ASSERT_FALSE(r.error) << method << ": " << *r.error;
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
    ok(setup, "g", "CreateGraph", graph_params("g"));
    ok(setup, "g", "AddNode", node_params("a0", {0x80}));
    ok(setup, "g", "AddNode", node_params("b0", {0x80}));

    points.hold("record", "g");
    Conn writer(s.port);
    writer.send_body(request(2, "g", "", "AddEdge", pair_params("a0", "b0", true)));
    ASSERT_TRUE(points.wait_reached("record")) << s.out();
    points.hold("copy", "g");
    Conn checkpointer(s.port);
    checkpointer.send_body(request(3, "g", "", "Checkpoint"));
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
  Reply r = c.call(request(4, "g", "", "GetEdgeProperties", pair_params("a0", "b0", false)));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(hex(r.result.value_or(Bytes{})), "9180");  // one edge, properties {}
  EXPECT_EQ(s.p->interrupt_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Durability, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

}  // namespace
