// Online reshard through the shard writers: delta building, placement
// switch, restarts, concurrent writers and concurrent moves; catalogue
// edits and rebalance execution through the request bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "server/persistence/shards/admin.hpp"
#include "server/persistence/shards/online_reshard.hpp"
#include "support.hpp"

using namespace ov::server::shards;
using shards_test::graph_on_shard;
using shards_test::ShardsTest;
namespace ks = ov::kvs_store;

TEST(GraphDeltaBuild, ChangesSinceTheBaseline) {
  ks::GraphExport base;
  base.nodes = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  base.edges = {{"a", "b", 0, "e"}, {"a", "c", 0, "f"}};
  base.ledger = {{1, "l1"}, {2, "l2"}};
  base.audit = {};
  base.meta = "m";
  base.semantic = "s";

  ks::GraphExport fresh = base;
  auto d0 = build_graph_delta(base, fresh);
  EXPECT_TRUE(d0.nodes.empty() && d0.removed_nodes.empty() && d0.edges.empty() && d0.removed_edges.empty());
  EXPECT_TRUE(d0.ledger.empty() && d0.audit.empty() && !d0.meta);
  EXPECT_EQ(d0.semantic_state, ks::GraphDelta::Semantic::Unchanged);

  fresh.nodes = {{"a", "1"}, {"b", "22"}, {"d", "4"}};          // b changed, c removed, d added
  fresh.edges = {{"a", "b", 1, "e"}, {"a", "c", 0, "f"}};       // a->b re-added with another ordinal
  fresh.ledger = {{2, "l2"}, {3, "l3"}, {1, "old"}};             // only seq > 2 carried
  fresh.audit = {{1, "x"}, {2, "y"}};                            // empty baseline: all carried
  fresh.meta.reset();                                            // meta removal: no instruction
  fresh.semantic.reset();
  auto d = build_graph_delta(base, fresh);
  EXPECT_EQ(d.nodes, (std::vector<std::pair<std::string, std::string>>{{"b", "22"}, {"d", "4"}}));
  EXPECT_EQ(d.removed_nodes, (std::vector<std::string>{"c"}));
  EXPECT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(std::get<2>(d.edges[0]), 1u);
  ASSERT_EQ(d.removed_edges.size(), 1u);
  EXPECT_EQ(std::get<2>(d.removed_edges[0]), 0u);
  EXPECT_EQ(d.ledger, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "l3"}}));
  EXPECT_EQ(d.audit.size(), 2u);
  EXPECT_FALSE(d.meta);
  EXPECT_EQ(d.semantic_state, ks::GraphDelta::Semantic::Removed);

  ks::GraphExport empty;
  auto set = build_graph_delta(empty, base);
  EXPECT_EQ(set.semantic_state, ks::GraphDelta::Semantic::Set);
  EXPECT_EQ(set.meta, std::optional<std::string>("m"));
  EXPECT_EQ(set.ledger.size(), 2u);
}

TEST_F(ShardsTest, ReshardMovesTheGraphAndThePlacementSurvivesRestart) {
  open(2, false);
  const std::string g = graph_on_shard(0);
  write(g, "n1");
  write(g, "n2");
  auto no_cat = online_reshard(*b_, g, 1);
  ASSERT_FALSE(no_cat.ok());
  EXPECT_EQ(no_cat.message(), std::string(ov::server::kReshardNeedsCatalog));

  open(2, true);
  auto same = online_reshard(*b_, g, 2);  // 2 mod 2 = 0: where it is
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->no_op);
  EXPECT_EQ(same->nodes, 0u);

  auto r = online_reshard(*b_, g, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->no_op);
  EXPECT_EQ(r->from_shard, 0u);
  EXPECT_EQ(r->to_shard, 1u);
  EXPECT_EQ(r->nodes, 2u);
  EXPECT_EQ(r->delta_nodes, 0u);
  EXPECT_EQ(b_->shard_index_for_graph(g), 1u);
  EXPECT_TRUE(nodes_on(0, g).empty());
  EXPECT_EQ(nodes_on(1, g).size(), 2u);
  write(g, "n3");  // after the switch writes go to the new shard
  EXPECT_EQ(nodes_on(1, g).size(), 3u);

  auto json = reshard_report_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audit", "delta_edges", "delta_nodes", "edges", "from_shard", "graph",
                                            "ledger", "no_op", "nodes", "semantic", "to_shard"}));

  open(2, false);  // the catalogue file attaches whatever the setting says
  ASSERT_TRUE(attach_tenant_catalog(*b_, std::nullopt));
  EXPECT_EQ(b_->shard_index_for_graph(g), 1u);
  EXPECT_TRUE(b_->read_node(g, "n3")->has_value());
  EXPECT_TRUE(b_->read_node(g, "n1")->has_value());
}

