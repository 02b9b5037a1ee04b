// Memory lifecycle writes: summaries, consolidation, reinforcement and
// touches, importance decay, eviction, the decay-and-evict pass and the
// confidence decay sweep. None of them fails on its own: missing nodes and
// unusable property blobs show in the result (false, 0, empty lists, empty
// properties).
#include <chrono>

#include "ov/codec/msgpack.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "server/mutation/families.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

// A property blob that is not a MessagePack map gives no properties.
ov::core::Object props_or_empty(const ov::codec::Bytes& b) { return ov::core::decode_map(b).value_or(ov::core::Object{}); }

// Whole seconds since 1970 by the host clock; a clock before 1970 reads 0.
std::uint64_t wall_clock_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// (changed count, affected ids) as a two-element array, no field names.
ov::codec::Bytes maintain_report(std::uint64_t changed, const std::vector<std::string>& affected) {
  ov::codec::Writer w;
  w.write_array_header(2);
  w.write_uint(changed);
  w.write_array_header(affected.size());
  for (const auto& id : affected) w.write_str(id);
  return w.take();
}

}  // namespace

std::optional<Response> apply_memory_op(const Method& m, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  const std::uint64_t id = ctx.id;
  switch (m.index()) {
    case Method::kCreateSummaryNode: {
      const auto* p = m.if_CreateSummaryNode();
      return Response::ok(id, g.create_summary_node(p->level, p->child_ids, props_or_empty(p->props_msgpack)));
    }
    case Method::kConsolidate: {
      const auto* p = m.if_Consolidate();
      return Response::ok(id, g.consolidate_episodes(p->episodic_ids, props_or_empty(p->semantic_props_msgpack)));
    }
    case Method::kReinforce: {
      const auto* p = m.if_Reinforce();
      return Response::ok(id, g.reinforce_node(p->node_id, p->now_ms, p->weight));
    }
    case Method::kDecayNode: {
      const auto* p = m.if_DecayNode();
      return Response::ok(id, g.decay_node(p->node_id, p->now_ms, p->half_life_ms));
    }
    case Method::kDecayMemories: {
      const auto* p = m.if_DecayMemories();
      return Response::ok(id, std::uint64_t{g.decay_memories(p->now_ms, p->half_life_ms, p->ids)});
    }
    case Method::kEvictBelow: {
      const auto* p = m.if_EvictBelow();
      return Response::ok(id, g.evict_below(p->ids, p->threshold, p->delete_));
    }
    case Method::kMaintain: {
      const auto* p = m.if_Maintain();
      auto [changed, affected] = g.maintain_memories(p->ids, p->now_ms, p->half_life_ms, p->evict_threshold, p->delete_);
      return Response::ok(id, maintain_report(changed, affected));
    }
    case Method::kDecaySweep: {
      const auto* p = m.if_DecaySweep();
      const auto r = g.decay_sweep(wall_clock_secs(), p->half_life_secs, p->floor, p->prune);
      return Response::ok(id, Json::object({{"nodes_decayed", Json::uint(r.nodes_decayed)},
                                            {"edges_decayed", Json::uint(r.edges_decayed)},
                                            {"nodes_pruned", Json::uint(r.nodes_pruned)},
                                            {"edges_pruned", Json::uint(r.edges_pruned)}}));
    }
    case Method::kEvictLRU: {
      const auto* p = m.if_EvictLRU();
      return Response::ok(id, Json::uint(g.evict_lru_nodes(p->max_nodes)));
    }
    case Method::kTouchNodes: {
      const auto* p = m.if_TouchNodes();
      return Response::ok(id, std::uint64_t{g.touch_nodes(p->node_ids, wall_clock_secs())});
    }
    case Method::kCompactNodesByType: {
      const auto* p = m.if_CompactNodesByType();
      Json::Array removed;
      for (auto& r : g.compact_nodes_by_type(p->node_type, p->threshold)) removed.push_back(Json::string(std::move(r)));
      return Response::ok(id, Json::object({{"removed_nodes", Json::array(std::move(removed))}}));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
