// A data directory written by an earlier build opens and reads back
// unchanged: the committed fixture (tests/fixtures/stored-records) holds a
// blob store, the tenant catalogue, a shard file with embeddings and series,
// the time-series file and the truth-maintenance index, each written through
// the store's own writer. Every stored value must decode to what was written
// and encode again to exactly the bytes on disk.
//
// To write the fixture again (only ever from a build whose writers are known
// to write the stored format):
//   OV_STORED_RECORDS_FIXTURE_OUT=<dir> server_unit_tests \
//     --gtest_also_run_disabled_tests --gtest_filter='*WriteFixture*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ov/core/registry/semantic.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/kvs/kvs.hpp"
#include "ov/method/method.hpp"
#include "ov/stores/blob.hpp"
#include "ov/tsdb/store.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/testing/temp_dir.hpp"
#include "kvs_store/shard_tables.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/tenant_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace ks = ov::kvs_store;
using ov::server::persistence::KvsBackend;
using ov::server::persistence::WalFsyncPolicy;
using ov::server::shards::ShardAssignment;
using ov::server::shards::TenantCatalog;

// ---- what the fixture holds

const std::vector<std::pair<std::string, ShardAssignment>>& placements() {
  static const std::vector<std::pair<std::string, ShardAssignment>> v = {
      {"team:alpha", {0, std::nullopt}}, {"team:beta", {3, 200}}, {"team:gamma", {300, 70000}}};
  return v;
}

// Graph "g": embeddings and a series committed with its nodes.
const std::vector<ov::server::persistence::CrossmodalEmbedding>& embeddings() {
  static const std::vector<ov::server::persistence::CrossmodalEmbedding> v = {
      {"doc", {1.0f, 0.5f, -2.0f}}, {"d1", {0.0f, 1.0f, 0.25f}}, {"doc", {1.0f, 0.5f, -3.0f}}};
  return v;
}
const std::vector<std::string> kEmbeddedIds = {"doc", "d1"};
const std::vector<float> kEmbeddedData = {1.0f, 0.5f, -3.0f, 0.0f, 1.0f, 0.25f};

// Graph "h": embeddings written by a checkpoint of the in-memory store.
ov::core::SemanticStore checkpointed_store() {
  return ov::core::semantic_store_new({{"n0", {0.125f, -1.0f}}, {"n1", {3.0f, 4.0f}}, {"n2", {-0.0f, 1e-7f}}});
}

