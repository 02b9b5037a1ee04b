#include <gtest/gtest.h>

#include "ov/codec/msgpack.hpp"
#include "ov/core/snapshot.hpp"
#include "persist/replay.hpp"
#include "persist/store.hpp"
#include "ov/util/durable_file.hpp"
#include "test_support.hpp"

namespace ov::persist {
namespace {
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<WalService> each_wal(const fs::path& dir) {
  return WalService::spawn(dir, {WalFsyncKind::Each, 100ms}, 256);
}

// Applies a request live and records it, as the mutation path does.
void write(SnapshotWalStore& store, ov::core::DoxalGraph& g, const std::string& name, const ov::method::Method& m) {
  ASSERT_TRUE(apply_logged_request(g, m).ok());
  ASSERT_TRUE(store.record_durable(store.graph_key(name), m).ok());
}

// {"params": .., "method": "AddNode"} from the writer's {"method": .., "params": ..}.
std::string reordered(const ov::method::Method& m) {
  std::string p = encode_wal_payload(m);
  std::string method_entry = p.substr(1, 7 + 8);  // "method", "AddNode"
  return std::string("\x82") + p.substr(16) + method_entry;
}
// ["AddNode", {params}]
std::string array_form(const ov::method::Method& m) {
  std::string p = encode_wal_payload(m);
  return std::string("\x92") + p.substr(8, 8) + p.substr(16 + 7);
}

// A record may carry what its write read after the request; records
// without it, or with bytes that are not such a map, still decode.
TEST(PersistReplay, LoggedInputsTravelAfterTheRequest) {
  const std::string request = encode_wal_payload(testing::add_node("a"));
  const std::string inputs = encode_logged_inputs({.input_snapshot_version = 42});
  EXPECT_EQ(encode_logged_inputs({}), "");
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::uint64_t> version;
  };
  for (const auto& c : std::vector<Case>{
           {"none", request, std::nullopt},
           {"carried", request + inputs, 42},
           {"not a map", request + std::string("\x2a"), std::nullopt},
           {"cut", request + inputs.substr(0, inputs.size() - 1), std::nullopt},
           {"in a group", std::string(), 42},
       }) {
    SCOPED_TRACE(c.name);
    const std::string payload =
        c.payload.empty() ? encode_wal_group({request + inputs, encode_wal_payload(testing::add_node("b"))}) : c.payload;
    auto decoded = decode_wal_record(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded->front().method.if_AddNode()->node_id, "a");
    EXPECT_EQ(decoded->front().inputs.input_snapshot_version, c.version);
    if (decoded->size() > 1) EXPECT_EQ(decoded->back().inputs.input_snapshot_version, std::nullopt);
  }
}

TEST(PersistReplay, StopsAtTheFirstTornOrUndecodableRecord) {
  auto rec = [](const ov::method::Method& m) { return testing::frame(encode_wal_payload(m)); };
  auto group = [](std::initializer_list<ov::method::Method> ms) {
    std::vector<WalBytes> ps;
    for (const auto& m : ms) ps.push_back(encode_wal_payload(m));
    return encode_wal_group(ps);
  };
  // Its second request's node id changed after the checksum was taken.
  std::string altered_group = testing::frame(group({testing::add_node("b"), testing::add_node("d")}));
  altered_group[altered_group.find("\xa1" "d") + 1] = 'e';
  struct Case {
    std::string name;
    std::string data;
    std::uint64_t count;
  } cases[] = {
      {"empty", "", 0},
      {"two whole", rec(testing::add_node("a")) + rec(testing::add_node("b")), 2},
      {"stray bytes", rec(testing::add_node("a")) + "\x01\x02", 1},
      {"length past end", rec(testing::add_node("a")) + std::string("\x09\x00\x00\x00\x81", 5), 1},
      {"zero length", rec(testing::add_node("a")) + std::string(4, '\0') + rec(testing::add_node("b")), 1},
      {"undecodable third",
       rec(testing::add_node("a")) + rec(testing::add_node("b")) + testing::frame("\xc1") + rec(testing::add_node("c")),
       2},
      {"extra bytes inside a record", testing::frame(encode_wal_payload(testing::add_node("a")) + "zz"), 1},
      {"params before method", testing::frame(reordered(testing::add_node("a"))), 1},
      {"array form", testing::frame(array_form(testing::add_node("a"))), 1},
      {"one-element array", testing::frame(std::string("\x91\xa7" "AddNode", 9)), 0},
      {"unit method alone", rec(ov::method::Method::make_Ping()), 1},
      {"whole group", testing::frame(group({testing::add_node("a"), testing::add_node("b")})), 2},
      {"group after a record",
       rec(testing::add_node("a")) + testing::frame(group({testing::add_node("b"), testing::add_node("d")})), 3},
      {"group with an altered byte", rec(testing::add_node("a")) + altered_group, 1},
      {"group holding an undecodable request",
       rec(testing::add_node("a")) + testing::frame(encode_wal_group({encode_wal_payload(testing::add_node("b")), "\xc1"})), 1},
      {"group with a byte after its checksummed records",
       rec(testing::add_node("a")) + testing::frame(encode_wal_group({encode_wal_payload(testing::add_node("b"))}) + "\x01"),
       1},
      {"empty group", rec(testing::add_node("a")) + testing::frame(encode_wal_group({})), 1},
      {"tag without a checksum", rec(testing::add_node("a")) + testing::frame("\xc1\x00\x01"), 1},
  };
  for (const auto& c : cases) {
    auto g = ov::core::DoxalGraph::create();
    g->clear_dirty();
    const std::uint64_t before = g->change_count();
    EXPECT_EQ(replay_wal_bytes(*g, c.data), c.count) << c.name;
    EXPECT_EQ(g->is_dirty(), c.count > 0) << c.name;
    EXPECT_EQ(g->change_count(), before + (c.count > 0 ? 1 : 0)) << c.name;
    EXPECT_FALSE(g->has_node("c")) << c.name;
  }
}

TEST(PersistReplay, AppliesTopologyAndGraphDataWithLoggedValues) {
  auto g = ov::core::DoxalGraph::create();
  using ov::method::Method;
  replay_logged_request(*g, testing::add_node("a"));
  replay_logged_request(*g, testing::add_edge("a", "missing"));  // error dropped
  replay_logged_request(*g, testing::add_node("b"));
  replay_logged_request(*g, testing::add_edge("a", "b"));
  EXPECT_TRUE(g->has_edge("a", "b"));
  // A compare-and-set whose maps do not decode is skipped.
  auto bad_cas = Method::make_CompareAndSetNodeFields({.node_id = "a", .conditions_msgpack = {0xc1}, .updates_msgpack = {0x80}});
  EXPECT_FALSE(apply_logged_request(*g, bad_cas).ok());
  // Reads change nothing.
  EXPECT_TRUE(apply_logged_request(*g, Method::make_NodeCount()).ok());
  replay_logged_request(*g, Method::make_AddEmbedding({.node_id = "a", .embedding = {1.0f, 2.0f}}));
  EXPECT_EQ(g->embeddings().value.count(), 1u);
  replay_logged_request(*g, Method::make_RemoveEdge({.source_id = "a", .target_id = "b"}));
  EXPECT_FALSE(g->has_edge("a", "b"));
  // A reinforcement replays with its logged clock, not the time of replay.
  auto r = apply_logged_request(*g, Method::make_Reinforce({.node_id = "a", .now_ms = 5, .weight = 1.0}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ov::core::decode_map(*g->get_node_properties("a"))->at("last_access_ms").as_uint(), 5u);
  replay_logged_request(*g, Method::make_ClearGraph());
  EXPECT_EQ(g->node_count(), 0u);
}

TEST(PersistReplay, RemoveTriplesTakesTurtleElseNTriples) {
  using ov::method::Method;
  auto g = ov::core::DoxalGraph::create();
  auto edge = [](const char* type) {
    ov::codec::Writer w;
    w.write_map_header(1);
    w.write_str("type");
    w.write_str(type);
    return w.take();
  };
  ASSERT_TRUE(g->add_node("<http://e/a>", {0x80}).ok());
  ASSERT_TRUE(g->add_node("<http://e/b>", {0x80}).ok());
  ASSERT_TRUE(g->add_edge("<http://e/a>", "<http://e/b>", edge("http://e/p")).ok());
  ASSERT_TRUE(g->add_edge("<http://e/a>", "<http://e/b>", edge("http://e/q")).ok());
  ASSERT_TRUE(g->add_edge("<http://e/a>", "<http://e/b>", edge("http://e/r")).ok());
  // Invalid Turtle skips the request (the N-Triples text is not consulted).
  EXPECT_FALSE(apply_logged_request(*g, Method::make_RemoveTriples(
                                            {.turtle = "<http://e/a> <http://e/p>", .ntriples = "<http://e/a> <http://e/p> <http://e/b> ."}))
                   .ok());
  EXPECT_EQ(g->get_edge_properties("<http://e/a>", "<http://e/b>").size(), 3u);
  replay_logged_request(*g, Method::make_RemoveTriples(
                                {.turtle = "@prefix e: <http://e/> . e:a e:p e:b .", .ntriples = "ignored"}));
  replay_logged_request(*g, Method::make_RemoveTriples({.turtle = " \n", .ntriples = "<http://e/a> <http://e/q> <http://e/b> ."}));
  replay_logged_request(*g, Method::make_RemoveTriples({}));
  auto left = g->get_edge_properties("<http://e/a>", "<http://e/b>");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], edge("http://e/r"));
}

