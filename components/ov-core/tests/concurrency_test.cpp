#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "helpers.hpp"

using namespace ovt;

// Writers own disjoint id ranges, so the final graph must equal the
// sequential model of each writer's own operations; readers run alongside
// and must only ever see whole values.
TEST(CoreConcurrency, WritersAndReadersMatchSequentialModel) {
  DoxalGraph g;
  constexpr int kWriters = 4, kReaders = 4, kOps = 1500;
  struct Model {
    std::map<std::string, Bytes> nodes;
    std::map<std::pair<std::string, std::string>, std::vector<Bytes>> edges;
  };
  std::vector<Model> models(kWriters);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad_reads{0};

  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(unsigned(w * 7 + 1));
      Model& m = models[std::size_t(w)];
      auto id = [&](int k) { return "w" + std::to_string(w) + "_" + std::to_string(k); };
      for (int op = 0; op < kOps; ++op) {
        int k = int(rng() % 40), k2 = int(rng() % 40);
        switch (rng() % 5) {
          case 0:
          case 1: {
            Bytes b = enc({{"v", Value::u64(std::uint64_t(op))}, {"who", Value(id(k))}});
            ASSERT_TRUE(g.add_node(id(k), b).ok());
            m.nodes[id(k)] = b;
            break;
          }
          case 2: {
            Bytes b = enc({{"e", Value::u64(std::uint64_t(op))}});
            bool ok = g.add_edge(id(k), id(k2), b).ok();
            bool want = m.nodes.count(id(k)) && m.nodes.count(id(k2));
            ASSERT_EQ(ok, want);
            if (ok) m.edges[{id(k), id(k2)}].push_back(b);
            break;
          }
          case 3:
            g.remove_node(id(k));
            if (m.nodes.erase(id(k))) {
              std::erase_if(m.edges, [&](const auto& kv) { return kv.first.first == id(k) || kv.first.second == id(k); });
            }
            break;
          default:
            g.remove_edge(id(k), id(k2));
            m.edges.erase({id(k), id(k2)});
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    ts.emplace_back([&, r] {
      std::mt19937 rng(unsigned(100 + r));
      while (!stop.load()) {
        std::string id = "w" + std::to_string(rng() % kWriters) + "_" + std::to_string(rng() % 40);
        if (auto b = g.get_node_properties(id)) {
          auto m = decode_map(*b);
          if (!m || m->at("who") != Value(id)) ++bad_reads;
        }
        auto n = g.outgoing_neighbors(id);
        if (n) {
          for (const auto& t : *n)
            if (t.empty()) ++bad_reads;
        }
        (void)g.node_count();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) ts[std::size_t(w)].join();
  stop = true;
  for (std::size_t i = kWriters; i < ts.size(); ++i) ts[i].join();

  EXPECT_EQ(bad_reads.load(), 0u);
  std::size_t nodes = 0, edges = 0;
  for (const auto& m : models) {
    nodes += m.nodes.size();
    for (const auto& [id, b] : m.nodes) EXPECT_EQ(*g.get_node_properties(id), b) << id;
    for (const auto& [k, l] : m.edges) {
      EXPECT_EQ(g.get_edge_properties(k.first, k.second), l);
      EXPECT_EQ(*g.out_degree(k.first) >= l.size(), true);
      edges += l.size();
    }
  }
  EXPECT_EQ(g.node_count(), nodes);
  EXPECT_EQ(g.edge_count(), edges);
  EXPECT_EQ(g.topology().graph.edge_count(), edges);
}

// Touch and the decay sweep rewrite buffers under the read lock; each
// rewrite is a compare-and-swap that must build on the others, never drop
// them. Several threads bump their own counter field of the same nodes.
TEST(CoreConcurrency, ConcurrentRewritesLoseNothing) {
  DoxalGraph g;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.add_node("n" + std::to_string(i), enc({})).ok());
  constexpr int kThreads = 6, kRounds = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      auto lk = g.lock_read();
      std::string field = "t" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r)
        for (int i = 0; i < 8; ++i) {
          auto res = rewrite_node_properties(g.node_properties(), "n" + std::to_string(i), [&](Object& m) {
            auto it = m.find(field);
            std::uint64_t v = it == m.end() ? 0 : it->second.as_uint();
            m.insert_or_assign(field, Value::u64(v + 1));
            return true;
          });
          ASSERT_EQ(res, RewriteResult::Written);
        }
    });
  // A touch and a sweep racing with the counters must not lose them either.
  std::thread toucher([&] {
    for (int r = 0; r < 50; ++r) {
      (void)g.touch_nodes({"n0", "n1", "n2"}, std::uint64_t(100 + r));
      (void)g.decay_sweep(std::uint64_t(200 + r), 1e6, 0, false);
    }
  });
  for (auto& t : ts) t.join();
  toucher.join();
  for (int i = 0; i < 8; ++i) {
    auto m = props_of(g, "n" + std::to_string(i));
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(m.at("t" + std::to_string(t)), Value::u64(kRounds)) << i << " " << t;
  }
  EXPECT_EQ(props_of(g, "n0").at("confidence").is_float(), true);
}
