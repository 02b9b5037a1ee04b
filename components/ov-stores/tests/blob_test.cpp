#include "ov/stores/blob.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ov/kvs/kvs.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::stores;
using ov::util::testing::TempDir;

namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::shared_ptr<CasBlobStore> open_store(const TempDir& dir, std::uint64_t group = 32, std::uint64_t grace_ms = 0) {
  BlobStoreSettings s;
  s.group_chunks = group;
  s.fresh_grace_ms = grace_ms;
  auto r = open_blob_store(dir.str(), s);
  EXPECT_TRUE(r.ok()) << r.message();
  return *r;
}

// Stores the parts as chunks and the blob's manifest; returns its digest.
std::string put_blob(BlobStore& st, const std::vector<std::string>& parts) {
  BlobManifest m;
  for (const auto& p : parts) {
    auto r = st.put_chunk(p);
    EXPECT_TRUE(r.ok());
    m.chunks.push_back(r->digest);
    m.chunk_lens.push_back(static_cast<std::uint32_t>(p.size()));
    m.len += p.size();
  }
  m.chunk_size = 4;
  std::string digest = sha256_hex(*encode_blob_manifest_msgpack(m));
  EXPECT_TRUE(st.put_manifest(digest, m).ok());
  return digest;
}

// Reads the committed chunk count through a separate handle.
std::uint64_t committed_chunks(const TempDir& dir) {
  auto db = ov::kvs::Store::open(dir.str() + "/blob.kvs");
  EXPECT_TRUE(db.ok());
  auto r = db->begin_read();
  return *r->count(*r->table("cas_chunks"));
}

}  // namespace

// A blob's digest is the hash of its manifest's bytes: they are a file
// format, captured here from the writer as it has always written them.
TEST(BlobManifestCodec, GoldenBytes) {
  auto times = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::vector<std::string> sixteen;
  std::vector<std::uint32_t> sixteen_lens;
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back(std::string(1, char('a' + i)));
    sixteen_lens.push_back(std::uint32_t(i * 100));
  }
  struct Golden {
    BlobManifest m;
    std::string hex;
  } const golden[] = {
      {{}, "84a66368756e6b7390aa6368756e6b5f6c656e7390a36c656e00aa6368756e6b5f73697a6500"},
      {{{std::string(32, 'd')}, {70000}, 70000, 2097152},
       "84a66368756e6b7391d920" + times("64", 32) +
           "aa6368756e6b5f6c656e7391ce00011170a36c656ece00011170aa6368756e6b5f73697a65ce00200000"},
      {{sixteen, sixteen_lens, 12000, 0},
       "84a66368756e6b73dc0010a161a162a163a164a165a166a167a168a169a16aa16ba16ca16da16ea16fa170aa6368756e6b5f6c656e73"
       "dc00100064ccc8cd012ccd0190cd01f4cd0258cd02bccd0320cd0384cd03e8cd044ccd04b0cd0514cd0578cd05dc"
       "a36c656ecd2ee0aa6368756e6b5f73697a6500"},
      {{{"x", "y"}, {1, 2}, 5000000000ull, 0},
       "84a66368756e6b7392a178a179aa6368756e6b5f6c656e73920102a36c656ecf000000012a05f200aa6368756e6b5f73697a6500"},
  };
  for (const auto& g : golden) {
    auto enc = encode_blob_manifest_msgpack(g.m);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(ov::util::to_hex(*enc), g.hex);
    EXPECT_EQ(*decode_blob_manifest_msgpack(*enc), g.m);
  }
}

TEST(BlobManifestCodec, ExactBytesAndBothForms) {
  BlobManifest m{{"ab"}, {300}, 300, 7};
  auto enc = encode_blob_manifest_msgpack(m);
  ASSERT_TRUE(enc.ok());
  const std::string want =
      "\x84\xa6" "chunks" "\x91\xa2" "ab" "\xaa" "chunk_lens" "\x91\xcd\x01\x2c"
      "\xa3" "len" "\xcd\x01\x2c" "\xaa" "chunk_size" "\x07";
  EXPECT_EQ(*enc, want);
  EXPECT_EQ(*decode_blob_manifest_msgpack(*enc), m);

  // Map keys in another order, with an unknown key, and the array form.
  const std::string reordered = "\x85\xa3" "len" "\xcd\x01\x2c" "\xa5" "extra" "\x92\x01\xa1x"
                                "\xaa" "chunk_size" "\x07" "\xa6" "chunks" "\x91\xa2" "ab"
                                "\xaa" "chunk_lens" "\x91\xcd\x01\x2c";
  EXPECT_EQ(*decode_blob_manifest_msgpack(reordered), m);
  const std::string array = "\x94\x91\xa2" "ab" "\x91\xcd\x01\x2c\xcd\x01\x2c\x07";
  EXPECT_EQ(*decode_blob_manifest_msgpack(array), m);
}