TEST(PersistLoggedWrites, Predicate) {
  using ov::method::Method;
  EXPECT_TRUE(is_logged_write(testing::add_node("a")));
  EXPECT_FALSE(is_logged_write(Method::make_NodeCount()));
  EXPECT_FALSE(is_logged_write(Method::make_CreateGraph({})));
  ov::method::MineTextParams tp;
  tp.writeback = true;
  tp.algorithm = ov::method::TextMiningAlgorithm::Tfidf;
  EXPECT_FALSE(is_logged_write(Method::make_MineText(tp)));
  tp.algorithm = ov::method::TextMiningAlgorithm::Lda;
  EXPECT_TRUE(is_logged_write(Method::make_MineText(tp)));
  ov::method::MineCommunityParams cp;
  EXPECT_FALSE(is_logged_write(Method::make_MineCommunity(cp)));
  cp.writeback = true;
  EXPECT_TRUE(is_logged_write(Method::make_MineCommunity(cp)));
}

TEST(PersistSnapshotStore, WritesSurviveARestartWithoutCheckpointThenCheckpointCutsTheLog) {
  TempDir d;
  const std::string name = "team:alpha";
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    auto g = host.ensure_graph(name, GraphType::Team);
    ASSERT_TRUE(store.register_graph(name, GraphType::Team).ok());
    for (const char* id : {"n1", "n2", "n3"}) write(store, *g, name, testing::add_node(id));
    write(store, *g, name, testing::add_edge("n1", "n2"));
    // dropped without a checkpoint or a clean shutdown
  }
  EXPECT_EQ(testing::file_mode(d.path / "team_alpha.wal"), 0600u);
  FakeHost host(d.path.string());
  SnapshotWalStore store(d.path, each_wal(d.path));
  ASSERT_EQ(store.load(host).value(), 1u);
  ASSERT_EQ(host.graphs.count(name), 1u);  // the log names its graph and type
  EXPECT_EQ(host.graphs[name].first, GraphType::Team);
  auto g = host.graphs[name].second;
  for (const char* id : {"n1", "n2", "n3"}) EXPECT_TRUE(g->has_node(id));
  EXPECT_TRUE(g->has_edge("n1", "n2"));

  const std::uint64_t logged = testing::read_file(d.path / "team_alpha.wal").size();
  ASSERT_EQ(store.checkpoint(host).value(), 1u);
  EXPECT_EQ(testing::read_file(d.path / "manifest.json"), R"({"team_alpha":{"graph_type":"Team","name":"team:alpha"}})");
  EXPECT_EQ(testing::file_mode(d.path / "manifest.json"), 0600u);
  EXPECT_EQ(testing::file_mode(d.path / "team_alpha.mp"), 0600u);
  EXPECT_EQ(testing::read_file(d.path / "team_alpha.wal"), "");
  // The snapshot names the log length it holds.
  const std::string mp = testing::read_file(d.path / "team_alpha.mp");
  auto held = ov::core::snapshot_log_position(
      ov::core::ByteView(reinterpret_cast<const std::uint8_t*>(mp.data()), mp.size()));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->offset, logged);
  EXPECT_EQ(mp, [&] { auto b = ov::core::encode_graph_snapshot(*g, held).value(); return std::string(b.begin(), b.end()); }());
  // Clean now: the next run skips it.
  EXPECT_EQ(store.checkpoint(host).value(), 0u);

  write(store, *g, name, testing::add_node("n4"));
  store.shutdown();
  FakeHost host2(d.path.string());
  SnapshotWalStore store2(d.path, each_wal(d.path));
  ASSERT_EQ(store2.load(host2).value(), 1u);
  auto g2 = host2.graphs.at(name).second;
  for (const char* id : {"n1", "n2", "n3", "n4"}) EXPECT_TRUE(g2->has_node(id)) << id;
}