// Clients keep writing to the graph while it moves back and forth; every
// acknowledged write must be stored exactly once, on the shard the graph
// routes to, and nothing may remain on the other shard.
TEST_F(ShardsTest, ReshardWhileWritingKeepsEveryAcknowledgedWriteExactlyOnce) {
  open(2, true);
  const std::string g = graph_on_shard(0);
  write(g, "seed");
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load() || i < 50; ++i) {
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (b_->record_durable(g, shards_test::add_node(id)).ok()) acked[w].push_back(id);
        if (i > 5000) break;
      }
    });
  int moves = 0;
  for (int round = 0; round < 6; ++round) {
    auto r = online_reshard(*b_, g, static_cast<std::uint32_t>((round + 1) % 2));
    ASSERT_TRUE(r.ok()) << r.message();
    moves += r->no_op ? 0 : 1;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(moves, 6);

  const std::size_t home = b_->shard_index_for_graph(g);
  EXPECT_TRUE(nodes_on(1 - home, g).empty());
  std::map<std::string, int> seen;
  for (auto& id : nodes_on(home, g)) ++seen[id];
  std::size_t total = 1;
  EXPECT_EQ(seen["seed"], 1);
  for (auto& ids : acked) {
    total += ids.size();
    for (auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
  }
  EXPECT_EQ(seen.size(), total);

  // A restart loads the graph from its shard only.
  open(2, true);
  EXPECT_EQ(b_->shard_index_for_graph(g), home);
  EXPECT_EQ(nodes_on(home, g).size(), total);
}

TEST_F(ShardsTest, ConcurrentReshardsOfOneGraphLeaveOneCopy) {
  open(3, true);
  const std::string g = graph_on_shard(0, 3);
  for (int i = 0; i < 20; ++i) write(g, "n" + std::to_string(i));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (std::uint32_t t : {1u, 2u, 1u, 0u, 2u})
    ts.emplace_back([&, t] {
      if (!online_reshard(*b_, g, t).ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::size_t home = b_->shard_index_for_graph(g);
  for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(nodes_on(s, g).size(), s == home ? 20u : 0u) << s;
}

TEST_F(ShardsTest, StaleRowsOnAnotherShardDoNotComeBackAtLoad) {
  open(2, true);
  const std::string g = graph_on_shard(0);
  write(g, "n1");
  ASSERT_TRUE(online_reshard(*b_, g, 1).ok());
  // Plant a stale copy on the old shard, as a failed purge would leave it.
  ASSERT_TRUE(b_->import_graph(0, g, *b_->export_graph(1, g)).ok());
  struct Bridge : ov::server::persistence::GraphStateBridge {
    std::vector<std::string> installed;
    std::vector<ks::GraphDump> resident_dumps(const ov::server::StateHandle&) override { return {}; }
    bool install_graph(const ov::server::StateHandle&, const ks::CatalogEntry& e, ks::GraphContent) override {
      installed.push_back(e.graph);
      return true;
    }
    void register_catalogued(const ov::server::StateHandle&, const ks::CatalogEntry& e) override {
      installed.push_back(e.graph);
    }
    std::optional<ks::GraphDump> graph_dump(std::string_view) override { return std::nullopt; }
  };
  auto br = std::make_shared<Bridge>();
  b_->set_state_bridge(br);
  ASSERT_TRUE(b_->load_all_graphs({}).ok());
  EXPECT_EQ(br->installed, std::vector<std::string>{g});
  // A later move onto that shard replaces the stale rows instead of merging.
  write(g, "n2");
  ASSERT_TRUE(online_reshard(*b_, g, 0).ok());
  EXPECT_EQ(nodes_on(0, g).size(), 2u);
  EXPECT_TRUE(nodes_on(1, g).empty());
}

TEST_F(ShardsTest, CatalogEditsMoveStoredDataAndRebalanceExecutes) {
  open(2, false);
  const std::string g = graph_on_shard(0), h = graph_on_shard(0, 2, "h");
  write(g, "n1");
  AdminContext c;
  c.kvs = b_.get();
  c.caller_is_admin = true;
  EXPECT_EQ(handle_catalog_assign(c, {g, 1, 7}).message(), std::string(kNoCatalog));
  EXPECT_EQ(handle_catalog_list(c).message(), std::string(kNoCatalog));
  EXPECT_EQ(handle_rebalance_execute(c, {}).message(), std::string(kNoCatalog));
  EXPECT_EQ(handle_reshard(c, {g, 1}).message(),
            "Reshard failed: online reshard requires an attached tenant catalog (set ORVANE_TENANT_CATALOG=1)");
  EXPECT_TRUE(handle_rebalance_plan(c, {}).ok());

  open(2, true);
  c.kvs = b_.get();
  c.caller_is_admin = false;
  EXPECT_EQ(handle_catalog_assign(c, {g, 1, 7}).message().rfind("ACCESS_DENIED", 0), 0u);
  c.caller_is_admin = true;

  ASSERT_TRUE(handle_catalog_assign(c, {g, 1, 7}).ok());
  EXPECT_TRUE(nodes_on(0, g).empty());
  EXPECT_EQ(nodes_on(1, g).size(), 1u);
  auto list = handle_catalog_list(c);
  ASSERT_TRUE(list.ok());
  const auto& p = list->as_object().at("placements").as_array();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].as_object().at("node").as_uint(), 7u);

  ASSERT_TRUE(handle_catalog_reassign(c, {g, 0}).ok());  // keeps node 7, moves the rows back
  EXPECT_EQ(nodes_on(0, g).size(), 1u);
  EXPECT_TRUE(nodes_on(1, g).empty());
  ASSERT_TRUE(handle_catalog_reassign(c, {"a b", 1}).ok());  // no entry, no rows: placement only
  ASSERT_TRUE(handle_catalog_remove(c, {"a b"}).ok());
  ASSERT_TRUE(handle_catalog_remove(c, {"a b"}).ok());

  // Rebalance: both graphs on shard 0, weights 6 and 1.
  ASSERT_TRUE(handle_catalog_remove(c, {g}).ok());
  for (int i = 0; i < 5; ++i) write(g, "x" + std::to_string(i));
  write(h, "only");
  c.graph_loads = [&] {
    return std::vector<GraphWeight>{{g, nodes_on(b_->shard_index_for_graph(g), g).size()},
                                    {h, nodes_on(b_->shard_index_for_graph(h), h).size()}};
  };
  auto plan = handle_rebalance_plan(c, {0.0, std::nullopt});
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->as_object().at("moves").as_array().size(), 1u);
  auto ex = handle_rebalance_execute(c, {0.0, std::nullopt});
  ASSERT_TRUE(ex.ok()) << ex.message();
  const auto& executed = ex->as_object().at("executed").as_array();
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].as_object().at("graph").as_string(), g);
  EXPECT_EQ(nodes_on(1, g).size(), 6u);
  EXPECT_TRUE(nodes_on(0, g).empty());
}

