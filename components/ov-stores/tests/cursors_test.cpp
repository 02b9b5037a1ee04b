#include "ov/stores/cursors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ov/util/testing/temp_dir.hpp"

using namespace ov::stores;
using ov::util::testing::TempDir;

namespace {

std::shared_ptr<CasBlobStore> open_store(const TempDir& dir, std::uint64_t grace_ms = 0) {
  BlobStoreSettings s;
  s.fresh_grace_ms = grace_ms;
  auto r = open_blob_store(dir.str(), s);
  EXPECT_TRUE(r.ok()) << r.message();
  return *r;
}

}  // namespace

TEST(BlobCursors, RegistryOperations) {
  TempDir dir;
  BlobCursors c(open_store(dir));
  auto up = c.begin_upload(64);
  EXPECT_EQ(up, 1u);
  EXPECT_EQ(*c.append_chunk(up, "d1", 10), 1u);
  EXPECT_EQ(*c.append_chunk(up, "d2", (1ull << 32) + 5), 2u);  // length kept in 32 bits
  EXPECT_EQ(*c.append_chunk(up, "d3", 0), 3u);
  auto m = c.take_upload(up);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->chunks, (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_EQ(m->chunk_lens, (std::vector<std::uint32_t>{10, 5, 0}));
  EXPECT_EQ(m->len, 10 + (1ull << 32) + 5);
  EXPECT_EQ(m->chunk_size, 64u);
  EXPECT_EQ(c.take_upload(up).message(), "unknown upload cursor");
  EXPECT_EQ(c.append_chunk(up, "d4", 1).message(), "unknown upload cursor");

  auto [fid, n] = c.open_fetch(BlobManifest{{"x", "y"}, {1, 1}, 2, 1});
  EXPECT_EQ(fid, 2u);  // ids are shared by both kinds
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(*c.fetch_chunk_digest(fid, 1), "y");
  EXPECT_EQ(*c.fetch_chunk_digest(fid, 0), "x");
  EXPECT_EQ(c.fetch_chunk_digest(fid, 2).message(), "chunk idx out of range");

  auto empty_up = c.begin_upload(7);
  EXPECT_EQ(c.fetch_chunk_digest(empty_up, 0).message(), "unknown fetch cursor");
  auto e = c.take_upload(empty_up);
  EXPECT_EQ(*e, (BlobManifest{{}, {}, 0, 7}));

  auto [eid, en] = c.open_fetch(BlobManifest{});
  EXPECT_EQ(en, 0u);
  EXPECT_EQ(c.fetch_chunk_digest(eid, 0).message(), "chunk idx out of range");

  c.close_fetch(fid);
  c.close_fetch(fid);
  c.close_fetch(999);
  EXPECT_EQ(c.fetch_chunk_digest(fid, 0).message(), "unknown fetch cursor");
}

TEST(BlobCursors, IdleCursorsExpire) {
  TempDir dir;
  std::uint64_t now = 1'000'000;
  BlobCursors c(open_store(dir), 10, [&] { return now; });
  auto idle_up = c.begin_upload(1);
  auto busy_up = c.begin_upload(1);
  auto [idle_fetch, n1] = c.open_fetch(BlobManifest{{"a"}, {1}, 1, 1});
  auto [busy_fetch, n2] = c.open_fetch(BlobManifest{{"a"}, {1}, 1, 1});
  now += 8'000;
  ASSERT_TRUE(c.append_chunk(busy_up, "d", 1).ok());
  ASSERT_TRUE(c.fetch_chunk_digest(busy_fetch, 0).ok());
  now += 2'000;  // exactly the TTL: not yet idle for longer
  EXPECT_EQ(c.expire_idle(now), 0u);
  now += 1;
  EXPECT_EQ(c.expire_idle(now), 2u);
  EXPECT_EQ(c.take_upload(idle_up).message(), "unknown upload cursor");
  EXPECT_EQ(c.fetch_chunk_digest(idle_fetch, 0).message(), "unknown fetch cursor");
  EXPECT_TRUE(c.take_upload(busy_up).ok());
  EXPECT_TRUE(c.fetch_chunk_digest(busy_fetch, 0).ok());
  now += 20'000;
  EXPECT_EQ(c.expire_idle(now), 1u);
  EXPECT_EQ(c.upload_count() + c.fetch_count(), 0u);
}

TEST(BlobTransfers, UploadFetchRefAndCollect) {
  TempDir dir;
  auto store = open_store(dir);
  auto c = make_blob_cursors(store);
  auto up = blob_begin(*c, 0);
  ASSERT_TRUE(blob_chunk_put(*c, up, "hello ").ok());
  ASSERT_TRUE(blob_chunk_put(*c, up, "world").ok());
  EXPECT_EQ(*blob_chunk_put(*c, up, "hello "), 3u);
  auto digest = blob_commit(*c, up);
  ASSERT_TRUE(digest.ok()) << digest.message();
  auto m = store->get_manifest(*digest);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->chunk_size, 2'097'152u);
  EXPECT_EQ((*m)->len, 17u);
  EXPECT_EQ(*digest, sha256_hex(*encode_blob_manifest_msgpack(**m)));
  EXPECT_EQ(*store->chunk_count(), 2u);  // the repeated chunk is stored once

  auto fetch = blob_fetch_begin(*c, *digest);
  ASSERT_TRUE(fetch.ok());
  EXPECT_EQ(fetch->second, 3u);
  std::string joined;
  for (std::uint32_t i = 0; i < fetch->second; ++i) joined += *blob_chunk_get(*c, fetch->first, i);
  EXPECT_EQ(joined, "hello worldhello ");
  blob_fetch_end(*c, fetch->first);
  EXPECT_EQ(blob_chunk_get(*c, fetch->first, 0).message(), "unknown fetch cursor");
  EXPECT_EQ(blob_fetch_begin(*c, sha256_hex("nothing")).message(), "unknown blob digest");
  EXPECT_EQ(blob_commit(*c, up).message(), "unknown upload cursor");

  ASSERT_TRUE(store->put_manifest("holey", BlobManifest{{sha256_hex("gone")}, {4}, 4, 4}).ok());
  auto hf = blob_fetch_begin(*c, "holey");
  EXPECT_EQ(blob_chunk_get(*c, hf->first, 0).message(), "chunk missing from CAS");

  ASSERT_EQ(*store->add_ref(*digest), 1u);
  EXPECT_EQ(store->collect_garbage()->blobs_removed, 1u);  // only "holey"
  ASSERT_EQ(*store->release_ref(*digest), 0u);
  EXPECT_EQ(*store->collect_garbage(), (GcResult{1, 2}));
  EXPECT_EQ(blob_fetch_begin(*c, *digest).message(), "unknown blob digest");
}