TEST(BlobManifestCodec, DecodeErrors) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x83\xa6" "chunks" "\x90\xaa" "chunk_lens" "\x90\xa3" "len" "\x00"s, "missing field `chunk_size`"},
      {"\x85\xa6" "chunks" "\x90\xaa" "chunk_lens" "\x90\xa3" "len" "\x00\xa3" "len" "\x01"
       "\xaa" "chunk_size" "\x00"s,
       "duplicate field `len`"},
      {"\x93\x90\x90\x00"s, "invalid length 3, expected struct BlobManifest with 4 elements"},
      {"\x84\xa6" "chunks", "IO error while reading marker: failed to fill whole buffer"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"\xa3" "abc", "invalid type: string \"abc\", expected struct BlobManifest"},
      {"\x94\x90\x91\xce\x00\x00\x00\x01\x00\x00"s, ""},  // fine
      {"\x94\x90\x91\xcf\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"s, "invalid value: integer `4294967296`, expected u32"},
      {"\x94\xdd\xff\xff\xff\xff", "IO error while reading marker: failed to fill whole buffer"},
      // chunk_lens may be left out; the other fields may not
      {"\x83\xa6" "chunks" "\x90\xa3" "len" "\x00\xaa" "chunk_size" "\x00"s, ""},
      {"\x82\xa6" "chunks" "\x90\xaa" "chunk_size" "\x00"s, "missing field `len`"},
      {"\x81\xaa" "chunk_size" "\x00"s, "missing field `chunks`"},
      // fields by index, and an unknown index skipped
      {"\x85\x00\x90\x01\x90\x02\x00\x03\x00\x09\xc0"s, ""},
      // the array form names the position of the first missing field
      {"\x91\x91\xa1" "a"s, "invalid length 2, expected struct BlobManifest with 4 elements"},
      {"\x92\x91\xa1" "a" "\x91\x01"s, "invalid length 2, expected struct BlobManifest with 4 elements"},
      {"\x95\x91\xa1" "a" "\x91\x01\x01\x01\x00"s, "array had incorrect length, expected 4"},
      {"\x90"s, "invalid length 0, expected struct BlobManifest with 4 elements"},
      {"\xc4\x00"s, "invalid length 0, expected struct BlobManifest with 4 elements"},
      // nesting in a skipped value is bounded by the reader's budget of 1024
      {"\x84\xa1x" + std::string(1100, '\x91') + "\xc0"s, "depth limit exceeded"},
      {"\x84\xa1x" + std::string(1000, '\x91') + "\xc0"
       "\xa6" "chunks" "\x90\xa3" "len" "\x00\xaa" "chunk_size" "\x00"s, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_blob_manifest_msgpack(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.want);
    }
  }
}

TEST(BlobStoreSettings, ParsesPositiveDecimalsOnly) {
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {{"1", 1}, {"+5", 5}, {"0", 32}, {"abc", 32}, {"", 32}, {"-3", 32}, {"++2", 32},
               {" 7", 32}, {"99999999999999999999", 32}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(blob_store_settings_from(std::nullopt, c.value).group_chunks, c.want) << c.value;
    EXPECT_EQ(blob_store_settings_from(c.value, std::nullopt).cache_bytes, c.want == 32 ? 128ull << 20 : c.want)
        << c.value;
  }
  EXPECT_EQ(blob_store_settings_from(std::nullopt, std::nullopt).group_chunks, 32u);
  EXPECT_EQ(blob_store_settings_from(std::nullopt, std::nullopt).cache_bytes, 128ull << 20);
}