ov::tsdb::SeriesMeta shard_series_meta() { return {2, 1'000'000'000, {"cpu", "mem"}, 2, 5, 4'000'000'000}; }
std::vector<ov::tsdb::SeriesPoint> shard_series_points() { return {{5, {0.5, 1.5}}, {4'000'000'000, {2.0, -1.0}}}; }
ov::tsdb::SeriesMeta file_series_meta() { return {1, 3'600'000'000'000, {}, 3, 100, 300}; }
std::vector<ov::tsdb::SeriesPoint> file_series_points() { return {{100, {1.0}}, {200, {2.0}}, {300, {3.0}}}; }

const std::vector<std::string>& blob_chunks() {
  static const std::vector<std::string> v = {"alpha", "beta", std::string(300, 'z')};
  return v;
}

ov::doxal::TruthMaintenance tms_index() {
  using ov::doxal::MaterializationStatus;
  ov::doxal::TruthMaintenance t;
  auto& g = t.graphs["g"];
  g.materializations["d1"] = {"d1", {"doc"}, std::nullopt, MaterializationStatus::Fresh};
  g.materializations["d2"] = {"d2", {"doc", "run"}, "run", MaterializationStatus::Stale};
  g.materializations["d3"] = {"d3", {}, std::nullopt, MaterializationStatus::Retracted};
  g.dependents["doc"] = {"d1", "d2"};
  g.dependents["run"] = {"d2"};
  t.graphs["team:beta"].materializations["x"] = {"x", {"y"}, std::nullopt, MaterializationStatus::Fresh};
  t.graphs["team:beta"].dependents["y"] = {"x"};
  return t;
}

// ---- helpers

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every value of a table of a store file, by key.
std::map<std::string, std::string> table_values(const fs::path& file, const char* table) {
  std::map<std::string, std::string> out;
  auto store = ov::kvs::Store::open(file.string());
  EXPECT_TRUE(store.ok()) << file;
  if (!store.ok()) return out;
  auto txn = store->begin_read();
  auto tab = txn->table(table);
  EXPECT_TRUE(tab.ok()) << table;
  if (!tab.ok()) return out;
  EXPECT_TRUE(txn->scan(*tab, ov::kvs::Range::all(), [&](std::string_view k, std::string_view v) {
                   out.emplace(k, v);
                   return true;
                 }).ok());
  return out;
}

std::string manifest_digest(const ov::stores::BlobManifest& m) {
  return ov::stores::sha256_hex(*ov::stores::encode_blob_manifest_msgpack(m));
}

// ---- the writer (kept with the checks so both name the same values)

void write_fixture(const fs::path& dir) {
  fs::create_directories(dir);
  {
    auto cat = TenantCatalog::open(dir.string());
    ASSERT_TRUE(cat.ok()) << cat.message();
    for (const auto& [g, a] : placements()) ASSERT_TRUE((*cat)->assign(g, a.shard, a.node).ok());
  }
  {
    WalFsyncPolicy each;
    each.kind = WalFsyncPolicy::Kind::Each;
    auto b = KvsBackend::open(dir.string(), each, 1024, 1);
    ASSERT_TRUE(b.ok()) << b.message();
    ASSERT_TRUE((*b)->register_graph("g", "g", ov::server::persistence::GraphType::Team).ok());
    auto node = ov::method::Method::make_AddNode({"doc", {0x81, 0xa1, 'k', 0x01}});
    ov::server::persistence::CrossmodalMeasurement m{"s1", shard_series_meta().field_names, 2, 1'000'000'000,
                                                     shard_series_points()};
    ASSERT_TRUE((*b)->commit_crossmodal("g", {&node}, embeddings(), {}, {m}).ok());
    ks::GraphDump h;
    h.graph = h.name = "h";
    h.type = ks::GraphType::Agent;
    auto sem = ov::core::registry::encode_semantic_store(checkpointed_store());
    h.content.semantic.assign(sem.begin(), sem.end());
    ASSERT_TRUE((*b)->checkpoint_dumps({h}).ok());
    (*b)->shutdown_shard_writers();
  }
  {
    auto ts = ov::tsdb::open_series_store((dir / "series.kvs").string());
    ASSERT_TRUE(ts.ok());
    const auto meta = file_series_meta();
    ASSERT_TRUE(ov::tsdb::append_batch(*ts, "room.temp", 1, meta.bucket_ns, {}, file_series_points()).ok());
  }
  {
    auto blobs = ov::stores::open_blob_store(dir.string(), {});
    ASSERT_TRUE(blobs.ok()) << blobs.message();
    ov::stores::BlobManifest m;
    for (const auto& c : blob_chunks()) {
      auto put = (*blobs)->put_chunk(c);
      ASSERT_TRUE(put.ok());
      m.chunks.push_back(put->digest);
      m.chunk_lens.push_back(std::uint32_t(c.size()));
      m.len += c.size();
    }
    m.chunk_size = 300;
    ASSERT_TRUE((*blobs)->put_manifest(manifest_digest(m), m).ok());
    ASSERT_TRUE((*blobs)->flush_pending_group().ok());
  }
  ASSERT_TRUE(ov::doxal::save_tms_index(tms_index(), dir / "tms_index.msgpack").ok());
}

fs::path fixture_dir() { return fs::path(OV_SOURCE_DIR) / "tests" / "fixtures" / "stored-records"; }

class StoredRecordsRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores open their files for writing; work on a copy.
    ASSERT_TRUE(fs::exists(fixture_dir() / "catalog.kvs")) << fixture_dir();
    fs::copy(fixture_dir(), dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  ov::util::testing::TempDir tmp_{"stored-records"};
  const fs::path dir_ = tmp_.path;
};

}  // namespace

TEST(StoredRecordsFixture, DISABLED_WriteFixture) {
  const char* out = std::getenv("OV_STORED_RECORDS_FIXTURE_OUT");
  ASSERT_TRUE(out) << "set OV_STORED_RECORDS_FIXTURE_OUT to the directory to write";
  write_fixture(out);
}

TEST_F(StoredRecordsRestart, TenantCatalogueReadsBackUnchanged) {
  auto stored = table_values(dir_ / "catalog.kvs", "tenant_catalog");
  ASSERT_EQ(stored.size(), placements().size());
  for (const auto& [graph, a] : placements()) {
    SCOPED_TRACE(graph);
    EXPECT_EQ(ov::server::shards::decode_shard_assignment(stored[graph]), a);
    EXPECT_EQ(ov::server::shards::encode_shard_assignment(a), stored[graph]);
  }
  auto cat = TenantCatalog::open(dir_.string());
  ASSERT_TRUE(cat.ok()) << cat.message();
  for (const auto& [graph, a] : placements()) EXPECT_EQ((*cat)->lookup(graph), a) << graph;
}

TEST_F(StoredRecordsRestart, EmbeddingsAndShardSeriesReadBackUnchanged) {
  const fs::path shard = dir_ / "graph.kvs";
  auto semantic = table_values(shard, "semantic_store");
  ASSERT_EQ(semantic.size(), 2u);
  for (const auto& [key, bytes] : semantic) {
    // The writer thread's record and a checkpoint's carry the same format:
    // both readers take both.
    auto rec = ks::decode_vector_record(bytes);
    ASSERT_TRUE(rec) << ov::util::to_hex(bytes);
    EXPECT_EQ(ks::encode_vector_record(*rec), bytes);
    auto store = ov::core::registry::decode_semantic_store(ov::codec::as_bytes(bytes));
    ASSERT_TRUE(store) << store.error().message;
    auto again = ov::core::registry::encode_semantic_store(*store);
    EXPECT_EQ(std::string(again.begin(), again.end()), bytes);
    if (rec->ids == kEmbeddedIds) {
      EXPECT_EQ(rec->dim, 3u);
      EXPECT_EQ(rec->data, kEmbeddedData);
    } else {
      const auto want = checkpointed_store();
      EXPECT_EQ(rec->dim, want.dim);
      EXPECT_EQ(rec->ids, want.ids);
      EXPECT_EQ(rec->data, want.data);
    }
  }

  auto metas = table_values(shard, ov::tsdb::kSeriesMetaTable);
  ASSERT_EQ(metas.size(), 1u);
  auto meta = ov::tsdb::decode_series_meta(metas.begin()->second);
  ASSERT_TRUE(meta.ok()) << meta.message();
  EXPECT_EQ(*meta, shard_series_meta());
  EXPECT_EQ(*ov::tsdb::encode_series_meta(*meta), metas.begin()->second);

  // The backend serves the stored embeddings of each graph.
  WalFsyncPolicy each;
  each.kind = WalFsyncPolicy::Kind::Each;
  auto b = KvsBackend::open(dir_.string(), each, 1024, 1);
  ASSERT_TRUE(b.ok()) << b.message();
  auto g = (*b)->read_graph_dump("g");
  ASSERT_TRUE(g.ok() && *g);
  EXPECT_EQ(ks::decode_vector_record((*g)->semantic)->ids, kEmbeddedIds);
  auto points = ov::tsdb::query_range_in_txn((*b)->shard_store(0)->begin_read().value(), "s1", 0, 5'000'000'000);
  ASSERT_TRUE(points.ok());
  EXPECT_EQ(*points, shard_series_points());
  (*b)->shutdown_shard_writers();
}

TEST_F(StoredRecordsRestart, SeriesFileReadsBackUnchanged) {
  auto metas = table_values(dir_ / "series.kvs", ov::tsdb::kSeriesMetaTable);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(*ov::tsdb::encode_series_meta(file_series_meta()), metas.begin()->second);
  auto ts = ov::tsdb::open_series_store((dir_ / "series.kvs").string());
  ASSERT_TRUE(ts.ok());
  auto meta = ov::tsdb::get_series_meta(*ts, "room.temp");
  ASSERT_TRUE(meta.ok() && *meta);
  EXPECT_EQ(**meta, file_series_meta());
  auto points = ov::tsdb::ts_query_range(*ts, "room.temp", 0, 1000);
  ASSERT_TRUE(points.ok());
  EXPECT_EQ(*points, file_series_points());
}

TEST_F(StoredRecordsRestart, BlobStoreReadsBackUnchanged) {
  auto manifests = table_values(dir_ / "blob.kvs", "cas_blobs");
  ASSERT_EQ(manifests.size(), 1u);
  const auto& [digest, bytes] = *manifests.begin();
  // A blob's digest is the hash of its manifest's bytes.
  EXPECT_EQ(ov::stores::sha256_hex(bytes), digest);
  auto blobs = ov::stores::open_blob_store(dir_.string(), {});
  ASSERT_TRUE(blobs.ok()) << blobs.message();
  auto m = (*blobs)->get_manifest(digest);
  ASSERT_TRUE(m.ok() && *m) << (m.ok() ? "missing" : m.message());
  EXPECT_EQ(*ov::stores::encode_blob_manifest_msgpack(**m), bytes);
  EXPECT_EQ((*m)->chunk_size, 300u);
  std::string whole;
  for (const auto& c : (*m)->chunks) {
    auto chunk = (*blobs)->get_chunk(c);
    ASSERT_TRUE(chunk.ok() && *chunk);
    whole += **chunk;
  }
  std::string want;
  for (const auto& c : blob_chunks()) want += c;
  EXPECT_EQ(whole, want);
  EXPECT_EQ((*m)->len, want.size());
}

TEST_F(StoredRecordsRestart, TruthMaintenanceIndexReadsBackUnchanged) {
  const std::string bytes = read_file(dir_ / "tms_index.msgpack");
  const auto loaded = ov::doxal::load_tms_index(dir_ / "tms_index.msgpack");
  EXPECT_EQ(loaded, tms_index());
  auto again = ov::doxal::encode_tms_index(loaded);
  EXPECT_EQ(std::string(again.begin(), again.end()), bytes);
}