// An upload that reuses a chunk of a dying blob keeps that chunk, although
// its own manifest is not committed yet when the collection runs.
TEST(BlobTransfers, CollectionKeepsChunksOfUploadsInProgress) {
  TempDir dir;
  auto store = open_store(dir);  // no grace period: only the pins protect
  auto c = make_blob_cursors(store);
  auto first = blob_begin(*c, 4);
  ASSERT_TRUE(blob_chunk_put(*c, first, "reused").ok());
  auto old_digest = *blob_commit(*c, first);
  ASSERT_EQ(*store->add_ref(old_digest), 1u);
  ASSERT_EQ(*store->release_ref(old_digest), 0u);

  auto second = blob_begin(*c, 4);
  auto put = store->put_chunk("reused");
  ASSERT_FALSE(put->newly_stored);
  ASSERT_TRUE(c->append_chunk(second, put->digest, 6).ok());
  EXPECT_EQ(*store->collect_garbage(), (GcResult{1, 0}));

  auto new_digest = blob_commit(*c, second);
  ASSERT_TRUE(new_digest.ok());
  ASSERT_EQ(*store->add_ref(*new_digest), 1u);
  EXPECT_EQ(read_blob_bytes(*store, *new_digest), std::optional<std::string>("reused"));
  EXPECT_EQ(*store->collect_garbage(), (GcResult{0, 0}));
}
