// Poses, scene hierarchy and trajectories: record kinds stored as ordinary
// nodes and relationship edges.
#include <cmath>
#include "ov/codec/json.hpp"
#include <unordered_set>

#include "ov/core/graph.hpp"
#include "ov/util/float_text.hpp"
#include "record_util.hpp"

namespace ov::core {

using namespace detail;

// ------------------------------------------------------------------- poses

Pose compose_pose(const Pose& P, const Pose& C) {
  const Quat& p = P.rotation;
  const Quat& c = C.rotation;
  Pose W;
  W.rotation.x = p.w * c.x + p.x * c.w + p.y * c.z - p.z * c.y;
  W.rotation.y = p.w * c.y - p.x * c.z + p.y * c.w + p.z * c.x;
  W.rotation.z = p.w * c.z + p.x * c.y - p.y * c.x + p.z * c.w;
  W.rotation.w = p.w * c.w - p.x * c.x - p.y * c.y - p.z * c.z;
  W.scale = {P.scale.x * C.scale.x, P.scale.y * C.scale.y, P.scale.z * C.scale.z};
  Vec3 v{P.scale.x * C.translation.x, P.scale.y * C.translation.y, P.scale.z * C.translation.z};
  auto cross = [](const Vec3& a, const Vec3& b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  };
  Vec3 u{p.x, p.y, p.z};
  Vec3 t = cross(u, v);
  t = {2 * t.x, 2 * t.y, 2 * t.z};
  Vec3 ut = cross(u, t);
  Vec3 r{v.x + p.w * t.x + ut.x, v.y + p.w * t.y + ut.y, v.z + p.w * t.z + ut.z};
  W.translation = {P.translation.x + r.x, P.translation.y + r.y, P.translation.z + r.z};
  return W;
}

namespace {

bool read_group(const Object& m, const char* key, std::initializer_list<std::pair<const char*, double*>> comps,
                bool& ok) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  if (!it->second.is_object()) {
    ok = false;
    return true;
  }
  const Object& g = it->second.as_object();
  for (auto [name, out] : comps) {
    auto c = g.find(name);
    if (c == g.end()) {
      ok = false;
      return true;
    }
    auto d = c->second.number_f64();
    if (!d) {
      ok = false;
      return true;
    }
    *out = *d;
  }
  return true;
}

Value component(double d) { return std::isfinite(d) ? Value::f64(d) : Value(); }

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  auto fd = ov::util::shortest_digits(v);
  if (fd.negative) out += '-';
  const std::string& d = fd.digits;
  int k = fd.exponent;
  if (k > 0 && k <= 16) {
    if (int(d.size()) <= k) {
      out += d;
      out.append(std::size_t(k - int(d.size())), '0');
      out += ".0";
    } else {
      out.append(d, 0, std::size_t(k));
      out += '.';
      out.append(d, std::size_t(k));
    }
  } else if (k > -5 && k <= 0) {
    out += "0.";
    out.append(std::size_t(-k), '0');
    out += d;
  } else {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out.append(d, 1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
}

void write_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Float: write_float(out, v.as_float()); break;
    case Value::Kind::String: ov::codec::append_json_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        ov::codec::append_json_string(out, k);
        out += ':';
        write_json(out, e);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::optional<Pose> pose_from_json(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const Object& m = v.as_object();
  Pose p;
  bool ok = true;
  read_group(m, "translation", {{"x", &p.translation.x}, {"y", &p.translation.y}, {"z", &p.translation.z}}, ok);
  read_group(m, "rotation",
             {{"x", &p.rotation.x}, {"y", &p.rotation.y}, {"z", &p.rotation.z}, {"w", &p.rotation.w}}, ok);
  read_group(m, "scale", {{"x", &p.scale.x}, {"y", &p.scale.y}, {"z", &p.scale.z}}, ok);
  if (!ok) return std::nullopt;
  return p;
}

Value pose_to_json(const Pose& p) {
  Object rot{{"x", component(p.rotation.x)},
             {"y", component(p.rotation.y)},
             {"z", component(p.rotation.z)},
             {"w", component(p.rotation.w)}};
  Object tr{{"x", component(p.translation.x)}, {"y", component(p.translation.y)}, {"z", component(p.translation.z)}};
  Object sc{{"x", component(p.scale.x)}, {"y", component(p.scale.y)}, {"z", component(p.scale.z)}};
  return Value(Object{{"rotation", Value(std::move(rot))},
                      {"scale", Value(std::move(sc))},
                      {"translation", Value(std::move(tr))}});
}

std::string compact_json_text(const Value& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// ------------------------------------------------------------------ scenes

namespace {

std::optional<std::string> parent_in(const GraphTopology& topo, const EdgePropertyMap& edges, std::string_view id) {
  auto n = topo.index_of(id);
  if (!n) return std::nullopt;
  const auto& tg = topo.graph;
  for (std::uint32_t e = tg.first_edge(*n, kOutgoing); e != kNoIndex; e = tg.next_edge(e, kOutgoing)) {
    const std::string& t = tg.node_weight(tg.edge_target(e));
    if (has_edge_with_relationship_in(edges, id, t, "CHILD_OF")) return t;
  }
  return std::nullopt;
}

void link_child_locked(GraphWriteCtx& ctx, const std::string& child, const std::string& parent) {
  if (child == parent) return;
  if (!ctx.topology.index_of(parent)) return;
  if (!has_edge_with_relationship_in(ctx.edge_properties, child, parent, "CHILD_OF"))
    (void)add_edge_locked(ctx, child, parent, relationship_buf("CHILD_OF"));
  if (!has_edge_with_relationship_in(ctx.edge_properties, parent, child, "HAS_CHILD"))
    (void)add_edge_locked(ctx, parent, child, relationship_buf("HAS_CHILD"));
}

}  // namespace

std::string DoxalGraph::add_scene_object(const Pose& pose, const std::optional<std::string>& parent) {
  std::string id;
  {
    auto w = lock_write();
    Value pj = pose_to_json(pose);
    ov::util::SipHasher13 h(0, 0);
    feed_u64(h, topology_.node_map.size());
    if (parent) h.write(*parent);
    h.write(std::string_view("\xff", 1));
    h.write(compact_json_text(pj));
    h.write(std::string_view("\xff", 1));
    id = "scene:" + hex16(h.finish());
    Object m{{"pose", std::move(pj)}, {"type", Value("SceneObject")}};
    if (auto b = encode_buf(m)) (void)add_node_locked(w.ctx, id, std::move(b));
    if (parent) link_child_locked(w.ctx, id, *parent);
  }
  mark_graph_changed(*this);
  return id;
}

bool DoxalGraph::set_pose(std::string_view id, const Pose& pose) {
  bool ok;
  {
    auto w = lock_write();
    ok = cas_node_fields_locked(w.ctx, id, Object{}, Object{{"pose", pose_to_json(pose)}});
  }
  if (ok) mark_graph_changed(*this);
  return ok;
}

bool DoxalGraph::reparent_node(std::string_view id, const std::optional<std::string>& new_parent) {
  {
    auto w = lock_write();
    if (topology_.node_map.empty() || !topology_.index_of(id)) return false;
    if (new_parent && (*new_parent == id || !topology_.index_of(*new_parent))) return false;
    if (auto old = parent_in(topology_, edge_properties_, id)) {
      remove_edge_locked(w.ctx, id, *old);
      remove_edge_locked(w.ctx, *old, id);
    }
    if (new_parent) link_child_locked(w.ctx, std::string(id), *new_parent);
  }
  mark_graph_changed(*this);
  return true;
}

std::optional<std::string> DoxalGraph::scene_parent(std::string_view id) const {
  auto targets = outgoing_targets(*this, id);
  if (!targets) return std::nullopt;
  for (const auto& t : *targets)
    if (has_edge_with_relationship_in(edge_properties_, id, t, "CHILD_OF")) return t;
  return std::nullopt;
}

std::optional<Pose> DoxalGraph::node_pose(std::string_view id) const {
  auto b = get_node_properties(id);
  if (!b) return std::nullopt;
  auto m = decode_map(*b);
  if (!m) return std::nullopt;
  auto it = m->find("pose");
  if (it == m->end()) return std::nullopt;
  return pose_from_json(it->second);
}

std::optional<Pose> DoxalGraph::world_transform(std::string_view id) const {
  std::vector<std::string> chain;
  std::unordered_set<std::string> seen;
  std::optional<std::string> cur = std::string(id);
  while (cur) {
    if (!seen.insert(*cur).second) break;
    chain.push_back(*cur);
    cur = scene_parent(chain.back());
  }
  std::optional<Pose> world;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto p = node_pose(*it);
    if (!p) return std::nullopt;
    world = world ? compose_pose(*world, *p) : *p;
  }
  return world;
}

std::vector<std::string> DoxalGraph::scene_children(std::string_view id) const {
  auto targets = outgoing_targets(*this, id);
  std::vector<std::string> out;
  if (!targets) return out;
  for (auto& t : *targets)
    if (has_edge_with_relationship_in(edge_properties_, id, t, "HAS_CHILD")) out.push_back(std::move(t));
  sort_unique(out);
  return out;
}

// ------------------------------------------------------------ trajectories

namespace {

std::string step_id(std::string_view traj, std::uint64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(index));
  return std::string(traj) + ":step:" + buf;
}

}  // namespace

std::string DoxalGraph::start_trajectory(const Object& properties) {
  std::string id;
  {
    auto w = lock_write();
    auto idv = properties.find("id");
    if (idv != properties.end() && idv->second.is_string()) {
      id = idv->second.as_string();
    } else {
      ov::util::SipHasher13 h(0, 0);
      feed_u64(h, topology_.node_map.size());
      h.write(compact_json_text(Value(properties)));
      h.write(std::string_view("\xff", 1));
      id = "trajectory:" + hex16(h.finish());
    }
    Object m = node_properties_map(node_properties_, id).value_or(Object{});
    for (const auto& [k, v] : properties)
      if (k != "id") m.insert_or_assign(k, v);
    if (!m.count("type")) m.emplace("type", Value("Trajectory"));
    if (!m.count("step_count")) m.emplace("step_count", Value::u64(0));
    if (auto b = encode_buf(m)) (void)add_node_locked(w.ctx, id, std::move(b));
  }
  mark_graph_changed(*this);
  return id;
}

std::optional<std::string> DoxalGraph::append_trajectory_step(std::string_view traj_id, const Value& action,
                                                              double reward,
                                                              const std::optional<std::string>& state_ref,
                                                              const std::optional<std::string>& next_state_ref,
                                                              std::uint64_t t) {
  std::string sid;
  {
    auto w = lock_write();
    auto traj = node_properties_map(node_properties_, traj_id);
    if (!traj) return std::nullopt;
    std::uint64_t index = u64_field(*traj, "step_count").value_or(0);
    std::optional<std::string> prev;
    if (auto s = text_field(*traj, "tail_step")) prev = *s;
    sid = step_id(traj_id, index);
    Object step{{"type", Value("Step")},
                {"action", action},
                {"reward", std::isfinite(reward) ? Value::f64(reward) : Value()},
                {"t", Value::u64(t)},
                {"step_index", Value::u64(index)}};
    if (state_ref) step.emplace("state_ref", Value(*state_ref));
    if (next_state_ref) step.emplace("next_state_ref", Value(*next_state_ref));
    auto b = encode_buf(step);
    if (!b) return std::nullopt;
    std::string tid(traj_id);
    if (!add_node_locked(w.ctx, sid, std::move(b))) return std::nullopt;
    (void)add_edge_locked(w.ctx, sid, tid, relationship_buf("BELONGS_TO"));
    (void)add_edge_locked(w.ctx, tid, sid, relationship_buf("HAS_STEP"));
    if (prev) (void)add_edge_locked(w.ctx, *prev, sid, relationship_buf("NEXT_STEP"));
    Object upd{{"tail_step", Value(sid)}, {"step_count", Value::u64(index + 1)}};
    if (!prev) upd.emplace("head_step", Value(sid));
    cas_node_fields_locked(w.ctx, tid, Object{}, upd);
  }
  mark_graph_changed(*this);
  return sid;
}

double DoxalGraph::discounted_return(std::string_view traj_id, double gamma) const {
  double sum = -0.0;
  auto targets = outgoing_targets(*this, traj_id);
  if (!targets) return sum;
  struct Step {
    std::uint64_t index;
    std::string id;
    Object props;
  };
  std::vector<Step> steps;
  for (auto& t : *targets) {
    if (!has_edge_with_relationship_in(edge_properties_, traj_id, t, "HAS_STEP")) continue;
    auto b = get_node_properties(t);
    if (!b) continue;
    auto m = decode_map(*b);
    if (!m) continue;
    std::uint64_t idx = u64_field(*m, "step_index").value_or(0);
    steps.push_back({idx, std::move(t), std::move(*m)});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    return a.index != b.index ? a.index < b.index : a.id < b.id;
  });
  for (const auto& s : steps) {
    double tt = double(u64_field(s.props, "t").value_or(0));
    double factor = std::pow(gamma, tt);
    double reward = 0;
    auto r = s.props.find("reward");
    if (r != s.props.end()) reward = r->second.number_f64().value_or(0);
    sum += factor * reward;
  }
  return sum;
}

std::optional<std::string> DoxalGraph::best_trajectory(const std::vector<std::string>& ids, double gamma) const {
  if (ids.empty()) return std::nullopt;
  std::string best = ids[0];
  double best_score = discounted_return(best, gamma);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    double s = discounted_return(ids[i], gamma);
    if (best_score > s) continue;
    if (best_score < s) {
      best = ids[i];
      best_score = s;
      continue;
    }
    if (ids[i] < best) {
      best = ids[i];
      best_score = s;
    }
  }
  return best;
}

}  // namespace ov::core
