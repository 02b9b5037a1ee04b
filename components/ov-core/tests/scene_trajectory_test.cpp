#include <cmath>

#include "helpers.hpp"

using namespace ovt;

namespace {
Pose pose_t(double x, double y, double z) {
  Pose p;
  p.translation = {x, y, z};
  return p;
}
}  // namespace

TEST(CoreCompactJson, FloatLayoutsAndEscapes) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value::f64(0.0), "0.0"},       {Value::f64(-0.0), "-0.0"},     {Value::f64(1.0), "1.0"},
      {Value::f64(250.0), "250.0"},   {Value::f64(12.34), "12.34"},   {Value::f64(0.00001), "0.00001"},
      {Value::f64(1e16), "1e16"},     {Value::f64(1.5e-7), "1.5e-7"}, {Value::f64(1e15), "1000000000000000.0"},
      {Value::f64(0.1), "0.1"},       {Value::f64(-2.5), "-2.5"},     {Value::i64(-3), "-3"},
      {Value("a\"\\\n\x01"), "\"a\\\"\\\\\\n\\u0001\""},
      {Value(Object{{"b", Value(true)}, {"a", Value(Array{Value(), Value::u64(2)})}}), "{\"a\":[null,2],\"b\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json_text(c.v), c.text);
}

TEST(CoreScene, PoseReadingAndForm) {
  auto id = pose_from_json(Value(Object{}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rotation.w, 1);
  EXPECT_EQ(id->scale.y, 1);
  EXPECT_EQ(compact_json_text(pose_to_json(*id)),
            "{\"rotation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},\"scale\":{\"x\":1.0,\"y\":1.0,\"z\":1.0},"
            "\"translation\":{\"x\":0.0,\"y\":0.0,\"z\":0.0}}");
  auto ints = pose_from_json(Value(Object{{"translation", Value(Object{{"x", Value::u64(1)}, {"y", Value::i64(-2)},
                                                                        {"z", Value::f64(0.5)}})}}));
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->translation.y, -2.0);
  // malformed groups
  EXPECT_FALSE(pose_from_json(Value(Object{{"scale", Value(Object{{"x", Value("1")}, {"y", Value::u64(1)},
                                                                  {"z", Value::u64(1)}})}})));
  EXPECT_FALSE(pose_from_json(Value(Object{{"rotation", Value(Object{{"x", Value::u64(0)}})}})));
  EXPECT_FALSE(pose_from_json(Value(Object{{"translation", Value::u64(3)}})));
  EXPECT_FALSE(pose_from_json(Value(Array{})));
  Pose inf;
  inf.translation.x = INFINITY;
  EXPECT_TRUE(pose_to_json(inf).as_object().at("translation").as_object().at("x").is_null());
}

TEST(CoreScene, WorldTransforms) {
  const double s = std::sqrt(0.5);
  struct Case {
    const char* name;
    Pose root, child;
    Vec3 translation, scale;
  };
  Pose scaled = pose_t(10, 20, 30);
  scaled.scale = {2, 2, 2};
  Pose quarter;
  quarter.rotation = {0, 0, s, s};
  Case cases[] = {
      {"scaled parent", scaled, pose_t(1, 2, 3), {12, 24, 36}, {2, 2, 2}},
      {"quarter turn about z", quarter, pose_t(1, 0, 0), {0, 1, 0}, {1, 1, 1}},
      {"identity parent", Pose{}, pose_t(4, 5, 6), {4, 5, 6}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoxalGraph g;
    auto root = g.add_scene_object(c.root, std::nullopt);
    auto child = g.add_scene_object(c.child, root);
    auto w = g.world_transform(child);
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->translation.x, c.translation.x, 1e-12);
    EXPECT_NEAR(w->translation.y, c.translation.y, 1e-12);
    EXPECT_NEAR(w->translation.z, c.translation.z, 1e-12);
    EXPECT_EQ(w->scale.x, c.scale.x);
    EXPECT_EQ(g.scene_children(root), std::vector<std::string>{child});
    EXPECT_EQ(g.scene_parent(child), root);
  }
}

