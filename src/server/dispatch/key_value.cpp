#include "server/dispatch/key_value.hpp"

#include "ov/codec/msgpack.hpp"
#include "ov/stores/kv.hpp"

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

std::string_view sv(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
transport::Bytes to_bytes(std::string_view s) { return transport::Bytes(s.begin(), s.end()); }

}  // namespace

Response kv_dispatch(const Method& m, std::uint64_t id, const StateHandle& state) {
  auto kv = state->read([](const ServerState& s) { return s.kv; });
  if (!kv || !kv->valid()) return Response::fail(id, "KV surface not available (no kv store configured)");
  const auto& store = *kv;
  switch (m.index()) {
    case Method::kKvGet: {
      const auto* p = m.if_KvGet();
      auto r = ov::stores::kv_get(store, p->namespace_, p->key);
      if (!r.ok()) return Response::fail(id, "KvGet error: " + r.message());
      if (!r.value()) return Response::ok(id, Json::null());
      return Response::ok(id, to_bytes(*r.value()));
    }
    case Method::kKvPut: {
      const auto* p = m.if_KvPut();
      auto r = ov::stores::kv_put(store, p->namespace_, p->key, std::string(sv(p->value)));
      if (!r.ok()) return Response::fail(id, "KvPut error: " + r.message());
      return Response::ok(id, std::string("ok"));
    }
    case Method::kKvDelete: {
      const auto* p = m.if_KvDelete();
      auto r = ov::stores::kv_delete_keys(store, p->namespace_, p->key);
      if (!r.ok()) return Response::fail(id, "KvDelete error: " + r.message());
      return Response::ok(id, r.value());
    }
    case Method::kKvScan: {
      const auto* p = m.if_KvScan();
      auto r = ov::stores::kv_scan_prefix(store, p->namespace_, p->prefix, p->limit);
      if (!r.ok()) return Response::fail(id, "KvScan error: " + r.message());
      ov::codec::Writer w;
      w.write_array_header(r.value().size());
      for (const auto& [k, v] : r.value()) {
        w.write_array_header(2);
        w.write_str(k);
        w.write_bin(std::string_view(v));
      }
      if (!w.ok()) return Response::ok(id, transport::Bytes{});
      return Response::ok(id, w.take());
    }
    case Method::kKvCas: {
      const auto* p = m.if_KvCas();
      std::optional<std::string_view> expected;
      if (p->expected) expected = sv(*p->expected);
      std::optional<std::string> next;
      if (p->new_) next = std::string(sv(*p->new_));
      auto r = ov::stores::kv_compare_and_set(store, p->namespace_, p->key, expected, std::move(next));
      if (!r.ok()) return Response::fail(id, "KvCas error: " + r.message());
      return Response::ok(id, r.value());
    }
    default:
      return Response::fail(id, "kv dispatch routing error");
  }
}

}  // namespace ov::server::dispatch