// A backup holds moves off, so a graph never moves between two shard
// snapshots of one bundle; the move runs once the backup is done.
TEST_F(ShardsTest, BackupHoldsOffGraphMoves) {
  open(2, true);
  const std::string g = graph_on_shard(0);
  for (int i = 0; i < 5; ++i) write(g, "n" + std::to_string(i));
  std::future<bool> moved;
  {
    ov::server::shards::GraphMovesPaused paused(*b_);
    moved = std::async(std::launch::async, [&] { return online_reshard(*b_, g, 1).ok(); });
    EXPECT_EQ(moved.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_EQ(nodes_on(0, g).size(), 5u);
    EXPECT_TRUE(nodes_on(1, g).empty());
  }
  EXPECT_TRUE(moved.get());
  EXPECT_EQ(b_->shard_index_for_graph(g), 1u);
  EXPECT_EQ(nodes_on(1, g).size(), 5u);
}

// Move locks and the pause belong to one backend: a second backend in the
// same process, paused and holding the same graph name, does not hold back
// a move here.
TEST_F(ShardsTest, AnotherBackendsMoveLocksDoNotHoldMovesHere) {
  open(2, true);
  const std::string g = graph_on_shard(0);
  for (int i = 0; i < 3; ++i) write(g, "n" + std::to_string(i));
  auto other = ov::server::persistence::KvsBackend::open((root_ / "other").string(), {}, 1024, 2);
  ASSERT_TRUE(other.ok()) << other.message();
  {
    ov::server::shards::GraphMovesPaused paused(**other);
    GraphMoveGuard held(**other, g);
    auto r = online_reshard(*b_, g, 1);
    ASSERT_TRUE(r.ok()) << r.message();
  }
  (*other)->shutdown_shard_writers();
  EXPECT_EQ(b_->shard_index_for_graph(g), 1u);
  EXPECT_EQ(nodes_on(1, g).size(), 3u);
}