TEST(CoreScene, IdsHierarchyAndLedger) {
  DoxalGraph g;
  auto a = g.add_scene_object(Pose{}, std::nullopt);
  EXPECT_EQ(a.rfind("scene:", 0), 0u);
  EXPECT_EQ(a.size(), 6u + 16u);
  // Same node count, parent and pose give the same id in another graph.
  DoxalGraph h;
  EXPECT_EQ(h.add_scene_object(Pose{}, std::nullopt), a);
  auto b = g.add_scene_object(Pose{}, std::nullopt);
  EXPECT_NE(a, b);  // the node count moved
  auto c = g.add_scene_object(pose_t(1, 0, 0), a);
  auto ledger = g.get_ledger();
  ASSERT_EQ(ledger.size(), 5u);
  EXPECT_EQ(ledger[3].rfind("ADD_EDGE|" + c + "|" + a + "|", 0), 0u);
  EXPECT_EQ(ledger[4].rfind("ADD_EDGE|" + a + "|" + c + "|", 0), 0u);

  // Orphan parent: the node is created without links.
  auto d = g.add_scene_object(Pose{}, std::string("missing"));
  EXPECT_FALSE(g.scene_parent(d));
  EXPECT_EQ(g.get_ledger().size(), 6u);

  // Reparent to b, then detach.
  std::uint64_t before = g.change_count();
  EXPECT_TRUE(g.reparent_node(c, b));
  EXPECT_EQ(g.scene_parent(c), b);
  EXPECT_TRUE(g.scene_children(a).empty());
  EXPECT_EQ(g.scene_children(b), std::vector<std::string>{c});
  EXPECT_TRUE(g.reparent_node(c, std::nullopt));
  EXPECT_FALSE(g.scene_parent(c));
  EXPECT_EQ(g.world_transform(c)->translation.x, 1.0);
  EXPECT_EQ(g.change_count(), before + 2);
  EXPECT_FALSE(g.reparent_node(c, c));
  EXPECT_FALSE(g.reparent_node(c, std::string("missing")));
  EXPECT_FALSE(g.reparent_node("missing", b));
  EXPECT_EQ(g.change_count(), before + 2);

  // set_pose merges only the pose.
  ASSERT_TRUE(g.compare_and_set_node_fields(c, {}, {{"name", Value("cup")}}));
  EXPECT_TRUE(g.set_pose(c, pose_t(7, 0, 0)));
  EXPECT_EQ(props_of(g, c).at("name"), Value("cup"));
  EXPECT_EQ(g.node_pose(c)->translation.x, 7.0);
  EXPECT_FALSE(g.set_pose("missing", Pose{}));
}

TEST(CoreScene, CycleEndsWalkAndMissingPoseGivesNothing) {
  DoxalGraph g;
  auto rel = [](const char* r) { return enc({{"relationship", Value(r)}}); };
  ASSERT_TRUE(g.add_node("A", enc({{"pose", pose_to_json(pose_t(1, 0, 0))}})).ok());
  ASSERT_TRUE(g.add_node("B", enc({{"pose", pose_to_json(pose_t(10, 0, 0))}})).ok());
  ASSERT_TRUE(g.add_edge("A", "B", rel("CHILD_OF")).ok());
  ASSERT_TRUE(g.add_edge("B", "A", rel("CHILD_OF")).ok());
  auto w = g.world_transform("A");  // pose(B) o pose(A)
  ASSERT_TRUE(w);
  EXPECT_EQ(w->translation.x, 11.0);
  ASSERT_TRUE(g.add_node("C", enc({})).ok());
  ASSERT_TRUE(g.add_edge("A", "C", rel("CHILD_OF")).ok());  // newest parent edge wins
  EXPECT_EQ(g.scene_parent("A"), std::string("C"));
  EXPECT_FALSE(g.world_transform("A"));
  EXPECT_FALSE(g.world_transform("nope"));
}

