// Poses of scene objects (rotation quaternion, translation, scale) and the
// compact JSON text that content-derived ids are hashed over.
#pragma once

#include <optional>
#include <string>

#include "ov/types/value.hpp"

namespace ov::core {

struct Quat {
  double x = 0, y = 0, z = 0, w = 1;
};
struct Vec3 {
  double x = 0, y = 0, z = 0;
};

struct Pose {
  Quat rotation;
  Vec3 translation;
  Vec3 scale{1, 1, 1};
};

// The world pose of a child: parent o child. Nothing is normalised.
Pose compose_pose(const Pose& parent, const Pose& child);

// Reads the property-map form; nullopt when a present group is malformed.
std::optional<Pose> pose_from_json(const ov::types::Value& v);
// Property-map form with all three groups; non-finite components as null.
ov::types::Value pose_to_json(const Pose& p);

// No white space, keys in ascending byte order, floats in shortest
// round-trip form ("1.0", "0.00001", "1e16", "1.5e-7").
std::string compact_json_text(const ov::types::Value& v);

}  // namespace ov::core
