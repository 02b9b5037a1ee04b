#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "helpers.hpp"
#include "ov/core/registry/registry.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace {
using namespace ovt;
using namespace ov::core::registry;

class FakeHook : public LazyOpenHook {
 public:
  int calls = 0;
  std::optional<GraphDump> dump;
  std::vector<GraphDumpPage> pages;
  std::optional<GraphDump> materialize(std::string_view) override {
    ++calls;
    return dump;
  }
  std::optional<GraphDumpPage> materialize_page(std::string_view, std::optional<DumpCursor> cursor,
                                                std::uint64_t) override {
    ++calls;
    std::size_t i = cursor ? std::stoul(*cursor) : 0;
    if (i >= pages.size()) return std::nullopt;
    return pages[i];
  }
};

class CountingListener : public GraphChangeListener {
 public:
  void on_graph_changed(std::uint64_t) override {}
};

TEST(RegistryGraphs, CreateDeleteUnloadTable) {
  GraphRegistry r;
  auto cat = r.list_graph_catalog();
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0], (std::pair<std::string, GraphType>{"__commons__", GraphType::Commons}));
  EXPECT_NE(r.get_graph_entry("__commons__"), nullptr);
  EXPECT_EQ(r.list_graphs_json(), R"([{"name":"__commons__","type":"Commons"}])");

  ASSERT_TRUE(r.create_graph("g", GraphType::Agent, "alice"));
  EXPECT_EQ(r.create_graph("g", GraphType::Team, std::nullopt).error().message, "Graph 'g' already exists");
  r.register_catalog_entry("cat", GraphType::Team, "bob");
  EXPECT_EQ(r.create_graph("cat", GraphType::Team, std::nullopt).error().message, "Graph 'cat' already exists");
  r.register_catalog_entry("g", GraphType::Global, "mallory");  // no effect on known names
  EXPECT_EQ(r.get_graph_entry("g")->owner, "alice");
  EXPECT_EQ(r.get_graph_entry("g")->graph_type, GraphType::Agent);

  EXPECT_EQ(r.delete_graph("__commons__").error().message, "Cannot delete the __commons__ graph");
  EXPECT_FALSE(r.unload_graph("__commons__"));
  ASSERT_TRUE(r.create_graph("__Commons__", GraphType::Global, std::nullopt));  // ordinary name
  ASSERT_TRUE(r.delete_graph("__Commons__"));

  EXPECT_TRUE(r.delete_graph("cat"));  // catalogued only
  EXPECT_EQ(r.delete_graph("cat").error().message, "Graph 'cat' not found");

  EXPECT_TRUE(r.unload_graph("g"));
  EXPECT_FALSE(r.unload_graph("g"));
  EXPECT_TRUE(r.is_known_graph("g"));
  EXPECT_EQ(r.get_graph_entry("g"), nullptr);
  EXPECT_EQ(r.collect_graph_entries().size(), 1u);
}

TEST(RegistryGraphs, MaterialiseFromHook) {
  GraphRegistry r;
  EXPECT_FALSE(r.materialize_graph("unknown"));
  r.register_catalog_entry("plain", GraphType::Team, "o");
  EXPECT_TRUE(r.materialize_graph("plain"));  // no hook: resident and empty
  EXPECT_EQ(r.get_graph_entry("plain")->graph->node_count(), 0u);
  EXPECT_EQ(r.get_graph_entry("plain")->owner, "o");

  auto hook = std::make_shared<FakeHook>();
  GraphDump d;
  d.nodes = {{"a", enc(Object{})}, {"b", enc(Object{})}};
  d.edges = {{"a", "b", enc(Object{})}, {"a", "missing", enc(Object{})}};
  SemanticStore s;
  semantic_store_insert_row(s, "a", {1, 0, 0});
  d.semantic_store = encode_semantic_store(s);
  hook->dump = d;
  r.lazy_open = hook;
  std::vector<std::string> attached;
  r.set_listener_factory(std::make_shared<ListenerFactory>([&](const std::string& n) {
    attached.push_back(n);
    return std::vector<std::shared_ptr<GraphChangeListener>>{};
  }));
  r.register_catalog_entry("h", GraphType::Agent, "x");
  ASSERT_TRUE(r.materialize_graph("h"));
  auto* e = r.get_graph_entry("h");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->graph->node_count(), 2u);
  EXPECT_EQ(e->graph->edge_count(), 1u);
  EXPECT_EQ(e->graph->embeddings().value.count(), 1u);
  EXPECT_EQ(attached.back(), "h");
  int calls = hook->calls;
  EXPECT_TRUE(r.materialize_graph("h"));  // already resident: hook not asked
  EXPECT_EQ(hook->calls, calls);

  // Paged: first page on materialise, the rest one call at a time.
  GraphDumpPage p0;
  p0.more = true;
  p0.cursor = "1";
  p0.nodes = {{"n0", enc(Object{})}};
  GraphDumpPage p1;
  p1.more = false;
  p1.cursor = "2";
  p1.nodes = {{"n1", enc(Object{})}};
  hook->pages = {p0, p1};
  r.register_catalog_entry("paged", GraphType::Global, std::nullopt);
  auto res = r.materialize_graph_paged("paged", 1);
  EXPECT_TRUE(res.resident);
  EXPECT_TRUE(res.more);
  auto next = r.materialize_next_page("paged", res.cursor, 1);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->first);
  EXPECT_EQ(r.get_graph_entry("paged")->graph->node_count(), 2u);
  EXPECT_FALSE(r.materialize_next_page("nope", res.cursor, 1));
}

TEST(RegistryGraphs, TypeAndOwnerSurviveRestart) {
  ov::util::testing::TempDir tmp("ov-registry-meta");
  const auto& dir = tmp.path;
  {
    auto store = ov::kvs::Store::open((dir / "db").string());
    ASSERT_TRUE(store);
    GraphRegistry before;
    before.set_meta_store(std::make_shared<KvsGraphMetaStore>(*store));
    ASSERT_TRUE(before.create_graph("private", GraphType::Agent, "alice"));
    ASSERT_TRUE(before.create_graph("gone", GraphType::Agent, "bob"));
    ASSERT_TRUE(before.delete_graph("gone"));

    // After a restart the log replays writes to "private": it comes back
    // as alice's Agent graph, not as an ownerless Global one.
    GraphRegistry after;
    after.set_meta_store(std::make_shared<KvsGraphMetaStore>(*store));
    ASSERT_TRUE(after.register_stored_graph("private", GraphType::Global, true));
    auto* e = after.get_graph_entry("private");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->graph_type, GraphType::Agent);
    EXPECT_EQ(e->owner, "alice");
    RbacPolicyState policy;
    ASSERT_TRUE(policy.upsert_identity(AgentIdentity{"eve", {}, {}, {}}));
    EXPECT_FALSE(policy.check_graph_access("eve", "private", e->graph_type, e->owner, false));

    ASSERT_TRUE(after.register_stored_graph("gone", GraphType::Global, false));
    auto c = after.get_catalog_entry("gone");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->graph_type, GraphType::Global);
    EXPECT_FALSE(c->owner);
  }
}

}  // namespace