TEST(PersistSnapshotStore, OneGraphCheckpointMakesAnUnloggedChangeDurable) {
  TempDir d;
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    auto g = host.ensure_graph("g", GraphType::Agent);
    write(store, *g, "g", testing::add_node("logged"));
    ASSERT_TRUE(g->add_node("unlogged", {0x80}).ok());  // a write with no log record
    ASSERT_TRUE(store.checkpoint_graph({"g", GraphType::Agent, g}).ok());
    EXPECT_FALSE(g->is_dirty());
    EXPECT_EQ(testing::read_file(d.path / "g.wal"), "");
  }
  FakeHost host(d.path.string());
  SnapshotWalStore store(d.path, each_wal(d.path));
  ASSERT_EQ(store.load(host).value(), 1u);
  EXPECT_EQ(host.graphs.at("g").first, GraphType::Agent);
  EXPECT_TRUE(host.graphs.at("g").second->has_node("unlogged"));
  EXPECT_TRUE(host.graphs.at("g").second->has_node("logged"));
}

TEST(PersistSnapshotStore, DeletedGraphStaysDeleted) {
  TempDir d;
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    for (std::string n : {"keep", "gone"}) {
      auto g = host.ensure_graph(n, GraphType::Global);
      ASSERT_TRUE(store.register_graph(n, GraphType::Global).ok());
      write(store, *g, n, testing::add_node("x"));
    }
    ASSERT_EQ(store.checkpoint(host).value(), 2u);
    write(store, *host.graphs["gone"].second, "gone", testing::add_node("y"));
    host.graphs.erase("gone");
    ASSERT_TRUE(store.purge_graph(store.graph_key("gone")).ok());
  }
  EXPECT_FALSE(fs::exists(d.path / "gone.mp"));
  EXPECT_FALSE(fs::exists(d.path / "gone.wal"));
  FakeHost host(d.path.string());
  SnapshotWalStore store(d.path, each_wal(d.path));
  ASSERT_EQ(store.load(host).value(), 1u);
  EXPECT_EQ(host.graphs.count("gone"), 0u);
  EXPECT_EQ(host.graphs.count("keep"), 1u);
}

