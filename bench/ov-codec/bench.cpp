// Encode/decode of a typical params record (named form, direct and buffered
// reading) and of a 1 MB property map (a JSON object as a MessagePack map),
// beside msgpack-c++ unpacking the same bytes into its own object tree.
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "ov/codec/engine.hpp"
#include "ov/codec/test_records.hpp"

using namespace ov::codec;
using namespace ov::codec::testdefs;

namespace {

Method typical() {
  return Method::make_StreamRead({"orders-stream-7", -12345, 1000});
}

Json property_map() {
  // About 1 MB: 26k members mixing texts, integers, floats and small arrays.
  Json::Object o;
  for (int i = 0; i < 26000; ++i) {
    std::string k = "property_" + std::to_string(i);
    switch (i % 4) {
      case 0: o[k] = Json::string(std::string(64, char('a' + i % 26))); break;
      case 1: o[k] = Json::integer(-i * 1000003LL); break;
      case 2: o[k] = Json::number(i * 0.125); break;
      default:
        o[k] = Json::array({Json::uint(std::uint64_t(i)), Json::string("x"), Json::number(1.5),
                            Json::boolean(true), Json()});
    }
  }
  return Json::object(std::move(o));
}

void BM_EncodeParams(benchmark::State& st) {
  Method m = typical();
  for (auto _ : st) {
    Writer w;
    encode(w, type_of<Method>(), &m, true);
    benchmark::DoNotOptimize(w.bytes().data());
  }
}
BENCHMARK(BM_EncodeParams);

void BM_DecodeParamsDirect(benchmark::State& st) {
  Bytes b = to_msgpack(typical());
  for (auto _ : st) {
    auto r = from_msgpack<Method>(ByteView(b));
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_DecodeParamsDirect);

void BM_DecodeParamsBuffered(benchmark::State& st) {
  Bytes b = to_msgpack(typical());
  for (auto _ : st) {
    Reader rd{ByteView(b)};
    auto v = buffer_msgpack_value(rd);
    auto r = from_buffered<Method>(std::move(*v));
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_DecodeParamsBuffered);

void BM_RenderParams(benchmark::State& st) {
  Method m = typical();
  for (auto _ : st) benchmark::DoNotOptimize(debug_text(m));
}
BENCHMARK(BM_RenderParams);

void BM_EncodePropertyMap1MB(benchmark::State& st) {
  Json j = property_map();
  std::size_t n = 0;
  for (auto _ : st) {
    Writer w;
    write_json(w, j);
    n = w.size();
    benchmark::DoNotOptimize(w.bytes().data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
  st.counters["bytes"] = double(n);
}
BENCHMARK(BM_EncodePropertyMap1MB)->Unit(benchmark::kMillisecond);

void BM_DecodePropertyMap1MB(benchmark::State& st) {
  Writer w;
  write_json(w, property_map());
  Bytes b = w.take();
  for (auto _ : st) {
    Reader r{ByteView(b)};
    auto j = read_json(r);
    benchmark::DoNotOptimize(j.ok());
  }
  st.SetBytesProcessed(std::int64_t(b.size()) * st.iterations());
}
BENCHMARK(BM_DecodePropertyMap1MB)->Unit(benchmark::kMillisecond);

void BM_DecodePropertyMap1MBBuffered(benchmark::State& st) {
  Writer w;
  write_json(w, property_map());
  Bytes b = w.take();
  for (auto _ : st) {
    Reader r{ByteView(b)};
    auto v = buffer_msgpack_value(r);
    benchmark::DoNotOptimize(v.ok());
  }
  st.SetBytesProcessed(std::int64_t(b.size()) * st.iterations());
}
BENCHMARK(BM_DecodePropertyMap1MBBuffered)->Unit(benchmark::kMillisecond);

// The tool a user would otherwise reach for: msgpack-c++'s unpack into its
// zone-allocated object tree.
void BM_MsgpackCxxUnpackPropertyMap1MB(benchmark::State& st) {
  Writer w;
  write_json(w, property_map());
  Bytes b = w.take();
  for (auto _ : st) {
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
    benchmark::DoNotOptimize(oh.get().type);
  }
  st.SetBytesProcessed(std::int64_t(b.size()) * st.iterations());
}
BENCHMARK(BM_MsgpackCxxUnpackPropertyMap1MB)->Unit(benchmark::kMillisecond);

void BM_MsgpackCxxPackPropertyMap1MB(benchmark::State& st) {
  Writer w;
  write_json(w, property_map());
  Bytes b = w.take();
  msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
  std::size_t n = 0;
  for (auto _ : st) {
    msgpack::sbuffer out;
    msgpack::pack(out, oh.get());
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(std::int64_t(n) * st.iterations());
}
BENCHMARK(BM_MsgpackCxxPackPropertyMap1MB)->Unit(benchmark::kMillisecond);

void BM_SkipPropertyMap1MB(benchmark::State& st) {
  Writer w;
  write_json(w, property_map());
  Bytes b = w.take();
  for (auto _ : st) {
    Reader r{ByteView(b)};
    benchmark::DoNotOptimize(r.skip().ok());
  }
  st.SetBytesProcessed(std::int64_t(b.size()) * st.iterations());
}
BENCHMARK(BM_SkipPropertyMap1MB)->Unit(benchmark::kMillisecond);

}  // namespace
