#include <gtest/gtest.h>

#include "persist/replay.hpp"
#include "persist/snapshot_wal_backend.hpp"
#include "test_support.hpp"

namespace ov::persist {
namespace {
using namespace std::chrono_literals;

// Forwards to one long-lived host, as the registry behind the state is.
struct HostRef : PersistHost {
  explicit HostRef(testing::FakeHost* h) : h(h) {}
  std::optional<std::string> persist_dir() const override { return h->persist_dir(); }
  std::vector<CatalogGraph> list_graphs() const override { return h->list_graphs(); }
  std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& n, GraphType t) override {
    return h->ensure_graph(n, t);
  }
  testing::FakeHost* h;
};

TEST(PersistSnapshotWalBackend, RecordsLoadsCheckpointsAndAnswersTheInheritedDefaults) {
  testing::TempDir d;
  testing::FakeHost host(d.path.string());
  auto make = [&] {
    return std::make_shared<SnapshotWalBackend>(d.path, WalService::spawn(d.path, {WalFsyncKind::Each, 100ms}, 64),
                                                [&](const ov::server::StateHandle&) { return std::make_unique<HostRef>(&host); });
  };
  {
    auto b = make();
    auto g = host.ensure_graph("team:alpha", GraphType::Team);
    ASSERT_TRUE(b->register_graph(b->graph_key("team:alpha"), "team:alpha", GraphType::Team).ok());
    auto m = testing::add_node("n1");
    ASSERT_TRUE(apply_logged_request(*g, m).ok());
    ASSERT_TRUE(b->record_durable(b->graph_key("team:alpha"), m).ok());
    EXPECT_FALSE(b->read_node("team_alpha", "n1").value().has_value());
    EXPECT_FALSE(b->read_graph_dump("team_alpha").value().has_value());
    EXPECT_FALSE(b->read_graph_dump_page("team_alpha", std::nullopt, 4).value().has_value());
    EXPECT_EQ(b->as_kvs(), nullptr);
    b->shutdown_shard_writers();
    b->shutdown_shard_writers();
  }
  host.graphs.clear();
  auto b = make();
  ASSERT_EQ(b->load_graph_catalog(nullptr).value(), 1u);
  EXPECT_TRUE(host.graphs.at("team:alpha").second->has_node("n1"));
  EXPECT_EQ(b->checkpoint(nullptr).value(), 1u);
  b->shutdown_shard_writers();
}

}  // namespace
}  // namespace ov::persist
