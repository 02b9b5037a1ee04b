#include "ov/stream/residency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace ov::stream {
namespace {

using namespace std::chrono_literals;

struct FakeGraph : ResidentGraph {
  explicit FakeGraph(std::uint64_t n) : nodes(n) {}
  std::uint64_t node_count() const override { return nodes; }
  void clear() override {
    nodes = 0;
    ++clears;
  }
  std::uint64_t nodes;
  int clears = 0;
};

// The registry's graph map, listing graphs in insertion order.
struct FakeCatalog : GraphCatalog {
  std::vector<std::pair<std::string, std::shared_ptr<FakeGraph>>> entries;
  std::shared_ptr<FakeGraph> add(const std::string& name, std::uint64_t nodes = 1) {
    auto g = std::make_shared<FakeGraph>(nodes);
    entries.emplace_back(name, g);
    return g;
  }
  std::size_t graph_count() const override { return entries.size(); }
  std::vector<std::string> graph_names() const override {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.first);
    return out;
  }
  std::shared_ptr<ResidentGraph> find_graph(std::string_view name) const override {
    for (auto& e : entries)
      if (e.first == name) return e.second;
    return nullptr;
  }
  bool remove_graph(std::string_view name) override {
    if (name == kCommonsGraph) return false;
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == name; });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  }
  std::vector<std::string> names() const { return graph_names(); }
};

struct FakeDurability : GraphDurability {
  bool backend = true;
  bool authoritative_mode = true;
  std::set<std::string> failing;  // persist fails for these graphs
  std::vector<std::string> persisted;
  bool has_backend() const override { return backend; }
  bool authoritative() const override { return authoritative_mode; }
  ov::Status persist(std::string_view graph) override {
    persisted.emplace_back(graph);
    if (failing.count(std::string(graph))) return ov::Error("disk full");
    return {};
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);
  GraphResidency::Clock fn() {
    return [this] { return now; };
  }
};

TEST(StreamResidency, TouchForgetIdleAndOffload) {
  FakeClock clock;
  GraphResidency r(clock.fn());
  r.touch_graph("a");
  clock.now += 599s;
  r.touch_graph("b");
  clock.now += 1s;
  auto idle = r.idle_graph_names(600s);
  EXPECT_EQ(idle, std::vector<std::string>{"a"});  // exactly the threshold counts as idle
  auto all = r.idle_graph_names(0s);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
  clock.now -= 10s;  // a use after the reading counts as 0 ago
  EXPECT_EQ(r.idle_graph_names(1ns), std::vector<std::string>{"a"});

  r.mark_graph_offloaded("a");
  r.mark_graph_offloaded("a");
  EXPECT_EQ(r.offload_count(), 1u);
  EXPECT_TRUE(r.is_graph_offloaded("a"));
  r.touch_graph("a");
  EXPECT_FALSE(r.is_graph_offloaded("a"));
  r.mark_graph_offloaded("b");
  r.forget_graph("b");
  EXPECT_FALSE(r.is_graph_offloaded("b"));
  EXPECT_FALSE(r.has_last_use("b"));
  EXPECT_EQ(r.offload_count(), 2u);
}

TEST(StreamResidency, HibernateDropsOnlyDurableNonEmptyGraphs) {
  FakeDurability d;
  auto empty = std::make_shared<FakeGraph>(0);
  EXPECT_EQ(hibernate_graph(empty, d, "e"), 0u);
  EXPECT_EQ(empty->clears, 0);
  EXPECT_TRUE(d.persisted.empty());

  auto five = std::make_shared<FakeGraph>(5);
  EXPECT_EQ(hibernate_graph(five, d, "five"), 5u);
  EXPECT_EQ(five->nodes, 0u);
  EXPECT_TRUE(d.persisted.empty());  // authoritative: already committed

  // Outside authoritative mode the graph is persisted first; a failed
  // persist or a missing backend keeps the graph in memory.
  d.authoritative_mode = false;
  auto g = std::make_shared<FakeGraph>(3);
  EXPECT_EQ(hibernate_graph(g, d, "g"), 3u);
  EXPECT_EQ(d.persisted, std::vector<std::string>{"g"});
  d.failing.insert("h");
  auto h = std::make_shared<FakeGraph>(4);
  EXPECT_EQ(hibernate_graph(h, d, "h"), 0u);
  EXPECT_EQ(h->nodes, 4u);
  FakeDurability none;
  none.backend = false;
  EXPECT_EQ(hibernate_graph(h, none, "h"), 0u);
  EXPECT_EQ(h->nodes, 4u);
}

