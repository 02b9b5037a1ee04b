#include "server/blob/blob_requests.hpp"

#include "ov/codec/msgpack.hpp"
#include "ov/stores/blob.hpp"
#include "ov/stores/cursors.hpp"

namespace ov::server::blob {

namespace {

using ov::codec::Writer;
using ov::method::Method;
using transport::Bytes;
using transport::Response;

constexpr const char* kDisabled = "Blob substrate disabled (no persist dir configured)";

Bytes pair_bytes(std::uint64_t a, std::uint64_t b) {
  Writer w;
  w.write_array_header(2);
  w.write_uint(a);
  w.write_uint(b);
  return w.take();
}

template <class T>
Response failed(std::uint64_t id, const ov::Result<T>& r) {
  return Response::fail(id, r.message());
}

std::optional<Response> check_access(const Method& m, std::uint64_t id, const StateHandle& state,
                                     const std::string& graph, const std::optional<std::string>& agent) {
  if (m.index() == Method::kBlobGc) {
    if (auto st = dispatch::require_admin(state, agent, "blob:admin"); !st.ok()) return Response::fail(id, st.message());
    return std::nullopt;
  }
  if (!dispatch::policy_has_identities(state)) return std::nullopt;
  auto reg = dispatch::registry_of(state);
  auto resolved = reg ? reg->find(graph) : std::nullopt;
  if (!resolved) return Response::fail(id, "Graph '" + graph + "' not found");
  const bool write = ov::method::operation_descriptor(m.index()).scope == "blob:write";
  if (auto st = dispatch::require_graph_access(state, agent, *resolved, write); !st.ok())
    return Response::fail(id, st.message());
  return std::nullopt;
}

Response run(const Method& m, std::uint64_t id, BlobService& svc) {
  auto& cursors = *svc.cursors;
  auto& store = *svc.store;
  switch (m.index()) {
    case Method::kBlobBegin:
      return Response::ok(id, ov::stores::blob_begin(cursors, m.if_BlobBegin()->chunk_size));
    case Method::kBlobChunkPut: {
      const auto* p = m.if_BlobChunkPut();
      auto r = ov::stores::blob_chunk_put(
          cursors, p->cursor, std::string_view(reinterpret_cast<const char*>(p->data.data()), p->data.size()));
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, std::uint64_t{r.value()});
    }
    case Method::kBlobCommit: {
      auto r = ov::stores::blob_commit(cursors, m.if_BlobCommit()->cursor);
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, std::move(r).value());
    }
    case Method::kBlobFetchBegin: {
      auto r = ov::stores::blob_fetch_begin(cursors, m.if_BlobFetchBegin()->digest);
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, pair_bytes(r.value().first, r.value().second));
    }
    case Method::kBlobChunkGet: {
      const auto* p = m.if_BlobChunkGet();
      auto r = ov::stores::blob_chunk_get(cursors, p->cursor, p->idx);
      if (!r.ok()) return failed(id, r);
      Writer w;
      w.write_bin(std::string_view(r.value()));
      return Response::ok(id, w.take());
    }
    case Method::kBlobFetchEnd:
      ov::stores::blob_fetch_end(cursors, m.if_BlobFetchEnd()->cursor);
      return Response::ok(id, true);
    case Method::kBlobRef: {
      auto r = store.add_ref(m.if_BlobRef()->digest);
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, r.value());
    }
    case Method::kBlobUnref: {
      auto r = store.release_ref(m.if_BlobUnref()->digest);
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, r.value());
    }
    default: {
      auto r = store.collect_garbage();
      if (!r.ok()) return failed(id, r);
      return Response::ok(id, pair_bytes(r.value().blobs_removed, r.value().chunks_removed));
    }
  }
}

}  // namespace

bool is_blob_request(std::uint32_t ix) {
  switch (ix) {
    case Method::kBlobBegin:
    case Method::kBlobChunkPut:
    case Method::kBlobCommit:
    case Method::kBlobFetchBegin:
    case Method::kBlobChunkGet:
    case Method::kBlobFetchEnd:
    case Method::kBlobRef:
    case Method::kBlobUnref:
    case Method::kBlobGc:
      return true;
    default:
      return false;
  }
}

std::optional<Response> handle_blob(const Method& m, std::uint64_t id, const StateHandle& state,
                                    const std::string& graph, const std::optional<std::string>& agent) {
  if (!is_blob_request(m.index())) return std::nullopt;
  auto svc = state->read([](const ServerState& s) { return s.blobs; });
  if (!svc || !svc->store || !svc->cursors) return Response::fail(id, kDisabled);
  if (auto denied = check_access(m, id, state, graph, agent)) return std::move(*denied);
  try {
    return run(m, id, *svc);
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("blob task join error: ") + e.what());
  }
}

}  // namespace ov::server::blob