TEST(PersistSnapshotStore, CollidingNamesKeepSeparateFiles) {
  TempDir d;
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    for (std::string n : {"a/b", "a_b"}) {
      auto g = host.ensure_graph(n, GraphType::Global);
      ASSERT_TRUE(store.register_graph(n, GraphType::Global).ok());
      write(store, *g, n, testing::add_node("only-in-" + n));
    }
    EXPECT_EQ(store.graph_key("a/b"), "a_b");
    EXPECT_NE(store.graph_key("a_b"), "a_b");
  }
  // Log-only recovery first, then again after a checkpoint.
  for (int round = 0; round < 2; ++round) {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    ASSERT_EQ(store.load(host).value(), 2u) << round;
    for (std::string n : {"a/b", "a_b"}) {
      auto g = host.graphs.at(n).second;
      EXPECT_TRUE(g->has_node("only-in-" + n)) << n;
      EXPECT_EQ(g->node_count(), 1u) << n;
    }
    ASSERT_TRUE(store.checkpoint(host).ok());
  }
}

TEST(PersistSnapshotStore, FailedCheckpointKeepsTheGraphDirty) {
  TempDir d;
  FakeHost host(d.path.string());
  SnapshotWalStore store(d.path, each_wal(d.path));
  auto g = host.ensure_graph("g", GraphType::Global);
  write(store, *g, "g", testing::add_node("x"));
  fs::create_directories(d.path / "g.mp.tmp");  // the temporary file cannot be created
  auto r = store.checkpoint(host);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(g->is_dirty());
  EXPECT_FALSE(fs::exists(d.path / "manifest.json"));
  EXPECT_NE(testing::read_file(d.path / "g.wal"), "");  // the log is not cut
  fs::remove(d.path / "g.mp.tmp");
  // A failing manifest write keeps the graph dirty and its log whole.
  fs::create_directories(d.path / "manifest.json.tmp");
  EXPECT_FALSE(store.checkpoint(host).ok());
  EXPECT_TRUE(g->is_dirty());
  EXPECT_NE(testing::read_file(d.path / "g.wal"), "");
  fs::remove(d.path / "manifest.json.tmp");
  EXPECT_EQ(store.checkpoint(host).value(), 1u);
  EXPECT_EQ(testing::read_file(d.path / "g.wal"), "");
}

