#include "server/dispatch/graph_reads.hpp"

#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/pose.hpp"
#include "ov/core/registry/broker.hpp"
#include "server/dispatch/operation_info.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

Json node_list(const std::vector<std::pair<std::string, ov::codec::Bytes>>& nodes) {
  Json::Array out;
  out.reserve(nodes.size());
  for (const auto& [id, props] : nodes) out.push_back(Json::array({Json::string(id), stored_properties_json(props)}));
  return Json::array(std::move(out));
}

// Byte strings inside packed documents are arrays of byte values.
void write_byte_array(ov::codec::Writer& w, const ov::codec::Bytes& b) {
  w.write_array_header(b.size());
  for (auto c : b) w.write_uint(c);
}

Json byte_array_json(const ov::codec::Bytes& b) {
  Json::Array a;
  a.reserve(b.size());
  for (auto c : b) a.push_back(Json::uint(c));
  return Json::array(std::move(a));
}

Response packed(std::uint64_t id, ov::codec::Writer& w) {
  if (!w.ok()) return Response::ok(id, transport::Bytes{});
  return Response::ok(id, w.take());
}

std::string batch_too_large(std::size_t n, const char* what) {
  return "batch too large: " + std::to_string(n) + " " + what + " (max " + std::to_string(kMaxBatch) + ")";
}

template <class T>
Response or_error(std::uint64_t id, ov::Result<T> r) {
  if (!r.ok()) return Response::fail(id, r.message());
  return Response::ok(id, std::move(r).value());
}

}  // namespace

Json stored_properties_json(const ov::codec::Bytes& b) {
  ov::codec::Reader r(ov::codec::ByteView(b.data(), b.size()), 1024);
  auto j = ov::codec::render_json(r);
  return j.ok() ? std::move(j).value() : Json::object();
}

std::optional<Response> terminal_graph_read(const Method& m, const ov::core::DoxalGraph& g, std::uint64_t id) {
  switch (m.index()) {
    case Method::kHasNode:
      return Response::ok(id, g.has_node(m.if_HasNode()->node_id));
    case Method::kGetNodes: {
      if (auto refused = check_get_nodes_cap(g.node_count(), max_response_nodes())) return Response::fail(id, *refused);
      return Response::ok(id, node_list(g.list_nodes()));
    }
    case Method::kGetNodesByLabel: {
      const auto* p = m.if_GetNodesByLabel();
      return Response::ok(id, node_list(g.nodes_with_label(p->label, p->limit)));
    }
    case Method::kGetNodeProperties: {
      auto props = g.get_node_properties(m.if_GetNodeProperties()->node_id);
      if (!props) return Response::ok(id, Json::null());
      return Response::ok(id, std::move(*props));
    }
    case Method::kGetNodePropertiesBatch: {
      const auto& ids = m.if_GetNodePropertiesBatch()->node_ids;
      if (ids.size() > kMaxBatch) return Response::fail(id, batch_too_large(ids.size(), "ids"));
      ov::codec::Writer w;
      w.write_array_header(ids.size());
      for (const auto& n : ids) {
        w.write_array_header(2);
        w.write_str(n);
        if (auto p = g.get_node_properties(n))
          write_byte_array(w, *p);
        else
          w.write_nil();
      }
      return packed(id, w);
    }
    case Method::kHasNodesBatch: {
      const auto& ids = m.if_HasNodesBatch()->node_ids;
      if (ids.size() > kMaxBatch) return Response::fail(id, batch_too_large(ids.size(), "ids"));
      ov::codec::Writer w;
      w.write_array_header(ids.size());
      for (const auto& n : ids) w.write_bool(g.has_node(n));
      return packed(id, w);
    }
    case Method::kNodeCount:
      return Response::ok(id, std::uint64_t(g.node_count()));
    case Method::kNodeIds:
      return Response::ok(id, g.node_ids());
    case Method::kEdgeCount:
      return Response::ok(id, std::uint64_t(g.edge_count()));
    case Method::kHasEdge: {
      const auto* p = m.if_HasEdge();
      return Response::ok(id, g.has_edge(p->source_id, p->target_id));
    }
    case Method::kGetEdges: {
      Json::Array out;
      for (const auto& [s, t, props] : g.list_edges())
        out.push_back(Json::array({Json::string(s), Json::string(t), byte_array_json(props)}));
      return Response::ok(id, Json::array(std::move(out)));
    }
    case Method::kGetEdgeProperties: {
      const auto* p = m.if_GetEdgeProperties();
      Json::Array out;
      for (const auto& props : g.get_edge_properties(p->source_id, p->target_id)) out.push_back(stored_properties_json(props));
      return Response::ok(id, Json::array(std::move(out)));
    }
    case Method::kGetEdgePropertiesBatch: {
      const auto& pairs = m.if_GetEdgePropertiesBatch()->edges;
      if (pairs.size() > kMaxBatch) return Response::fail(id, batch_too_large(pairs.size(), "edges"));
      ov::codec::Writer w;
      w.write_array_header(pairs.size());
      for (const auto& [s, t] : pairs) {
        auto all = g.get_edge_properties(s, t);
        w.write_array_header(all.size());
        for (const auto& props : all) write_byte_array(w, props);
      }
      return packed(id, w);
    }
    case Method::kInDegree:
      return or_error(id, g.in_degree(m.if_InDegree()->node_id));
    case Method::kOutDegree:
      return or_error(id, g.out_degree(m.if_OutDegree()->node_id));
    case Method::kGetPredecessors:
      return or_error(id, g.incoming_neighbors(m.if_GetPredecessors()->node_id));
    case Method::kGetSuccessors:
      return or_error(id, g.outgoing_neighbors(m.if_GetSuccessors()->node_id));
    case Method::kGetNeighbors:
      return or_error(id, g.neighbors(m.if_GetNeighbors()->node_id));
    case Method::kSummaryChildren:
      return Response::ok(id, g.summary_children(m.if_SummaryChildren()->node_id));
    case Method::kSummariesAtLevel:
      return Response::ok(id, g.summaries_at_level(m.if_SummariesAtLevel()->level));
    case Method::kSceneChildren:
      return Response::ok(id, g.scene_children(m.if_SceneChildren()->node_id));
    case Method::kWorldTransform: {
      auto pose = g.world_transform(m.if_WorldTransform()->node_id);
      if (!pose) return Response::ok(id, Json::null());
      auto j = ov::codec::parse_json_text(ov::core::compact_json_text(ov::core::pose_to_json(*pose)));
      if (!j.ok()) return Response::fail(id, j.message());
      return Response::ok(id, std::move(j).value());
    }
    case Method::kStreamRead: {
      const auto* p = m.if_StreamRead();
      // A negative start means "from the next message on".
      const std::int64_t start =
          p->from_offset >= 0 ? p->from_offset : ov::core::registry::read_stream_next_offset(g, p->stream);
      auto messages = ov::core::registry::broker_stream_read(g, p->stream, start, p->max);
      ov::codec::Writer w;
      w.write_array_header(messages.size());
      for (const auto& [offset, payload] : messages) {
        w.write_array_header(2);
        w.write_uint(std::uint64_t(offset));
        w.write_array_header(payload.size());
        for (unsigned char c : payload) w.write_uint(c);
      }
      return packed(id, w);
    }
    case Method::kStreamCommittedOffset: {
      const auto* p = m.if_StreamCommittedOffset();
      ov::codec::Writer w;
      if (auto off = ov::core::registry::broker_stream_committed_offset(g, p->stream, p->group)) w.write_int(*off);
      else w.write_nil();
      return packed(id, w);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::dispatch
