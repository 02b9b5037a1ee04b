// Request-method forms: the per-request costs (named form, name lookup,
// descriptor) and the bulk cost of a large params record.
#include <benchmark/benchmark.h>

#include "ov/method/method.hpp"

using namespace ov::method;

namespace {

Method small() { return Method::make_HasNode(HasNodeParams{.node_id = "node-000042"}); }

Method large() {
  MineClusterParams p;
  p.features.assign(1000, std::vector<double>(8, 0.25));
  return Method::make_MineCluster(std::move(p));
}

void BM_MsgpackBytesSmall(benchmark::State& st) {
  Method m = small();
  for (auto _ : st) benchmark::DoNotOptimize(method_msgpack_bytes(m));
}
BENCHMARK(BM_MsgpackBytesSmall);

void BM_MsgpackBytesLarge(benchmark::State& st) {
  Method m = large();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = method_msgpack_bytes(m);
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations() * n));
}
BENCHMARK(BM_MsgpackBytesLarge);

void BM_DecodeSmall(benchmark::State& st) {
  Bytes b = method_msgpack_bytes(small());
  for (auto _ : st) benchmark::DoNotOptimize(method_from_msgpack(b));
}
BENCHMARK(BM_DecodeSmall);

void BM_DecodeLastName(benchmark::State& st) {
  // The name at the end of the catalogue: worst case of the name match.
  Bytes b = method_msgpack_bytes(Method::make_MineCommunity(MineCommunityParams{}));
  for (auto _ : st) benchmark::DoNotOptimize(method_from_msgpack(b));
}
BENCHMARK(BM_DecodeLastName);

// A unit request by name: the cost must not depend on the name's place in
// the catalogue (GetNodes is index 3, DropNamedGraph 309).
void BM_DecodeUnitByName(benchmark::State& st) {
  Method m;
  ::ov::codec::type_of<Method>().enm->emplace(&m, std::uint32_t(st.range(0)));
  Bytes b = method_msgpack_bytes(m);
  st.SetLabel(std::string(method_name(std::uint32_t(st.range(0)))));
  for (auto _ : st) benchmark::DoNotOptimize(method_from_msgpack(b));
}
BENCHMARK(BM_DecodeUnitByName)->Arg(Method::kGetNodes)->Arg(Method::kDropNamedGraph)->Arg(Method::kPing);

void BM_DecodeLarge(benchmark::State& st) {
  Bytes b = method_msgpack_bytes(large());
  for (auto _ : st) benchmark::DoNotOptimize(method_from_msgpack(b));
  st.SetBytesProcessed(std::int64_t(st.iterations() * b.size()));
}
BENCHMARK(BM_DecodeLarge);

void BM_MethodName(benchmark::State& st) {
  Method m = small();
  for (auto _ : st) benchmark::DoNotOptimize(method_name(m));
}
BENCHMARK(BM_MethodName);

void BM_IndexOfName(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(method_index("FinanceProbabilityBacktestOverfit"));
}
BENCHMARK(BM_IndexOfName);

void BM_Descriptor(benchmark::State& st) {
  std::uint32_t i = 0;
  for (auto _ : st) {
    auto d = operation_descriptor(i);
    benchmark::DoNotOptimize(is_admin_scope(d.scope));
    i = (i + 1) % kMethodCount;
  }
}
BENCHMARK(BM_Descriptor);

}  // namespace
