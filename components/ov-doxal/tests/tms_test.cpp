#include <gtest/gtest.h>

#include <vector>

#include "fixture.hpp"
#include "ov/doxal/tms.hpp"
#include "ov/util/log.hpp"

using namespace ov::doxal;
using doxal_test::Graph;

namespace {

struct Edge { const char* s; const char* t; const char* rel; };
struct ExtCase {
  const char* name;
  std::vector<const char*> nodes;
  std::vector<Edge> edges;
  IdSet grounded;
  std::vector<IdSet> stable;
  std::vector<IdSet> preferred;
};

Graph build(const std::vector<const char*>& nodes, const std::vector<Edge>& edges) {
  Graph g;
  for (auto n : nodes) g.node(n);
  for (auto e : edges) g.edge(e.s, e.t, e.rel);
  return g;
}

}  // namespace

TEST(DoxalTms, ExtensionsOfSmallFrameworks) {
  const std::vector<ExtCase> cases = {
      {"empty", {}, {}, {}, {{}}, {{}}},
      {"no edges", {"a", "b", "c"}, {}, {"a", "b", "c"}, {{"a", "b", "c"}}, {{"a", "b", "c"}}},
      {"refutes", {"a", "b"}, {{"a", "b", "REFUTES"}}, {"a"}, {{"a"}}, {{"a"}}},
      {"mutual contradiction",
       {"a", "b"},
       {{"a", "b", "CONTRADICTS"}, {"b", "a", "CONTRADICTS"}},
       {},
       {{"b"}, {"a"}},
       {{"b"}, {"a"}}},
      {"odd attack cycle",
       {"a", "b", "c"},
       {{"a", "b", "ATTACKS"}, {"b", "c", "ATTACKS"}, {"c", "a", "ATTACKS"}},
       {},
       {},
       {{}}},
      {"supported attack", {"a", "b", "c"}, {{"a", "b", "SUPPORTS"}, {"b", "c", "ATTACKS"}}, {"a", "b"},
       {{"a", "b"}}, {{"a", "b"}}},
      {"self attack through support", {"a", "b"}, {{"a", "b", "SUPPORTS"}, {"b", "a", "REFUTES"}}, {"b"}, {{"b"}},
       {{"b"}}},
      {"lower-case contradicts", {"a", "b"}, {{"a", "b", "contradicts"}}, {"a"}, {{"a"}}, {{"a"}}},
      {"trailing blank is no relation", {"a", "b"}, {{"a", "b", "CONTRADICTS "}}, {"a", "b"}, {{"a", "b"}},
       {{"a", "b"}}},
      {"longer word is no relation", {"a", "b"}, {{"a", "b", "SUPPORTSX"}, {"b", "a", "DEFEATSS"}}, {"a", "b"},
       {{"a", "b"}}, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BeliefIndex idx = build(c.nodes, c.edges).index();
    EXPECT_EQ(grounded_extension(idx), c.grounded);
    EXPECT_EQ(stable_extensions(idx), c.stable);
    EXPECT_EQ(preferred_extensions(idx), c.preferred);
  }
}

TEST(DoxalTms, AttackersAndCandidates) {
  const BeliefIndex idx = build({"a", "b", "c"}, {{"a", "b", "SUPPORTS"}, {"b", "c", "ATTACKS"}}).index();
  EXPECT_EQ(attackers_of(idx, "c"), (IdSet{"a", "b"}));
  EXPECT_TRUE(attackers_of(idx, "a").empty());
  EXPECT_TRUE(attackers_of(idx, "zzz").empty());
  AttackMap m = attack_map(idx);
  EXPECT_TRUE(attacks(m, "a", "c"));
  EXPECT_FALSE(attacks(m, "c", "a"));
  EXPECT_FALSE(attacks(m, "a", "nope"));
  EXPECT_TRUE(is_grounded(idx, "a"));
  EXPECT_FALSE(is_grounded(idx, "c"));
  EXPECT_FALSE(is_grounded(idx, "not-an-argument"));

  const BeliefIndex r = build({"a", "b"}, {{"a", "b", "REFUTES"}}).index();
  auto cs = candidate_sets(r, "stable_extensions");
  ASSERT_TRUE(cs.has_value());
  EXPECT_EQ(cs->sets, (std::vector<IdSet>{{}, {"b"}, {"a"}}));

  const BeliefIndex two = build({"a", "b"}, {}).index();
  EXPECT_EQ(candidate_sets(two, "x")->sets, (std::vector<IdSet>{{}, {"b"}, {"a"}, {"a", "b"}}));
}

TEST(DoxalTms, ArgumentIdsIncludeRelationEndpointsWithoutNode) {
  Graph g;
  g.node("b");
  // An edge whose source has no node entry in the view.
  g.view.edge_properties[ov::core::EdgeKey{"ghost", "b"}].push_back(
      ov::core::make_buf(doxal_test::mp(R"({"relationship_type":"ATTACKS"})")));
  const BeliefIndex idx = g.index();
  EXPECT_EQ(argument_ids(idx), (IdSet{"b", "ghost"}));
  EXPECT_EQ(grounded_extension(idx), (IdSet{"ghost"}));
}

TEST(DoxalTms, SearchBounds) {
  auto isolated = [](int n) {
    Graph g;
    for (int i = 0; i < n; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "n%02d", i);
      g.node(buf);
    }
    return g.index();
  };
  // 25 arguments: not searched; preferred falls back to grounded.
  const BeliefIndex big = isolated(25);
  EXPECT_FALSE(candidate_sets(big, "stable_extensions").has_value());
  EXPECT_TRUE(stable_extensions(big).empty());
  auto pref = preferred_extensions(big);
  ASSERT_EQ(pref.size(), 1u);
  EXPECT_EQ(pref[0].size(), 25u);

  // 16 unattacked arguments: all 65,536 subsets.
  auto c16 = candidate_sets(isolated(16), "x");
  ASSERT_TRUE(c16.has_value());
  EXPECT_EQ(c16->sets.size(), 65536u);

  // 17: the budget cuts the search; every leaf found is a distinct set.
  auto c17 = candidate_sets(isolated(17), "x");
  ASSERT_TRUE(c17.has_value());
  EXPECT_GT(c17->sets.size(), 0u);
  EXPECT_LT(c17->sets.size(), 131072u);
  EXPECT_TRUE(c17->sets.front().empty());
}