// A checkpoint whose log cut did not happen (a crash between the snapshot
// and the cut; here the cut fails) leaves the whole log beside a snapshot
// that already holds it: the load replays only what follows. Once a cut
// happens, the new log is replayed whole.
TEST(PersistSnapshotStore, SnapshotHoldsItsLogPrefixWhetherOrNotTheLogWasCut) {
  TempDir d;
  const std::string name = "g";
  auto reload = [&] {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    EXPECT_EQ(store.load(host).value(), 1u);
    return host.graphs.at(name).second;
  };
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    auto g = host.ensure_graph(name, GraphType::Global);
    ASSERT_TRUE(store.register_graph(name, GraphType::Global).ok());
    write(store, *g, name, testing::add_node("a"));
    write(store, *g, name, testing::add_node("b"));
    ASSERT_EQ(store.checkpoint(host).value(), 1u);
    write(store, *g, name, testing::add_edge("a", "b"));
    g->mark_dirty();
    fs::create_directories(d.path / "g.wal.discard.tmp");  // the cut cannot write its new file
    ASSERT_EQ(store.checkpoint(host).value(), 1u);
    EXPECT_NE(testing::read_file(d.path / "g.wal"), "");
    write(store, *g, name, testing::add_edge("b", "a"));
  }
  auto g = reload();
  EXPECT_EQ(g->edge_count(), 2u);
  EXPECT_EQ(g->get_edge_properties("a", "b").size(), 1u);

  fs::remove(d.path / "g.wal.discard.tmp");
  {
    FakeHost host(d.path.string());
    SnapshotWalStore store(d.path, each_wal(d.path));
    ASSERT_EQ(store.load(host).value(), 1u);
    auto live = host.graphs.at(name).second;
    ASSERT_EQ(store.checkpoint(host).value(), 1u);  // cut now
    write(store, *live, name, testing::add_edge("a", "a"));
  }
  g = reload();
  EXPECT_EQ(g->edge_count(), 3u);
  EXPECT_EQ(g->get_edge_properties("a", "b").size(), 1u);
  EXPECT_EQ(g->get_edge_properties("a", "a").size(), 1u);
}

TEST(PersistSnapshotStore, LoadCases) {
  TempDir d;
  FakeHost none(std::nullopt);
  GraphKeys keys;
  EXPECT_EQ(load_snapshot(none, keys).value(), 0u);
  FakeHost missing((d.path / "nope").string());
  EXPECT_EQ(load_snapshot(missing, keys).value(), 0u);

  // A manifest value that is not an object loads under its key as Global;
  // an unknown type name gives Global; a snapshot that does not decode is
  // registered but not counted; a legacy bus graph is migrated.
  auto snap = [](const char* id) {
    auto g = ov::core::DoxalGraph::create();
    (void)g->add_node(id, {0x80});
    auto b = ov::core::encode_graph_snapshot(*g).value();
    return std::string(b.begin(), b.end());
  };
  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "plain.mp", snap("p")).ok());
  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "odd.mp", snap("o")).ok());
  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "broken.mp", "\xc1").ok());
  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "__bus__.mp", snap("b")).ok());
  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "manifest.json",
                                     R"({"plain":1,"odd":{"graph_type":"Bus","name":"odd name"},"broken":{},)"
                                     R"("nofile":{},"__bus__":{"graph_type":"Bus","name":"__bus__"}})")
                  .ok());
  testing::append_file(d.path / ".wal", "junk");
  // A log that does not start with its graph's creation names no graph: an
  // empty one left by a failed registration, or one holding only writes.
  testing::append_file(d.path / "x_y_z.wal", "");
  testing::append_file(d.path / "writes_only.wal", testing::frame(encode_wal_payload(testing::add_node("w"))));
  FakeHost host(d.path.string());
  EXPECT_EQ(load_snapshot(host, keys).value(), 3u);
  EXPECT_EQ(host.graphs.at("plain").first, GraphType::Global);
  EXPECT_EQ(host.graphs.at("odd name").first, GraphType::Global);
  EXPECT_EQ(host.graphs.at("__commons__").first, GraphType::Commons);
  EXPECT_TRUE(host.graphs.at("__commons__").second->has_node("b"));
  EXPECT_EQ(host.graphs.count("broken"), 1u);
  EXPECT_EQ(host.graphs.count("nofile"), 0u);
  EXPECT_EQ(host.graphs.size(), 4u);
  EXPECT_TRUE(fs::exists(d.path / "__commons__.mp"));

  ASSERT_TRUE(ov::util::replace_file_durably(d.path / "manifest.json", "{not json").ok());
  EXPECT_FALSE(load_snapshot(host, keys).ok());
}

}  // namespace
}  // namespace ov::persist