TEST(StreamEviction, LeastRecentlyUsedFirstNeverInUseOrCommons) {
  FakeClock clock;
  GraphResidency r(clock.fn());
  FakeDurability d;
  FakeCatalog cat;
  auto a = cat.add("a", 5);
  cat.add("b");
  cat.add("c");
  for (auto n : {"a", "b", "c"}) {
    r.touch_graph(n);
    clock.now += 1s;
  }
  // Creating d at a maximum of 3 evicts a only.
  evict_lru_graphs(cat, r, "d", 3, d);
  EXPECT_EQ(cat.names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a->nodes, 0u);  // memory released though the caller still holds the handle
  EXPECT_FALSE(r.has_last_use("a"));

  // Maximum 1: everything but "__commons__" and the graph in use goes,
  // even when those two are the least recently used.
  FakeCatalog cat2;
  cat2.add("__commons__");
  cat2.add("x");
  cat2.add("y");
  cat2.add("z");
  r.touch_graph("__commons__");
  r.touch_graph("x");
  clock.now += 1s;
  r.touch_graph("y");
  r.touch_graph("z");
  evict_lru_graphs(cat2, r, "x", 1, d);
  EXPECT_EQ(cat2.names(), (std::vector<std::string>{"__commons__", "x"}));

  // Maximum 0 never evicts; below the maximum nothing happens.
  evict_lru_graphs(cat2, r, "x", 0, d);
  evict_lru_graphs(cat2, r, "x", 3, d);
  EXPECT_EQ(cat2.names().size(), 2u);
}

TEST(StreamEviction, NeverTouchedGraphGoesFirstAndTiesGoToEarlierListed) {
  FakeClock clock;
  GraphResidency r(clock.fn());
  FakeDurability d;
  FakeCatalog cat;
  cat.add("used-long-ago");
  cat.add("never-used");
  cat.add("tie-1");
  cat.add("tie-2");
  r.touch_graph("used-long-ago");
  clock.now += 100s;
  r.touch_graph("tie-1");
  r.touch_graph("tie-2");
  evict_lru_graphs(cat, r, "", 4, d);
  EXPECT_EQ(cat.names(), (std::vector<std::string>{"used-long-ago", "tie-1", "tie-2"}));
  evict_lru_graphs(cat, r, "", 3, d);
  EXPECT_EQ(cat.names(), (std::vector<std::string>{"tie-1", "tie-2"}));
  evict_lru_graphs(cat, r, "", 2, d);
  EXPECT_EQ(cat.names(), (std::vector<std::string>{"tie-2"}));
}

TEST(StreamEviction, NeverDropsGraphsThatAreNotDurablyStored) {
  FakeClock clock;
  GraphResidency r(clock.fn());
  FakeCatalog cat;
  auto old = cat.add("old", 10);
  auto mid = cat.add("mid", 10);
  cat.add("new", 10);
  for (auto n : {"old", "mid", "new"}) {
    r.touch_graph(n);
    clock.now += 1s;
  }
  // In-memory only: nothing can be evicted.
  FakeDurability none;
  none.backend = false;
  evict_lru_graphs(cat, r, "new", 2, none);
  EXPECT_EQ(cat.names().size(), 3u);
  EXPECT_EQ(old->nodes, 10u);

  // Not authoritative: persisted before eviction; a graph whose persist
  // fails is skipped and the next least recently used one is taken.
  FakeDurability d;
  d.authoritative_mode = false;
  d.failing.insert("old");
  evict_lru_graphs(cat, r, "new", 3, d);
  EXPECT_EQ(cat.names(), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(d.persisted, (std::vector<std::string>{"old", "mid"}));
  EXPECT_EQ(old->nodes, 10u);
  EXPECT_EQ(mid->nodes, 0u);
  EXPECT_TRUE(r.has_last_use("old"));
}

}  // namespace
}  // namespace ov::stream
