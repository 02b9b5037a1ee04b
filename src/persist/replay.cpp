#include "persist/replay.hpp"

#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "ov/compute/live_graph.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/pose.hpp"
#include "ov/core/registry/broker.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/codec/json.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/method/method.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/util/text.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/durable_file.hpp"

namespace ov::persist {
namespace {
using ov::method::Method;

bool writeback_set(const Method& m) {
  switch (m.index()) {
#define OV_WB(N) \
  case Method::k##N: return m.if_##N()->writeback;
    OV_WB(MineAssociate)
    OV_WB(MineCluster)
    OV_WB(MineAnomaly)
    OV_WB(MineClassifyPredict)
    OV_WB(MineReduce)
    OV_WB(MineSequence)
    OV_WB(MineForecast)
    OV_WB(MineEntityResolve)
    OV_WB(MineCausalImpact)
    OV_WB(MineProcess)
    OV_WB(MineRootCause)
    OV_WB(MineRiskPropagation)
    OV_WB(MineOntologyGap)
    OV_WB(MineRetrievalQuality)
    OV_WB(MineCommunity)
    OV_WB(GraphLearnFit)
    OV_WB(GraphLearnPredict)
#undef OV_WB
    default: return false;
  }
}

std::shared_mutex mining_replay_mu;
MiningReplay& mining_replay_slot() {
  static MiningReplay f;
  return f;
}

ov::Status replay_mining(ov::core::DoxalGraph& g, const Method& m, const LoggedInputs& inputs);

ov::Status not_available(const Method& m) {
  return ov::Error(fmt::format("replay of {} is not available in this server", ov::method::method_name(m.index())));
}

// The triples of a logged RDF request: its Turtle text when not blank, else
// its N-Triples text, else none.
ov::Result<std::vector<ov::rdf::RdfTriple>> logged_triples(const std::string& turtle, const std::string& ntriples) {
  if (!ov::util::trim_unicode_ws(turtle).empty()) return ov::rdf::parse_turtle(turtle);
  if (!ov::util::trim_unicode_ws(ntriples).empty()) return ov::rdf::parse_ntriples(ntriples);
  return std::vector<ov::rdf::RdfTriple>{};
}

// Memory, scene and trajectory writes, decoded as the live handlers decode
// them: property blobs that are not a map give no properties, an action that
// does not decode is null, a request without a readable pose is skipped.
ov::Status replay_memory_or_scene(ov::core::DoxalGraph& g, const Method& m) {
  namespace oc = ov::core;
  const auto props = [](const ov::codec::Bytes& b) { return oc::decode_map(b).value_or(oc::Object{}); };
  const auto pose = [](const ov::codec::Bytes& b) -> std::optional<oc::Pose> {
    auto v = oc::decode_value(oc::view_of(b));
    return v ? oc::pose_from_json(*v) : std::nullopt;
  };
  switch (m.index()) {
    case Method::kCreateSummaryNode: {
      const auto* p = m.if_CreateSummaryNode();
      (void)g.create_summary_node(p->level, p->child_ids, props(p->props_msgpack));
      return {};
    }
    case Method::kConsolidate: {
      const auto* p = m.if_Consolidate();
      (void)g.consolidate_episodes(p->episodic_ids, props(p->semantic_props_msgpack));
      return {};
    }
    case Method::kReinforce: {
      const auto* p = m.if_Reinforce();
      (void)g.reinforce_node(p->node_id, p->now_ms, p->weight);
      return {};
    }
    case Method::kDecayNode: {
      const auto* p = m.if_DecayNode();
      (void)g.decay_node(p->node_id, p->now_ms, p->half_life_ms);
      return {};
    }
    case Method::kDecayMemories: {
      const auto* p = m.if_DecayMemories();
      (void)g.decay_memories(p->now_ms, p->half_life_ms, p->ids);
      return {};
    }
    case Method::kEvictBelow: {
      const auto* p = m.if_EvictBelow();
      (void)g.evict_below(p->ids, p->threshold, p->delete_);
      return {};
    }
    case Method::kMaintain: {
      const auto* p = m.if_Maintain();
      (void)g.maintain_memories(p->ids, p->now_ms, p->half_life_ms, p->evict_threshold, p->delete_);
      return {};
    }
    case Method::kAddSceneObject: {
      const auto* p = m.if_AddSceneObject();
      auto ps = pose(p->pose_msgpack);
      if (!ps) return ov::Error("scene object pose does not decode");
      (void)g.add_scene_object(*ps, p->parent);
      return {};
    }
    case Method::kSetPose: {
      const auto* p = m.if_SetPose();
      auto ps = pose(p->pose_msgpack);
      if (!ps) return ov::Error("pose does not decode");
      (void)g.set_pose(p->node_id, *ps);
      return {};
    }
    case Method::kReparent: {
      const auto* p = m.if_Reparent();
      (void)g.reparent_node(p->node_id, p->new_parent);
      return {};
    }
    case Method::kStartTrajectory:
      (void)g.start_trajectory(props(m.if_StartTrajectory()->props_msgpack));
      return {};
    case Method::kAppendStep: {
      const auto* p = m.if_AppendStep();
      auto action = oc::decode_value(oc::view_of(p->action_msgpack)).value_or(oc::Value{});
      (void)g.append_trajectory_step(p->traj_id, action, p->reward, p->state_ref, p->next_state_ref, p->t);
      return {};
    }
    default:
      return not_available(m);
  }
}

// Broker and stream writes with the logged clock values.
ov::Status replay_broker(ov::core::DoxalGraph& g, const Method& m) {
  namespace reg = ov::core::registry;
  const auto text = [](const ov::codec::Bytes& b) { return ov::codec::as_text(ov::core::view_of(b)); };
  switch (m.index()) {
    case Method::kDeclareExchange: {
      // An unknown kind is skipped; a redeclaration error is the live one.
      const auto* p = m.if_DeclareExchange();
      return reg::broker_declare_exchange_text(g, p->exchange, p->kind);
    }
    case Method::kDeleteExchange:
      (void)reg::broker_delete_exchange(g, m.if_DeleteExchange()->exchange);
      return {};
    case Method::kBindQueue: {
      const auto* p = m.if_BindQueue();
      reg::broker_bind_queue(g, p->exchange, p->queue, p->routing_key);
      return {};
    }
    case Method::kUnbindQueue: {
      const auto* p = m.if_UnbindQueue();
      (void)reg::broker_unbind_queue(g, p->exchange, p->queue, p->routing_key);
      return {};
    }
    case Method::kPublish: {
      const auto* p = m.if_Publish();
      (void)reg::broker_publish(g, p->exchange, p->routing_key, text(p->payload));
      return {};
    }
    case Method::kPublishEx: {
      const auto* p = m.if_PublishEx();
      (void)reg::broker_publish_ex(g, p->exchange, p->routing_key, text(p->payload), p->priority, p->delay_ms,
                                   p->ttl_ms, p->now_ms);
      return {};
    }
    case Method::kPublishConfirmed: {
      const auto* p = m.if_PublishConfirmed();
      (void)reg::broker_publish_confirmed(g, p->exchange, p->routing_key, text(p->payload), p->priority, p->delay_ms,
                                          p->ttl_ms, p->now_ms);
      return {};
    }
    case Method::kPublishIdempotent: {
      const auto* p = m.if_PublishIdempotent();
      (void)reg::broker_publish_idempotent(g, p->exchange, p->routing_key, text(p->payload), p->producer_id, p->seq,
                                           p->priority, p->delay_ms, p->ttl_ms, p->now_ms);
      return {};
    }
    case Method::kDeclareQueue: {
      const auto* p = m.if_DeclareQueue();
      reg::broker_declare_queue(g, p->queue,
                                reg::BrokerQueuePolicy{p->dl_exchange, p->dl_routing_key, p->max_delivery_count,
                                                       p->message_ttl_ms, p->queue_expiry_ms, p->max_priority});
      return {};
    }
    case Method::kBrokerConsume: {
      const auto* p = m.if_BrokerConsume();
      (void)reg::broker_consume(g, p->queue, p->group, p->consumer, p->now_ms, p->lease_ms, p->prefetch);
      return {};
    }
    case Method::kBrokerAck: {
      const auto* p = m.if_BrokerAck();
      (void)reg::broker_ack(g, p->queue, p->node_id);
      return {};
    }
    case Method::kBrokerReject: {
      const auto* p = m.if_BrokerReject();
      (void)reg::broker_reject(g, p->queue, p->node_id, p->requeue, p->now_ms);
      return {};
    }
    case Method::kBrokerAckTag:
      (void)reg::broker_ack_tag(g, m.if_BrokerAckTag()->delivery_tag);
      return {};
    case Method::kBrokerNackTag: {
      const auto* p = m.if_BrokerNackTag();
      (void)reg::broker_nack_tag(g, p->delivery_tag, p->requeue, p->now_ms);
      return {};
    }
    case Method::kSweepExpired:
      (void)reg::broker_sweep_expired(g, m.if_SweepExpired()->now_ms);
      return {};
    case Method::kStreamDeclare: {
      const auto* p = m.if_StreamDeclare();
      reg::broker_stream_declare(g, p->stream, p->max_messages, p->max_age_ms);
      return {};
    }
    case Method::kStreamPublish: {
      const auto* p = m.if_StreamPublish();
      (void)reg::broker_stream_publish(g, p->stream, text(p->payload), p->now_ms);
      return {};
    }
    case Method::kStreamTrim: {
      const auto* p = m.if_StreamTrim();
      (void)reg::broker_stream_trim(g, p->stream, p->now_ms);
      return {};
    }
    case Method::kStreamCommitOffset: {
      const auto* p = m.if_StreamCommitOffset();
      reg::broker_stream_commit_offset(g, p->stream, p->group, p->offset);
      return {};
    }
    default:
      return not_available(m);
  }
}
}  // namespace

ov::Result<Method> decode_wal_payload(std::string_view payload) {
  ov::method::ByteView view(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  ov::codec::Reader r(view);
  OV_TRY(r.skip());
  return ov::method::method_from_msgpack(view.first(r.position()));
}

namespace {
constexpr std::string_view kInputSnapshotVersion = "input_snapshot_version";

ov::Result<LoggedRequest> decode_logged_request(std::string_view payload) {
  OV_ASSIGN_OR_RETURN(Method m, decode_wal_payload(payload));
  return LoggedRequest{std::move(m), decode_logged_inputs(payload)};
}
}  // namespace

std::string encode_logged_inputs(const LoggedInputs& inputs) {
  if (!inputs.input_snapshot_version) return {};
  ov::codec::Writer w;
  w.write_map_header(1);
  w.write_str(kInputSnapshotVersion);
  w.write_uint(*inputs.input_snapshot_version);
  auto b = w.take();
  return std::string(b.begin(), b.end());
}

LoggedInputs decode_logged_inputs(std::string_view payload) {
  LoggedInputs out;
  ov::method::ByteView view(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  ov::codec::Reader r(view);
  if (!r.skip().ok() || r.position() >= view.size()) return out;
  ov::codec::Reader rest(view.subspan(r.position()));
  auto j = ov::codec::read_json(rest);
  if (!j.ok() || j->type() != ov::codec::Json::Type::Object) return out;
  const auto& o = j->as_object();
  auto v = o.find(std::string(kInputSnapshotVersion));
  if (v != o.end() && v->second.type() == ov::codec::Json::Type::UInt) out.input_snapshot_version = v->second.as_uint();
  return out;
}

ov::Result<std::vector<LoggedRequest>> decode_wal_record(std::string_view payload) {
  std::vector<LoggedRequest> out;
  if (payload.empty() || payload.front() != kWalGroupTag) {
    OV_ASSIGN_OR_RETURN(LoggedRequest m, decode_logged_request(payload));
    out.push_back(std::move(m));
    return out;
  }
  if (payload.size() < 1 + kWalGroupSumBytes) return ov::Error("log group too short");
  std::string_view body = payload.substr(1 + kWalGroupSumBytes);
  const auto sum = ov::util::sha256(body);
  if (std::memcmp(sum.data(), payload.data() + 1, kWalGroupSumBytes) != 0)
    return ov::Error("log group checksum mismatch");
  std::size_t p = 0;
  while (p < body.size()) {
    if (body.size() - p < 4) return ov::Error("log group cut inside a length");
    const auto* u = reinterpret_cast<const unsigned char*>(body.data() + p);
    std::size_t len = std::size_t{u[0]} | (std::size_t{u[1]} << 8) | (std::size_t{u[2]} << 16) |
                      (std::size_t{u[3]} << 24);
    if (len == 0 || body.size() - p - 4 < len) return ov::Error("log group cut inside a record");
    OV_ASSIGN_OR_RETURN(LoggedRequest m, decode_logged_request(body.substr(p + 4, len)));
    out.push_back(std::move(m));
    p += 4 + len;
  }
  if (out.empty()) return ov::Error("empty log group");
  return out;
}

bool is_logged_write(const Method& m) {
  switch (m.index()) {
    // topology and graph data
    case Method::kAddNode: case Method::kRemoveNode: case Method::kAddEdge: case Method::kRemoveEdge:
    case Method::kInvalidateEdge: case Method::kSupersedeEdge: case Method::kCompareAndSetNodeFields:
    case Method::kClaimNext: case Method::kClearGraph: case Method::kDropNamedGraph: case Method::kBatchUpdate:
    case Method::kAddEmbedding: case Method::kAddTriples: case Method::kRemoveTriples:
    // memory lifecycle, scene and trajectories
    case Method::kCreateSummaryNode: case Method::kConsolidate: case Method::kReinforce: case Method::kDecayNode:
    case Method::kDecayMemories: case Method::kEvictBelow: case Method::kMaintain: case Method::kAddSceneObject:
    case Method::kSetPose: case Method::kReparent: case Method::kStartTrajectory: case Method::kAppendStep:
    // broker and streams
    case Method::kDeclareExchange: case Method::kDeleteExchange: case Method::kBindQueue:
    case Method::kUnbindQueue: case Method::kPublish: case Method::kPublishEx: case Method::kPublishConfirmed:
    case Method::kPublishIdempotent: case Method::kDeclareQueue: case Method::kBrokerConsume:
    case Method::kBrokerAck: case Method::kBrokerReject: case Method::kBrokerAckTag: case Method::kBrokerNackTag:
    case Method::kSweepExpired: case Method::kStreamDeclare: case Method::kStreamPublish: case Method::kStreamTrim:
    case Method::kStreamCommitOffset:
      return true;
    case Method::kMineText: {
      const auto* p = m.if_MineText();
      return p->writeback && p->algorithm != ov::method::TextMiningAlgorithm::Tfidf;
    }
    case Method::kMineSubgraph: {
      const auto* p = m.if_MineSubgraph();
      return p->writeback && p->algorithm == ov::method::SubgraphAlgorithm::Gspan;
    }
    default:
      return writeback_set(m);
  }
}

ov::Status apply_logged_request(ov::core::DoxalGraph& g, const Method& m, const LoggedInputs& inputs) {
  if (!is_logged_write(m)) return {};
  switch (m.index()) {
    case Method::kAddNode: {
      const auto* p = m.if_AddNode();
      return g.add_node(p->node_id, p->properties_msgpack);
    }
    case Method::kRemoveNode:
      g.remove_node(m.if_RemoveNode()->node_id);
      return {};
    case Method::kAddEdge: {
      const auto* p = m.if_AddEdge();
      return g.add_edge(p->source_id, p->target_id, p->properties_msgpack);
    }
    case Method::kRemoveEdge: {
      const auto* p = m.if_RemoveEdge();
      g.remove_edge(p->source_id, p->target_id);
      return {};
    }
    case Method::kInvalidateEdge: {
      const auto* p = m.if_InvalidateEdge();
      g.invalidate_edge(p->source_id, p->target_id, p->relationship, p->invalid_at, p->tx_now);
      return {};
    }
    case Method::kSupersedeEdge: {
      const auto* p = m.if_SupersedeEdge();
      return g.supersede_edge(p->source_id, p->target_id, p->properties_msgpack, p->prior_source, p->prior_target,
                              p->prior_relationship, p->valid_at, p->tx_now);
    }
    case Method::kCompareAndSetNodeFields: {
      const auto* p = m.if_CompareAndSetNodeFields();
      auto cond = ov::core::decode_map(p->conditions_msgpack);
      auto upd = ov::core::decode_map(p->updates_msgpack);
      if (!cond || !upd) return ov::Error("compare-and-set maps do not decode");
      g.compare_and_set_node_fields(p->node_id, *cond, *upd);
      return {};
    }
    case Method::kClaimNext: {
      const auto* p = m.if_ClaimNext();
      auto upd = ov::core::decode_map(p->updates_msgpack);
      if (!upd) return ov::Error("claim updates do not decode");
      (void)g.claim_next(p->label, *upd);
      return {};
    }
    case Method::kClearGraph:
    case Method::kDropNamedGraph:
      // The RDF quad store is not touched by replay.
      ov::core::clear_graph(g);
      return {};
    case Method::kBatchUpdate: {
      auto r = ov::compute::batch_update(g, m.if_BatchUpdate()->operations_msgpack);
      if (!r.ok()) return r.error();
      return {};
    }
    case Method::kRemoveTriples: {
      // A text that does not parse removed nothing when it was logged.
      const auto* p = m.if_RemoveTriples();
      auto triples = logged_triples(p->turtle, p->ntriples);
      if (!triples.ok()) return triples.error();
      ov::rdf::remove_triples_from_graph(g, *triples);
      return {};
    }
    case Method::kAddEmbedding: {
      const auto* p = m.if_AddEmbedding();
      // The live write's own operation, so a vector it refused is refused here too.
      auto lk = g.embeddings_for_write();
      return ov::core::registry::add_embedding(lk.value, p->node_id, p->embedding);
    }
    // memory lifecycle, scene and trajectories: the logged clock values
    case Method::kCreateSummaryNode: case Method::kConsolidate: case Method::kReinforce: case Method::kDecayNode:
    case Method::kDecayMemories: case Method::kEvictBelow: case Method::kMaintain: case Method::kAddSceneObject:
    case Method::kSetPose: case Method::kReparent: case Method::kStartTrajectory: case Method::kAppendStep:
      return replay_memory_or_scene(g, m);
    // broker and streams
    case Method::kDeclareExchange: case Method::kDeleteExchange: case Method::kBindQueue:
    case Method::kUnbindQueue: case Method::kPublish: case Method::kPublishEx: case Method::kPublishConfirmed:
    case Method::kPublishIdempotent: case Method::kDeclareQueue: case Method::kBrokerConsume:
    case Method::kBrokerAck: case Method::kBrokerReject: case Method::kBrokerAckTag: case Method::kBrokerNackTag:
    case Method::kSweepExpired: case Method::kStreamDeclare: case Method::kStreamPublish: case Method::kStreamTrim:
    case Method::kStreamCommitOffset:
      return replay_broker(g, m);
    default:
      return replay_mining(g, m, inputs);
  }
}

void install_mining_replay(MiningReplay replay) {
  std::unique_lock g(mining_replay_mu);
  mining_replay_slot() = std::move(replay);
}

namespace {
ov::Status replay_mining(ov::core::DoxalGraph& g, const Method& m, const LoggedInputs& inputs) {
  MiningReplay f;
  {
    std::shared_lock l(mining_replay_mu);
    f = mining_replay_slot();
  }
  if (!f) return not_available(m);
  return f(g, m, inputs);
}
}  // namespace

void replay_logged_request(ov::core::DoxalGraph& g, const Method& m, const LoggedInputs& inputs) {
  (void)apply_logged_request(g, m, inputs);
}

std::uint64_t replay_wal_bytes(ov::core::DoxalGraph& g, std::string_view data) {
  std::uint64_t count = 0;
  std::size_t p = 0;
  while (data.size() - p >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(data.data() + p);
    std::size_t len = std::size_t{u[0]} | (std::size_t{u[1]} << 8) | (std::size_t{u[2]} << 16) |
                      (std::size_t{u[3]} << 24);
    if (len == 0 || data.size() - p - 4 < len) break;
    // A group is applied only when it is whole and every request decodes.
    auto decoded = decode_wal_record(data.substr(p + 4, len));
    if (!decoded.ok()) break;
    for (const auto& m : decoded.value()) replay_logged_request(g, m.method, m.inputs);
    count += decoded.value().size();
    p += 4 + len;
  }
  if (count > 0) ov::core::mark_graph_changed(g);
  return count;
}

std::uint64_t replay_wal_file(ov::core::DoxalGraph& g, const std::filesystem::path& path) {
  auto data = ov::util::read_whole_file(path);
  if (!data.ok()) return 0;
  return replay_wal_bytes(g, data.value());
}

}  // namespace ov::persist
