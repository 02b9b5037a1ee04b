// Content-addressed blob store: chunks stored once under the SHA-256 of
// their bytes, one manifest per blob, and a reference count per blob that
// decides what garbage collection removes. `CasBlobStore` keeps all three in
// `blob.kvs` (tables `cas_chunks`, `cas_blobs`, `cas_refcount`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ov/stores/store_records.hpp"
#include "ov/util/result.hpp"

namespace ov::stores {

// MessagePack map of the keys chunks, chunk_lens, len, chunk_size (in this
// order, shortest forms). The blob digest is the SHA-256 of these bytes.
Result<std::string> encode_blob_manifest_msgpack(const BlobManifest& m);
// Accepts the map form (any key order) and the array form of four fields.
Result<BlobManifest> decode_blob_manifest_msgpack(std::string_view bytes);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

struct PutChunkResult {
  std::string digest;
  bool newly_stored = false;
};

struct GcResult {
  std::uint64_t blobs_removed = 0;
  std::uint64_t chunks_removed = 0;
  bool operator==(const GcResult&) const = default;
};

// Thread-safe; every operation returns its result or an error text.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual Result<PutChunkResult> put_chunk(std::string_view data) = 0;
  virtual Result<std::optional<std::string>> get_chunk(std::string_view digest) = 0;
  virtual Status put_manifest(std::string_view digest, const BlobManifest& manifest) = 0;
  virtual Result<std::optional<BlobManifest>> get_manifest(std::string_view digest) = 0;
  virtual Result<std::uint64_t> add_ref(std::string_view digest) = 0;
  virtual Result<std::uint64_t> release_ref(std::string_view digest) = 0;
  virtual Result<std::uint64_t> get_ref_count(std::string_view digest) = 0;
  virtual Result<GcResult> collect_garbage() = 0;
  virtual Result<std::uint64_t> chunk_count() = 0;
  virtual Result<std::uint64_t> blob_count() = 0;
};

struct BlobStoreSettings {
  // Requested page-cache size; the store maps its file and leaves caching
  // to the operating system, so this is recorded only.
  std::uint64_t cache_bytes = 128ull << 20;
  // New chunks that share one durable commit.
  std::uint64_t group_chunks = 32;
  // A blob whose manifest was committed through this handle and whose count
  // was not touched since, and a chunk put through it, are kept by garbage
  // collection for this long, so that an upload in progress or a blob
  // committed but not yet referenced is not collected under its client.
  std::uint64_t fresh_grace_ms = 300'000;
};

// The settings from the texts of ORVANE_BLOB_CACHE_BYTES and
// ORVANE_BLOB_GROUP_CHUNKS (nullopt: unset): an optional "+" and decimal
// digits fitting 64 bits, not 0; anything else gives the default.
BlobStoreSettings blob_store_settings_from(std::optional<std::string_view> cache_bytes,
                                           std::optional<std::string_view> group_chunks);

// An optional "+" and decimal digits that fit 64 bits, not 0.
std::optional<std::uint64_t> parse_positive_setting(std::string_view text);

// Supplies chunk digests that garbage collection must keep although no
// surviving manifest lists them yet (the chunks of uploads in progress).
class ChunkPinSource {
 public:
  virtual ~ChunkPinSource() = default;
  virtual void pinned_chunks(std::unordered_set<std::string>& out) const = 0;
};

class CasBlobStore;

// Creates the directory, opens or creates `blob.kvs` in it and its three
// tables.
Result<std::shared_ptr<CasBlobStore>> open_blob_store(const std::string& dir, const BlobStoreSettings& settings);

class CasBlobStore final : public BlobStore {
 public:
  struct Impl;
  explicit CasBlobStore(std::unique_ptr<Impl> impl);
  // Commits the pending chunk group (an error of that commit is dropped).
  ~CasBlobStore() override;

  Result<PutChunkResult> put_chunk(std::string_view data) override;
  Result<std::optional<std::string>> get_chunk(std::string_view digest) override;
  Status put_manifest(std::string_view digest, const BlobManifest& manifest) override;
  Result<std::optional<BlobManifest>> get_manifest(std::string_view digest) override;
  Result<std::uint64_t> add_ref(std::string_view digest) override;
  Result<std::uint64_t> release_ref(std::string_view digest) override;
  Result<std::uint64_t> get_ref_count(std::string_view digest) override;
  Result<GcResult> collect_garbage() override;
  Result<std::uint64_t> chunk_count() override;
  Result<std::uint64_t> blob_count() override;

  // Commits the pending chunk group, if any.
  Status flush_pending_group();
  // Chunks inserted into the pending group so far (0 when none is open).
  std::uint64_t pending_count() const;
  // Collection also keeps what the source pins, while the source lives.
  void add_pin_source(std::weak_ptr<const ChunkPinSource> source);
  const BlobStoreSettings& settings() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The whole blob: its chunks joined in manifest order; none when the
// manifest or a chunk is missing or an operation fails.
std::optional<std::string> read_blob_bytes(BlobStore& store, std::string_view digest);

}  // namespace ov::stores
