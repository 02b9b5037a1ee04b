#include "persist/replay.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "ov/compute/live_graph.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/method/method.hpp"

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

ov::Status not_available(const Method& m) {
  return ov::Error(fmt::format("replay of {} is not available in this server", ov::method::method_name(m.index())));
}
}  // namespace

ov::Result<Method> decode_wal_payload(std::string_view payload) {
  ov::method::ByteView view(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  ov::codec::Reader r(view);
  OV_TRY(r.skip());
  return ov::method::method_from_msgpack(view.first(r.position()));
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

ov::Status apply_logged_request(ov::core::DoxalGraph& g, const Method& m) {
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
    case Method::kAddEmbedding: {
      const auto* p = m.if_AddEmbedding();
      std::unique_lock lk(g.semantic_store_lock);
      ov::core::semantic_store_insert_row(g.semantic_store, p->node_id, p->embedding);
      return {};
    }
    default:
      return not_available(m);
  }
}

void replay_logged_request(ov::core::DoxalGraph& g, const Method& m) { (void)apply_logged_request(g, m); }

std::uint64_t replay_wal_bytes(ov::core::DoxalGraph& g, std::string_view data) {
  std::uint64_t count = 0;
  std::size_t p = 0;
  while (data.size() - p >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(data.data() + p);
    std::size_t len = std::size_t{u[0]} | (std::size_t{u[1]} << 8) | (std::size_t{u[2]} << 16) |
                      (std::size_t{u[3]} << 24);
    if (len == 0 || data.size() - p - 4 < len) break;
    auto decoded = decode_wal_payload(data.substr(p + 4, len));
    if (!decoded.ok()) break;
    replay_logged_request(g, decoded.value());
    ++count;
    p += 4 + len;
  }
  if (count > 0) ov::core::mark_graph_changed(g);
  return count;
}

std::uint64_t replay_wal_file(ov::core::DoxalGraph& g, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return 0;
  return replay_wal_bytes(g, data);
}

}  // namespace ov::persist
