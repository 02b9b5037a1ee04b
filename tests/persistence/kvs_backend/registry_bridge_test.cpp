// The registry bridge against a real graph registry: checkpoint, reload and
// lazy catalogue through the backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <shared_mutex>

#include "server/persistence/kvs_backend/registry_bridge.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace reg = ov::core::registry;
using ov::server::persistence::KvsBackend;
using ov::server::persistence::RegistryBridge;

namespace {
struct Host {
  std::shared_mutex mu;
  reg::GraphRegistry r;
  std::shared_ptr<RegistryBridge> bridge() {
    return std::make_shared<RegistryBridge>(
        [this](const std::function<void(const reg::GraphRegistry&)>& f) {
          std::shared_lock l(mu);
          f(r);
        },
        [this](const std::function<void(reg::GraphRegistry&)>& f) {
          std::unique_lock l(mu);
          f(r);
        });
  }
};
ov::core::Bytes b(std::string s) { return ov::core::Bytes(s.begin(), s.end()); }
}  // namespace

TEST(KvsRegistryBridge, CheckpointThenLoadIntoAFreshRegistry) {
  ov::util::testing::TempDir tmp("kvs-bridge");
  const fs::path& dir = tmp.path;
  auto backend = *KvsBackend::open(dir.string(), {}, 64, 2);
  Host a;
  ASSERT_TRUE(a.r.create_graph("team/one", reg::GraphType::Team, std::nullopt).ok());
  auto g = a.r.get_graph_entry("team/one")->graph;
  ASSERT_TRUE(g->add_node("x", b("\x81\xa1k\x01")).ok());
  ASSERT_TRUE(g->add_node("y", b("\x80")).ok());
  ASSERT_TRUE(g->add_edge("x", "y", b("\x80")).ok());
  backend->set_state_bridge(a.bridge());
  ASSERT_EQ(*backend->checkpoint(nullptr), 2u);  // with the built-in commons graph
  EXPECT_TRUE(*backend->read_node("team_one", "x"));  // stored under the file-safe key

  Host fresh;
  backend->set_state_bridge(fresh.bridge());
  ASSERT_EQ(*backend->load_all_graphs(nullptr), 2u);
  const auto* e = fresh.r.get_graph_entry("team/one");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->graph_type, reg::GraphType::Team);
  EXPECT_EQ(e->graph->list_nodes().size(), 2u);
  EXPECT_EQ(e->graph->list_edges().size(), 1u);

  Host lazy;
  backend->set_state_bridge(lazy.bridge());
  ASSERT_EQ(*backend->load_graph_catalog(nullptr), 2u);
  EXPECT_TRUE(lazy.r.is_known_graph("team/one"));
  EXPECT_FALSE(lazy.r.get_graph_entry("team/one"));  // registered, not resident
  backend->shutdown_shard_writers();
}
