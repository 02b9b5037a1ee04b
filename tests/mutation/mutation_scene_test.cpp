// Scene and trajectory writes through the mutation gateway: pose refusals,
// silent fallbacks, reply shapes.
#include <gtest/gtest.h>

#include <regex>

#include "ov/codec/msgpack.hpp"
#include "mutation_fixture.hpp"

using ov::core::Object;
using ov::core::Value;
using ov::method::Method;
using ov::server::transport::Bytes;
using transport_test::mp;
using transport_test::result_as;

namespace {

Bytes pose_at(double x) {
  return mp(Value(Object{{"translation", Value(Object{{"x", Value::f64(x)}, {"y", Value::f64(0)}, {"z", Value::f64(0)}})}}));
}
Bytes deep_pose(int depth) {
  Bytes b{0x81, 0xa5, 's', 'c', 'a', 'l', 'e'};
  b.insert(b.end(), depth, 0x91);
  b.push_back(0xc0);
  return b;
}

struct Fixture : transport_test::MutationFixture {
  explicit Fixture(std::string name) : MutationFixture(std::move(name), 3) {}
};

}  // namespace

TEST(MutationScene, UndecodablePosesAreRefusedAndWriteNothing) {
  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},
      {"not msgpack", {0xc1}},
      {"array", {0x91, 0x01}},
      {"malformed group", mp(Value(Object{{"translation", Value("far")}}))},
      {"nested past the budget", deep_pose(1100)},
  };
  for (const auto& [name, blob] : bad) {
    Fixture f(std::string("scene-bad-") + name);
    auto add = f.run(Method::make_AddSceneObject({.pose_msgpack = blob, .parent = std::nullopt}));
    EXPECT_EQ(add.error, "AddSceneObject: undecodable pose_msgpack") << name;
    EXPECT_FALSE(add.result) << name;
    EXPECT_EQ(add.id, 3u);
    EXPECT_EQ(f.g->node_count(), 0u) << name;

    auto obj = std::get<std::string>(*f.run(Method::make_AddSceneObject({.pose_msgpack = pose_at(1), .parent = {}})).result);
    const auto before = f.g->get_node_properties(obj);
    const auto recorded = f.backend->records.size();
    auto set = f.run(Method::make_SetPose({.node_id = obj, .pose_msgpack = blob}));
    EXPECT_EQ(set.error, "SetPose: undecodable pose_msgpack") << name;
    EXPECT_EQ(f.g->get_node_properties(obj), before) << name;
    EXPECT_EQ(f.backend->records.size(), recorded) << name;
  }
}

TEST(MutationScene, HierarchyAndPoses) {
  Fixture f("scene-tree");
  const std::regex scene_id("scene:[0-9a-f]{16}");
  auto root = result_as<std::string>(f.run(Method::make_AddSceneObject({.pose_msgpack = pose_at(1), .parent = {}})));
  EXPECT_TRUE(std::regex_match(root, scene_id)) << root;
  // An empty map is a pose: every group takes its default.
  auto child = result_as<std::string>(f.run(Method::make_AddSceneObject({.pose_msgpack = {0x80}, .parent = root})));
  EXPECT_EQ(f.g->scene_parent(child), root);

  EXPECT_TRUE(result_as<bool>(f.run(Method::make_SetPose({.node_id = child, .pose_msgpack = pose_at(2)}))));
  EXPECT_DOUBLE_EQ(f.g->world_transform(child)->translation.x, 3.0);
  EXPECT_FALSE(result_as<bool>(f.run(Method::make_SetPose({.node_id = "ghost", .pose_msgpack = pose_at(2)}))));

  // The primitive decides: detaching works, a self-parent or a missing node does not.
  EXPECT_TRUE(result_as<bool>(f.run(Method::make_Reparent({.node_id = child, .new_parent = std::nullopt}))));
  EXPECT_FALSE(f.g->scene_parent(child));
  EXPECT_FALSE(result_as<bool>(f.run(Method::make_Reparent({.node_id = child, .new_parent = child}))));
  EXPECT_FALSE(result_as<bool>(f.run(Method::make_Reparent({.node_id = "ghost", .new_parent = root}))));
  EXPECT_TRUE(result_as<bool>(f.run(Method::make_Reparent({.node_id = child, .new_parent = root}))));
  EXPECT_EQ(f.g->scene_children(root), (std::vector<std::string>{child}));
}

TEST(MutationScene, TrajectoriesAndSteps) {
  Fixture f("scene-traj");
  const std::regex traj_id("trajectory:[0-9a-f]{16}");
  // Properties that are not a map are dropped, not refused.
  auto plain = result_as<std::string>(f.run(Method::make_StartTrajectory({.props_msgpack = {0x92, 0x01, 0x02}})));
  EXPECT_TRUE(std::regex_match(plain, traj_id)) << plain;
  EXPECT_EQ(f.props(plain).at("type").as_string(), "Trajectory");
  auto named = result_as<std::string>(
      f.run(Method::make_StartTrajectory({.props_msgpack = mp(Value(Object{{"goal", Value("door")}}))})));
  EXPECT_EQ(f.props(named).at("goal").as_string(), "door");

  auto step = f.run(Method::make_AppendStep({.traj_id = plain, .action_msgpack = mp(Value("left")), .reward = 1.0,
                                            .state_ref = "s0", .next_state_ref = "s1", .t = 1}));
  // One MessagePack str: the trajectory id, ":step:" and eight digits.
  const std::string first = plain + ":step:00000000";
  Bytes want{static_cast<std::uint8_t>(0xd9), static_cast<std::uint8_t>(first.size())};
  want.insert(want.end(), first.begin(), first.end());
  EXPECT_EQ(result_as<Bytes>(step), want);
  ASSERT_TRUE(f.g->has_node(first));

  // An action that does not decode is appended as null.
  auto second = result_as<Bytes>(f.run(Method::make_AppendStep(
      {.traj_id = plain, .action_msgpack = {0xc1}, .reward = 0.5, .state_ref = {}, .next_state_ref = {}, .t = 2})));
  const std::string second_id = plain + ":step:00000001";
  ASSERT_TRUE(f.g->has_node(second_id));
  EXPECT_EQ(ov::codec::as_text(ov::codec::ByteView(second).subspan(2)), second_id);
  const auto step_props = f.props(second_id);
  ASSERT_TRUE(step_props.count("action"));
  EXPECT_TRUE(step_props.at("action").is_null());

  auto missing = f.run(Method::make_AppendStep({.traj_id = "trajectory:none", .action_msgpack = {0xc0}, .reward = 0,
                                               .state_ref = {}, .next_state_ref = {}, .t = 3}));
  EXPECT_EQ(result_as<Bytes>(missing), (Bytes{0xc0}));
}