TEST(CoreTrajectory, StepsIdsAndLinks) {
  DoxalGraph g;
  auto t = g.start_trajectory({{"id", Value("T")}, {"type", Value("Run")}});
  EXPECT_EQ(t, "T");
  auto tp = props_of(g, "T");
  EXPECT_EQ(tp.count("id"), 0u);
  EXPECT_EQ(tp.at("type"), Value("Run"));
  EXPECT_EQ(tp.at("step_count"), Value::u64(0));

  auto s0 = g.append_trajectory_step("T", Value("left"), 1.0, std::string("s0"), std::nullopt, 0);
  ASSERT_TRUE(s0);
  EXPECT_EQ(*s0, "T:step:00000000");
  tp = props_of(g, "T");
  EXPECT_EQ(tp.at("head_step"), Value(*s0));
  EXPECT_EQ(tp.at("tail_step"), Value(*s0));
  EXPECT_EQ(tp.at("step_count"), Value::u64(1));
  auto sp = props_of(g, *s0);
  EXPECT_EQ(sp.at("state_ref"), Value("s0"));
  EXPECT_EQ(sp.count("next_state_ref"), 0u);
  auto s1 = g.append_trajectory_step("T", Value(), NAN, std::nullopt, std::nullopt, 1);
  EXPECT_EQ(*s1, "T:step:00000001");
  EXPECT_TRUE(props_of(g, *s1).at("reward").is_null());
  EXPECT_TRUE(g.has_edge_with_relationship(*s0, *s1, "NEXT_STEP"));
  EXPECT_TRUE(g.has_edge_with_relationship(*s1, "T", "BELONGS_TO"));
  tp = props_of(g, "T");
  EXPECT_EQ(tp.at("head_step"), Value(*s0));
  EXPECT_EQ(tp.at("tail_step"), Value(*s1));

  // Restarting keeps the counters and overlays the given fields.
  g.start_trajectory({{"id", Value("T")}, {"note", Value("x")}});
  tp = props_of(g, "T");
  EXPECT_EQ(tp.at("step_count"), Value::u64(2));
  EXPECT_EQ(tp.at("note"), Value("x"));

  ASSERT_TRUE(g.compare_and_set_node_fields("T", {}, {{"step_count", Value::u64(123456789)}}));
  EXPECT_EQ(*g.append_trajectory_step("T", Value(), 0, std::nullopt, std::nullopt, 0), "T:step:123456789");

  std::uint64_t before = g.change_count();
  std::size_t lines = g.get_ledger().size();
  EXPECT_FALSE(g.append_trajectory_step("missing", Value(), 1, std::nullopt, std::nullopt, 0));
  EXPECT_EQ(g.change_count(), before);
  EXPECT_EQ(g.get_ledger().size(), lines);

  // Digest ids depend on the node count.
  auto a = g.start_trajectory({{"k", Value::u64(1)}});
  auto b = g.start_trajectory({{"k", Value::u64(1)}});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("trajectory:", 0), 0u);
  EXPECT_EQ(props_of(g, a).count("id"), 0u);
}

TEST(CoreTrajectory, DiscountedReturns) {
  struct Case {
    const char* name;
    std::vector<std::pair<Value, std::uint64_t>> steps;  // reward, t
    double gamma;
    double expected;
  } cases[] = {
      {"three ones, gamma 0.5", {{Value::f64(1), 0}, {Value::f64(1), 1}, {Value::f64(1), 2}}, 0.5, 1.75},
      {"gamma 0: 0^0 is 1", {{Value::f64(1), 0}, {Value::f64(1), 1}, {Value::f64(1), 2}}, 0.0, 1.0},
      {"integer and text rewards", {{Value::i64(-2), 1}, {Value("x"), 0}}, 0.5, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoxalGraph g;
    auto t = g.start_trajectory({{"id", Value("T")}});
    for (const auto& [r, tt] : c.steps) {
      auto s = g.append_trajectory_step(t, Value(), 0, std::nullopt, std::nullopt, tt);
      ASSERT_TRUE(g.compare_and_set_node_fields(*s, {}, {{"reward", r}}));
    }
    EXPECT_DOUBLE_EQ(g.discounted_return(t, c.gamma), c.expected);
  }
  DoxalGraph g;
  double none = g.discounted_return("missing", 0.9);
  EXPECT_EQ(none, 0.0);
  EXPECT_TRUE(std::signbit(none));
  // A step without t counts with factor 1; a second edge counts it twice.
  g.start_trajectory({{"id", Value("T")}});
  auto s = g.append_trajectory_step("T", Value(), 3, std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(g.compare_and_set_node_fields(*s, {}, {{"t", Value("later")}}));
  EXPECT_EQ(g.discounted_return("T", 0.5), 3.0);
  ASSERT_TRUE(g.add_edge("T", *s, enc({{"relationship", Value("OTHER")}})).ok());
  EXPECT_EQ(g.discounted_return("T", 0.5), 6.0);
}

TEST(CoreTrajectory, BestTrajectory) {
  DoxalGraph g;
  for (const char* id : {"b", "a", "c"}) g.start_trajectory({{"id", Value(id)}});
  g.append_trajectory_step("b", Value(), 2, std::nullopt, std::nullopt, 0);
  g.append_trajectory_step("a", Value(), 2, std::nullopt, std::nullopt, 0);
  g.append_trajectory_step("c", Value(), 1, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(g.best_trajectory({"c", "b", "a"}, 0.9), std::string("a"));  // tie: byte order
  EXPECT_EQ(g.best_trajectory({"c"}, 0.9), std::string("c"));
  EXPECT_EQ(g.best_trajectory({"missing", "zz"}, 0.9), std::string("missing"));  // -0 equals 0
  EXPECT_FALSE(g.best_trajectory({}, 0.9));
}
