// Blob store throughput with 1 MB blobs, and key-value put/get.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "ov/stores/blob.hpp"
#include "ov/stores/kv.hpp"

namespace {

std::filesystem::path fresh_dir(const char* tag) {
  auto p = std::filesystem::temp_directory_path() / (std::string("ov-stores-bench-") + tag + "-" +
                                                     std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p;
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// One blob = one 1 MB chunk + its manifest + one reference, as an upload
// with the default chunk size would store it.
void BM_BlobPut1MB(benchmark::State& state) {
  auto dir = fresh_dir("put");
  auto store = ov::stores::open_blob_store(dir.string(), ov::stores::BlobStoreSettings{});
  if (!store.ok()) {
    state.SkipWithError(store.message().c_str());
    return;
  }
  std::uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string data = random_bytes(1 << 20, seed++);
    state.ResumeTiming();
    auto c = (*store)->put_chunk(data);
    ov::stores::BlobManifest m{{c->digest}, {1u << 20}, 1u << 20, 1u << 20};
    std::string digest = ov::stores::sha256_hex(*ov::stores::encode_blob_manifest_msgpack(m));
    (void)(*store)->put_manifest(digest, m);
    (void)(*store)->add_ref(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlobPut1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlobGet1MB(benchmark::State& state) {
  auto dir = fresh_dir("get");
  auto store = ov::stores::open_blob_store(dir.string(), ov::stores::BlobStoreSettings{});
  std::vector<std::string> digests;
  for (int i = 0; i < 64; ++i) {
    std::string data = random_bytes(1 << 20, 1000 + i);
    auto c = (*store)->put_chunk(data);
    ov::stores::BlobManifest m{{c->digest}, {1u << 20}, 1u << 20, 1u << 20};
    std::string digest = ov::stores::sha256_hex(*ov::stores::encode_blob_manifest_msgpack(m));
    (void)(*store)->put_manifest(digest, m);
    digests.push_back(digest);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto bytes = ov::stores::read_blob_bytes(**store, digests[i++ % digests.size()]);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlobGet1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small chunks go through the grouped commit.
void BM_BlobPutSmallChunks(benchmark::State& state) {
  auto dir = fresh_dir("small");
  auto store = ov::stores::open_blob_store(dir.string(), ov::stores::BlobStoreSettings{});
  std::uint64_t n = 0;
  for (auto _ : state) (void)(*store)->put_chunk("chunk-" + std::to_string(n++));
  (void)(*store)->flush_pending_group();
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlobPutSmallChunks)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KvPutDurable(benchmark::State& state) {
  auto dir = fresh_dir("kv");
  auto kv = ov::stores::open_kv_store(dir.string());
  std::uint64_t n = 0;
  for (auto _ : state) (void)ov::stores::kv_put(*kv, "bench", "key" + std::to_string(n++), "value");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KvPutDurable)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KvGet(benchmark::State& state) {
  auto dir = fresh_dir("kvget");
  auto kv = ov::stores::open_kv_store(dir.string());
  for (int i = 0; i < 1000; ++i) (void)ov::stores::kv_put(*kv, "bench", "key" + std::to_string(i), "value");
  std::uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ov::stores::kv_get(*kv, "bench", "key" + std::to_string(n++ % 1000)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KvGet)->Unit(benchmark::kMicrosecond);

}  // namespace