TEST(CasBlobStore, ChunksAreStoredOnceAndGrouped) {
  TempDir dir;
  auto st = open_store(dir, 3);
  EXPECT_EQ(*st->chunk_count(), 0u);
  EXPECT_EQ(*st->blob_count(), 0u);

  auto a1 = st->put_chunk("alpha");
  auto a2 = st->put_chunk("alpha");
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(a1->digest, sha256_hex("alpha"));
  EXPECT_EQ(a1->digest, a2->digest);
  EXPECT_TRUE(a1->newly_stored);
  EXPECT_FALSE(a2->newly_stored);
  EXPECT_EQ(st->pending_count(), 1u);
  EXPECT_EQ(committed_chunks(dir), 0u);  // not durable yet

  ASSERT_TRUE(st->put_chunk("beta").ok());
  EXPECT_EQ(st->pending_count(), 2u);
  ASSERT_TRUE(st->put_chunk("gamma").ok());  // third new chunk fills the group
  EXPECT_EQ(st->pending_count(), 0u);
  EXPECT_EQ(committed_chunks(dir), 3u);

  auto e = st->put_chunk("");
  EXPECT_EQ(e->digest, kEmptyDigest);
  EXPECT_EQ(st->pending_count(), 1u);
  // Any other operation commits the open group first.
  auto got = st->get_chunk(kEmptyDigest);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<std::string>(""));
  EXPECT_EQ(st->pending_count(), 0u);
  EXPECT_EQ(*st->chunk_count(), 4u);

  EXPECT_EQ(*st->get_chunk(sha256_hex("missing")), std::nullopt);
  std::string upper = a1->digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*st->get_chunk(upper), std::nullopt);
  EXPECT_EQ(*st->get_chunk(""), std::nullopt);
}

TEST(CasBlobStore, GroupOfOneCommitsEveryNewChunk) {
  TempDir dir;
  auto st = open_store(dir, 1);
  ASSERT_TRUE(st->put_chunk("x").ok());
  EXPECT_EQ(st->pending_count(), 0u);
  EXPECT_EQ(committed_chunks(dir), 1u);
}

TEST(CasBlobStore, ManifestsAndCounts) {
  TempDir dir;
  auto st = open_store(dir);
  BlobManifest m1{{sha256_hex("a")}, {1}, 1, 4};
  BlobManifest m2{{sha256_hex("b")}, {1}, 1, 4};
  ASSERT_TRUE(st->put_manifest("d", m1).ok());
  ASSERT_TRUE(st->put_manifest("d", m2).ok());  // replaces
  EXPECT_EQ(*st->blob_count(), 1u);
  EXPECT_EQ(**st->get_manifest("d"), m2);
  EXPECT_EQ(*st->get_manifest("nope"), std::nullopt);

  EXPECT_EQ(*st->get_ref_count("d"), 0u);
  EXPECT_EQ(*st->add_ref("d"), 1u);
  EXPECT_EQ(*st->add_ref("d"), 2u);
  EXPECT_EQ(*st->release_ref("d"), 1u);
  EXPECT_EQ(*st->release_ref("d"), 0u);
  EXPECT_EQ(*st->release_ref("d"), 0u);  // never below zero
  EXPECT_EQ(*st->release_ref("never"), 0u);
  EXPECT_EQ(*st->add_ref("no-manifest"), 1u);
}

TEST(CasBlobStore, GarbageCollection) {
  TempDir dir;
  auto st = open_store(dir);
  EXPECT_EQ(*st->collect_garbage(), (GcResult{0, 0}));

  auto a = put_blob(*st, {"shared", "only-a1", "only-a2"});
  auto b = put_blob(*st, {"shared", "only-b"});
  auto c = put_blob(*st, {"only-c"});  // committed, never referenced
  ASSERT_EQ(*st->add_ref(a), 1u);
  ASSERT_EQ(*st->add_ref(b), 1u);
  ASSERT_EQ(*st->release_ref(a), 0u);
  ASSERT_EQ(*st->release_ref("counted-only"), 0u);  // a zero entry without manifest
  ASSERT_EQ(*st->add_ref("kept-entry"), 1u);        // keeps nothing alive, stays
  EXPECT_EQ(*st->chunk_count(), 5u);

  // a (count 0) and c (no count) go, with the chunks only they list;
  // "shared" stays because b lists it.
  EXPECT_EQ(*st->collect_garbage(), (GcResult{2, 3}));
  EXPECT_EQ(*st->blob_count(), 1u);
  EXPECT_EQ(*st->chunk_count(), 2u);
  EXPECT_EQ(read_blob_bytes(*st, b), std::optional<std::string>("sharedonly-b"));
  EXPECT_EQ(read_blob_bytes(*st, a), std::nullopt);
  EXPECT_EQ(*st->get_ref_count("counted-only"), 0u);
  EXPECT_EQ(*st->get_ref_count("kept-entry"), 1u);
  EXPECT_EQ(*st->collect_garbage(), (GcResult{0, 0}));

  // A chunk named by no manifest is never collected.
  ASSERT_TRUE(st->put_chunk("loose").ok());
  EXPECT_EQ(*st->collect_garbage(), (GcResult{0, 0}));
  EXPECT_EQ(*st->chunk_count(), 3u);
}