TEST(DoxalTms, ResolveConflict) {
  // a and b contradict each other; c is refuted by d (unattacked); e is free.
  const BeliefIndex idx = build({"a", "b", "c", "d", "e"},
                                {{"a", "b", "CONTRADICTS"}, {"b", "a", "CONTRADICTS"}, {"d", "c", "REFUTES"}})
                              .index();
  const std::vector<std::string> ids = {"a", "c", "e"};
  auto g = resolve_conflict(idx, "grounded", ids);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->surviving, (std::vector<std::string>{"e"}));
  EXPECT_EQ(g->defeated, (std::vector<std::string>{"c"}));
  EXPECT_EQ(g->undecided, (std::vector<std::string>{"a"}));
  auto p = resolve_conflict(idx, "preferred", ids);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->extension_sets.size(), 2u);
  EXPECT_EQ(p->surviving, (std::vector<std::string>{"e"}));
  EXPECT_EQ(p->defeated, (std::vector<std::string>{"c"}));
  EXPECT_EQ(p->undecided, (std::vector<std::string>{"a"}));
  // Odd cycle: no stable extension, so every id is undecided.
  const BeliefIndex odd =
      build({"a", "b", "c"}, {{"a", "b", "ATTACKS"}, {"b", "c", "ATTACKS"}, {"c", "a", "ATTACKS"}}).index();
  auto s = resolve_conflict(odd, "stable", {"a", "b"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->undecided.size(), 2u);
  EXPECT_EQ(resolve_conflict(idx, "Grounded", ids).message(),
            "ResolveConflict: unknown semantics 'Grounded' (expected grounded|preferred|stable)");
}

TEST(DoxalTms, SearchEventsAreLogged) {
  std::vector<std::string> lines;
  ov::log::set_sink([&](ov::log::Level l, std::string_view target, std::string_view msg) {
    if (l == ov::log::Level::Warn && target == "ov_doxal::tms") lines.emplace_back(msg);
  });
  auto isolated = [](int n) {
    Graph g;
    for (int i = 0; i < n; ++i) g.node("n" + std::to_string(100 + i));
    return g.index();
  };
  stable_extensions(isolated(25));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ov-doxal tms: skipping full admissible-set search (25 arguments > 24); caller should "
                           "fall back to grounded_extension",
                           0),
            0u);
  EXPECT_NE(lines[0].find("caller=stable_extensions"), std::string::npos);
  lines.clear();
  preferred_extensions(isolated(16));
  EXPECT_TRUE(lines.empty());
  preferred_extensions(isolated(17));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ov-doxal tms: admissible-set search hit its 200000-node branch budget; results may be "
                           "incomplete (not exhaustive)",
                           0),
            0u);
  ov::log::set_sink([](ov::log::Level, std::string_view, std::string_view) {});
}
