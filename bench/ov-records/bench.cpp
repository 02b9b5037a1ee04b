// Encoding a 10,000-event CdcRead reply and a semantic store of 100,000
// vectors of 384 floats: the declared records through the codec engine,
// beside the same bytes written call by call on the engine's writer (the way
// these records were written before they were declared) and beside
// msgpack-c++ packing the same structure. Every variant must give the same
// bytes; a run that does not reports an error.
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "ov/codec/msgpack.hpp"
#include "ov/core/registry/semantic.hpp"
#include "server/services/change_capture.hpp"

namespace {

using ov::codec::Bytes;
using ov::codec::Writer;
using ov::server::CdcRecord;

std::vector<CdcRecord> cdc_events() {
  std::vector<CdcRecord> out(10000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& r = out[i];
    r.seq = i;
    r.graph = "orders";
    r.kind = i % 3 ? ov::server::CdcKind::UpdateNode : ov::server::CdcKind::AddNode;
    r.node_id = "order-" + std::to_string(i);
    r.label = "Order";
    r.before = i % 3 ? Bytes(40, 0xa5) : Bytes{};
    r.after = Bytes(48, 0x81);
    r.had_before = i % 3 != 0;
    r.had_after = true;
  }
  return out;
}

std::string_view kind_name(ov::server::CdcKind k) { return ov::server::cdc_kind_name(k); }

// Field by field on the engine's writer.
Bytes cdc_by_hand(const std::vector<CdcRecord>& rs) {
  Writer w;
  w.write_array_header(rs.size());
  for (const auto& r : rs) {
    w.write_map_header(10);
    w.write_str("seq");
    w.write_uint(r.seq);
    w.write_str("graph");
    w.write_str(r.graph);
    w.write_str("kind");
    w.write_str(kind_name(r.kind));
    w.write_str("node_id");
    w.write_str(r.node_id);
    w.write_str("target_id");
    w.write_str(r.target_id);
    w.write_str("label");
    w.write_str(r.label);
    w.write_str("before");
    w.write_bin(ov::codec::ByteView(r.before.data(), r.before.size()));
    w.write_str("after");
    w.write_bin(ov::codec::ByteView(r.after.data(), r.after.size()));
    w.write_str("had_before");
    w.write_bool(r.had_before);
    w.write_str("had_after");
    w.write_bool(r.had_after);
  }
  return w.take();
}

Bytes cdc_msgpack_cxx(const std::vector<CdcRecord>& rs) {
  msgpack::sbuffer out;
  msgpack::packer<msgpack::sbuffer> p(out);
  p.pack_array(std::uint32_t(rs.size()));
  auto key = [&](std::string_view k) {
    p.pack_str(std::uint32_t(k.size()));
    p.pack_str_body(k.data(), std::uint32_t(k.size()));
  };
  auto bin = [&](const Bytes& b) {
    p.pack_bin(std::uint32_t(b.size()));
    p.pack_bin_body(reinterpret_cast<const char*>(b.data()), std::uint32_t(b.size()));
  };
  for (const auto& r : rs) {
    p.pack_map(10);
    key("seq");
    p.pack_uint64(r.seq);
    key("graph");
    key(r.graph);
    key("kind");
    key(kind_name(r.kind));
    key("node_id");
    key(r.node_id);
    key("target_id");
    key(r.target_id);
    key("label");
    key(r.label);
    key("before");
    bin(r.before);
    key("after");
    bin(r.after);
    key("had_before");
    p.pack(r.had_before);
    key("had_after");
    p.pack(r.had_after);
  }
  return Bytes(out.data(), out.data() + out.size());
}

void BM_CdcReadReply10k_Declared(benchmark::State& st) {
  auto rs = cdc_events();
  if (ov::server::encode_cdc_record_list(rs) != cdc_by_hand(rs) || cdc_msgpack_cxx(rs) != cdc_by_hand(rs))
    st.SkipWithError("the encodings differ");
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = ov::server::encode_cdc_record_list(rs);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_CdcReadReply10k_Declared)->Unit(benchmark::kMicrosecond);

void BM_CdcReadReply10k_ByHand(benchmark::State& st) {
  auto rs = cdc_events();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = cdc_by_hand(rs);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_CdcReadReply10k_ByHand)->Unit(benchmark::kMicrosecond);

void BM_CdcReadReply10k_MsgpackCxx(benchmark::State& st) {
  auto rs = cdc_events();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = cdc_msgpack_cxx(rs);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_CdcReadReply10k_MsgpackCxx)->Unit(benchmark::kMicrosecond);

const ov::core::SemanticStore& big_store() {
  static const ov::core::SemanticStore s = [] {
    constexpr std::size_t kRows = 100000, kDim = 384;
    std::vector<std::string> ids(kRows);
    std::vector<float> data(kRows * kDim);
    for (std::size_t i = 0; i < kRows; ++i) ids[i] = "node-" + std::to_string(i);
    // Never a whole number: msgpack-c++ packs those as integers.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i % 1000) * 0.001f - 0.49963f;
    return ov::core::semantic_store_from_parts(kDim, std::move(ids), std::move(data));
  }();
  return s;
}

Bytes store_by_hand(const ov::core::SemanticStore& s) {
  Writer w;
  w.write_map_header(3);
  w.write_str("dim");
  w.write_uint(s.dim);
  w.write_str("ids");
  w.write_array_header(s.ids.size());
  for (const auto& id : s.ids) w.write_str(id);
  w.write_str("data");
  w.write_array_header(s.data.size());
  for (float f : s.data) w.write_f32(f);
  return w.take();
}

Bytes store_msgpack_cxx(const ov::core::SemanticStore& s) {
  msgpack::sbuffer out;
  msgpack::packer<msgpack::sbuffer> p(out);
  auto str = [&](std::string_view k) {
    p.pack_str(std::uint32_t(k.size()));
    p.pack_str_body(k.data(), std::uint32_t(k.size()));
  };
  p.pack_map(3);
  str("dim");
  p.pack_uint64(s.dim);
  str("ids");
  p.pack_array(std::uint32_t(s.ids.size()));
  for (const auto& id : s.ids) str(id);
  str("data");
  p.pack_array(std::uint32_t(s.data.size()));
  for (float f : s.data) p.pack_float(f);
  return Bytes(out.data(), out.data() + out.size());
}

void BM_SemanticStore100kx384_Declared(benchmark::State& st) {
  const auto& s = big_store();
  if (ov::core::registry::encode_semantic_store(s) != store_by_hand(s)) st.SkipWithError("the engine's bytes differ");
  if (store_msgpack_cxx(s) != store_by_hand(s)) st.SkipWithError("msgpack-c++'s bytes differ");
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = ov::core::registry::encode_semantic_store(s);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_SemanticStore100kx384_Declared)->Unit(benchmark::kMillisecond);

void BM_SemanticStore100kx384_ByHand(benchmark::State& st) {
  const auto& s = big_store();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = store_by_hand(s);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_SemanticStore100kx384_ByHand)->Unit(benchmark::kMillisecond);

void BM_SemanticStore100kx384_MsgpackCxx(benchmark::State& st) {
  const auto& s = big_store();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = store_msgpack_cxx(s);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_SemanticStore100kx384_MsgpackCxx)->Unit(benchmark::kMillisecond);

}  // namespace
