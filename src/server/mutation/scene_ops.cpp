// Scene and trajectory writes: posed scene objects with their hierarchy,
// trajectories and their steps. Only an undecodable pose is refused; every
// other unusable blob falls back silently (empty properties, null action).
#include "ov/codec/msgpack.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/pose.hpp"
#include "ov/core/value_codec.hpp"
#include "server/mutation/families.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Response;

namespace {

// A pose is a MessagePack map that the pose reader accepts.
std::optional<ov::core::Pose> decode_pose(const ov::codec::Bytes& b) {
  auto v = ov::core::decode_value(ov::core::view_of(b));
  if (!v) return std::nullopt;
  return ov::core::pose_from_json(*v);
}

}  // namespace

std::optional<Response> apply_scene_op(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const std::uint64_t id = ctx.id;
  switch (m.index()) {
    case Method::kAddSceneObject: {
      const auto* p = m.if_AddSceneObject();
      auto pose = decode_pose(p->pose_msgpack);
      if (!pose) return Response::fail(id, "AddSceneObject: undecodable pose_msgpack");
      return Response::ok(id, g.add_scene_object(*pose, p->parent));
    }
    case Method::kSetPose: {
      const auto* p = m.if_SetPose();
      auto pose = decode_pose(p->pose_msgpack);
      if (!pose) return Response::fail(id, "SetPose: undecodable pose_msgpack");
      return Response::ok(id, g.set_pose(p->node_id, *pose));
    }
    case Method::kReparent: {
      const auto* p = m.if_Reparent();
      return Response::ok(id, g.reparent_node(p->node_id, p->new_parent));
    }
    case Method::kStartTrajectory: {
      const auto* p = m.if_StartTrajectory();
      return Response::ok(id, g.start_trajectory(ov::core::decode_map(p->props_msgpack).value_or(ov::core::Object{})));
    }
    case Method::kAppendStep: {
      const auto* p = m.if_AppendStep();
      const ov::core::Value action = ov::core::decode_value(ov::core::view_of(p->action_msgpack)).value_or(ov::core::Value{});
      auto step = g.append_trajectory_step(p->traj_id, action, p->reward, p->state_ref, p->next_state_ref, p->t);
      ov::codec::Writer w;
      if (step)
        w.write_str(*step);
      else
        w.write_nil();
      return Response::ok(id, w.take());
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
