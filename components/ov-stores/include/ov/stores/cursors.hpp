// Registry of blob transfers in progress: upload cursors collect the
// digests of the chunks a client sends, fetch cursors hold the manifest of
// a blob being read. Memory only; the chunks themselves go to the blob
// store as they arrive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "ov/stores/blob.hpp"

namespace ov::stores {

struct UploadCursor {
  std::vector<std::string> chunks;
  std::vector<std::uint32_t> chunk_lens;
  std::uint64_t len = 0;
  std::uint64_t last_used_ms = 0;
  std::uint32_t chunk_size = 0;
};

struct FetchCursor {
  BlobManifest manifest;
  std::uint64_t last_used_ms = 0;
};

inline constexpr std::uint64_t kDefaultBlobCursorTtlSecs = 300;
inline constexpr std::uint32_t kDefaultBlobChunkSize = 2 * 1024 * 1024;


// Milliseconds since 1970-01-01 UTC; 0 for a clock before it.
std::uint64_t unix_now_ms();

class BlobCursors final : public ChunkPinSource {
 public:
  using NowFn = std::function<std::uint64_t()>;

  // Cursors idle for longer than ttl_secs are dropped by expire_idle, which
  // also runs now and then when cursors are created.
  BlobCursors(std::shared_ptr<BlobStore> store, std::uint64_t ttl_secs = kDefaultBlobCursorTtlSecs,
              NowFn now = unix_now_ms);

  const std::shared_ptr<BlobStore>& store() const { return store_; }
  std::uint64_t ttl_secs() const { return ttl_secs_; }

  std::uint64_t begin_upload(std::uint32_t chunk_size);
  // Number of chunks the cursor holds afterwards, or "unknown upload cursor".
  Result<std::uint32_t> append_chunk(std::uint64_t id, std::string digest, std::uint64_t len);
  // Removes the cursor and returns its manifest, or "unknown upload cursor".
  Result<BlobManifest> take_upload(std::uint64_t id);
  // take_upload whose chunks stay pinned against collection until
  // unpin_commit(id), so they survive until the manifest is committed.
  Result<BlobManifest> take_upload_pinned(std::uint64_t id);
  void unpin_commit(std::uint64_t id);
  // (cursor id, number of chunks).
  std::pair<std::uint64_t, std::uint32_t> open_fetch(BlobManifest manifest);
  // "chunk idx out of range" or "unknown fetch cursor" on failure.
  Result<std::string> fetch_chunk_digest(std::uint64_t id, std::uint32_t idx);
  // Unknown ids are ignored.
  void close_fetch(std::uint64_t id);

  // Drops cursors whose last use is more than the TTL before `now_ms`;
  // returns how many were dropped.
  std::size_t expire_idle(std::uint64_t now_ms);
  std::size_t upload_count() const;
  // The chunks of every upload in progress.
  void pinned_chunks(std::unordered_set<std::string>& out) const override;
  std::size_t fetch_count() const;

 private:
  static constexpr std::size_t kShards = 16;
  template <class V>
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, V> map;
  };
  template <class V>
  using Shards = std::array<Shard<V>, kShards>;

  static std::size_t shard_of(std::uint64_t id);
  void maybe_sweep();

  std::shared_ptr<BlobStore> store_;
  std::uint64_t ttl_secs_;
  NowFn now_;
  std::unique_ptr<Shards<UploadCursor>> uploads_;
  std::unique_ptr<Shards<FetchCursor>> fetches_;
  std::atomic<std::uint64_t> next_cursor_id_{1};
  mutable std::mutex commit_mu_;
  std::unordered_map<std::uint64_t, std::vector<std::string>> committing_;
};

// A registry over the store; when the store is a CasBlobStore, its
// collection keeps the chunks of uploads in progress.
std::shared_ptr<BlobCursors> make_blob_cursors(std::shared_ptr<BlobStore> store,
                                               std::uint64_t ttl_secs = kDefaultBlobCursorTtlSecs,
                                               BlobCursors::NowFn now = unix_now_ms);

// The steps of the blob requests over the registry and its store.
// BlobBegin: chunk_size 0 means 2 MiB.
std::uint64_t blob_begin(BlobCursors& c, std::uint32_t chunk_size);
// BlobChunkPut: stores the chunk, then appends it; returns the chunk count.
Result<std::uint32_t> blob_chunk_put(BlobCursors& c, std::uint64_t cursor, std::string_view data);
// BlobCommit: the blob digest (SHA-256 of the encoded manifest).
Result<std::string> blob_commit(BlobCursors& c, std::uint64_t cursor);
// BlobFetchBegin: (cursor, chunk count), or "unknown blob digest".
Result<std::pair<std::uint64_t, std::uint32_t>> blob_fetch_begin(BlobCursors& c, std::string_view digest);
// BlobChunkGet: the chunk bytes, or "chunk missing from CAS".
Result<std::string> blob_chunk_get(BlobCursors& c, std::uint64_t cursor, std::uint32_t idx);
void blob_fetch_end(BlobCursors& c, std::uint64_t cursor);

}  // namespace ov::stores
