// Writes of whole sets of graph data: the bulk write, embeddings, loading a
// graph from its snapshot form, repository indexing and lifecycle pruning.
// Each runs on the request's own thread; none is queued to a writer.
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "ov/codec/json.hpp"
#include "ov/compute/live_graph.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/snapshot.hpp"
#include "server/mutation/families.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::mutation {
namespace {
using ov::method::Method;
using transport::Json;
using transport::Response;

// Repository roots a client names must lie inside this directory. Without
// it no path is accepted: the server would otherwise read wherever it runs.
constexpr const char* kRepositoryBaseEnv = "ORVANE_REPOSITORY_BASE_DIR";

Response batch_update(const MutationCtx& ctx, const ov::method::BatchUpdateParams& p) {
  auto r = ov::compute::batch_update(*ctx.target, p.operations_msgpack);
  if (!r.ok()) return Response::fail(ctx.id, r.message());
  const auto& bytes = r.value();
  ov::codec::Reader reader(ov::codec::ByteView(bytes.data(), bytes.size()), 1024);
  auto json = ov::codec::read_json(reader);
  if (!json.ok()) return Response::fail(ctx.id, "Invalid batch result: " + json.message());
  return Response::ok(ctx.id, std::move(json).value());
}

Response add_embedding(const MutationCtx& ctx, const ov::method::AddEmbeddingParams& p) {
  ov::Status st;
  {
    auto lk = ctx.target->embeddings_for_write();
    st = ov::core::registry::add_embedding(lk.value, p.node_id, p.embedding);
  }
  // A refused vector (wrong length, non-finite value) is not stored, so it
  // is not answered as stored.
  if (!st.ok()) return Response::fail(ctx.id, st.message());
  return Response::ok(ctx.id, std::string("ok"));
}

Response load_snapshot(const MutationCtx& ctx, const ov::codec::Bytes& blob, const char* success) {
  // The blob is decoded whole before the graph is emptied.
  auto st = ov::core::load_graph_snapshot(*ctx.target, ov::codec::ByteView(blob.data(), blob.size()));
  if (!st.ok()) return Response::fail(ctx.id, st.message());
  return Response::ok(ctx.id, std::string(success));
}

Response parse_repository(const MutationCtx& ctx, const ov::method::ParseRepositoryParams& p) {
  const auto base_text = setting_text(kRepositoryBaseEnv);
  const char* base = base_text ? base_text->c_str() : nullptr;
  if (base == nullptr || *base == '\0')
    return Response::fail(ctx.id, "ParseRepository is disabled: set ORVANE_REPOSITORY_BASE_DIR to the directory "
                                  "that repositories may be parsed from");
  auto st = ctx.target->parse_repository(p.root_path, base);
  if (!st.ok()) return Response::fail(ctx.id, st.message());
  return Response::ok(ctx.id, std::string("ok"));
}

Response prune_by_lifecycle(const MutationCtx& ctx, const ov::method::PruneByLifecycleParams& p) {
  auto counts = ov::compute::prune_by_lifecycle(*ctx.target, p.max_age_secs, p.min_score);
  Json::Object o;
  o["nodes_removed"] = Json::uint(counts.nodes_removed);
  o["edges_removed"] = Json::uint(counts.edges_removed);
  o["nodes_archived"] = Json::uint(counts.nodes_archived);
  return Response::ok(ctx.id, Json::object(std::move(o)));
}
}  // namespace

std::optional<transport::Response> apply_graph_data_op(const Method& m, const MutationCtx& ctx) {
  switch (m.index()) {
    case Method::kBatchUpdate: return batch_update(ctx, *m.if_BatchUpdate());
    case Method::kAddEmbedding: return add_embedding(ctx, *m.if_AddEmbedding());
    case Method::kFromMsgpack: return load_snapshot(ctx, m.if_FromMsgpack()->msgpack, "ok");
    // The request's own graph is reconciled; the params' graph_name is not read.
    case Method::kReconcile: return load_snapshot(ctx, m.if_Reconcile()->msgpack, "reconciled");
    case Method::kParseRepository: return parse_repository(ctx, *m.if_ParseRepository());
    case Method::kPruneByLifecycle: return prune_by_lifecycle(ctx, *m.if_PruneByLifecycle());
    default: return std::nullopt;
  }
}

}  // namespace ov::server::mutation