TEST(CasBlobStore, UndecodableManifestFailsCollectionWithoutChanges) {
  TempDir dir;
  auto st = open_store(dir);
  auto a = put_blob(*st, {"one"});  // unreferenced: would be collected
  {
    auto db = ov::kvs::Store::open(dir.str() + "/blob.kvs");
    ASSERT_TRUE(db->update([](ov::kvs::WriteTxn& w) {
                    return w.put(*w.table("cas_blobs"), "bad", "\xc1");
                  }).ok());
  }
  auto r = st->collect_garbage();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(*st->blob_count(), 2u);
  EXPECT_EQ(*st->chunk_count(), 1u);
  EXPECT_FALSE(st->get_manifest("bad").ok());
  EXPECT_TRUE(read_blob_bytes(*st, a).has_value());
}

TEST(CasBlobStore, ReadBlobBytesNeedsEveryChunk) {
  TempDir dir;
  auto st = open_store(dir);
  auto a = put_blob(*st, {"ab", "", "cd"});
  EXPECT_EQ(read_blob_bytes(*st, a), std::optional<std::string>("abcd"));
  BlobManifest holey{{sha256_hex("ab"), sha256_hex("absent")}, {2, 6}, 8, 4};
  ASSERT_TRUE(st->put_manifest("holey", holey).ok());
  EXPECT_EQ(read_blob_bytes(*st, "holey"), std::nullopt);
  EXPECT_EQ(read_blob_bytes(*st, "unknown"), std::nullopt);
}

TEST(CasBlobStore, ChunksSurviveReopen) {
  TempDir dir;
  std::string a;
  {
    auto st = open_store(dir, 1000);
    a = put_blob(*st, {"persisted"});
    ASSERT_TRUE(st->put_chunk("pending-at-close").ok());  // the last handle flushes it
  }
  auto st = open_store(dir);
  EXPECT_EQ(read_blob_bytes(*st, a), std::optional<std::string>("persisted"));
  EXPECT_EQ(*st->get_chunk(sha256_hex("pending-at-close")), std::optional<std::string>("pending-at-close"));
}

// A blob that was just committed but not yet referenced is not collected by
// a collection that runs before its client takes the reference.
TEST(CasBlobStore, FreshBlobSurvivesCollectionUntilItsCountIsUsed) {
  TempDir dir;
  auto st = open_store(dir, 32, 60'000);
  auto a = put_blob(*st, {"fresh-1", "fresh-2"});
  EXPECT_EQ(*st->collect_garbage(), (GcResult{0, 0}));
  EXPECT_TRUE(read_blob_bytes(*st, a).has_value());
  ASSERT_EQ(*st->add_ref(a), 1u);
  ASSERT_EQ(*st->release_ref(a), 0u);
  EXPECT_EQ(*st->collect_garbage(), (GcResult{1, 0}));  // chunks still fresh
  EXPECT_EQ(read_blob_bytes(*st, a), std::nullopt);
}

TEST(CasBlobStore, ConcurrentReferencesAndCollection) {
  TempDir dir;
  auto st = open_store(dir, 4, 60'000);
  std::atomic<bool> done{false};
  std::thread gc([&] {
    while (!done.load()) ASSERT_TRUE(st->collect_garbage().ok());
  });
  std::vector<std::thread> writers;
  std::vector<std::string> digests(4);
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::string payload = "writer-" + std::to_string(t);
      digests[t] = put_blob(*st, {payload, "common", payload + "-tail"});
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(st->add_ref(digests[t]).ok());
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(st->release_ref(digests[t]).ok());
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  gc.join();
  ASSERT_TRUE(st->collect_garbage().ok());
  for (int t = 0; t < 4; ++t) {
    std::string payload = "writer-" + std::to_string(t);
    EXPECT_EQ(*st->get_ref_count(digests[t]), 10u);
    EXPECT_EQ(read_blob_bytes(*st, digests[t]), std::optional<std::string>(payload + "common" + payload + "-tail"));
  }
}

TEST(CasBlobStore, WritersDoNotWaitBehindAnOpenGroup) {
  TempDir dir;
  auto st = open_store(dir, 1'000'000);
  std::atomic<bool> stop{false};
  std::thread chunker([&] {
    for (int i = 0; !stop.load(); ++i) ASSERT_TRUE(st->put_chunk("c" + std::to_string(i)).ok());
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(st->add_ref("x").ok());
    ASSERT_TRUE(st->put_manifest("m", BlobManifest{}).ok());
  }
  stop = true;
  chunker.join();
  EXPECT_EQ(*st->get_ref_count("x"), 50u);
}
