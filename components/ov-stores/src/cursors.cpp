#include "ov/stores/cursors.hpp"

#include <chrono>

namespace ov::stores {

std::uint64_t unix_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

BlobCursors::BlobCursors(std::shared_ptr<BlobStore> store, std::uint64_t ttl_secs, NowFn now)
    : store_(std::move(store)),
      ttl_secs_(ttl_secs == 0 ? kDefaultBlobCursorTtlSecs : ttl_secs),
      now_(std::move(now)),
      uploads_(std::make_unique<Shards<UploadCursor>>()),
      fetches_(std::make_unique<Shards<FetchCursor>>()) {}

std::size_t BlobCursors::shard_of(std::uint64_t id) {
  id ^= id >> 33;
  id *= 0xff51afd7ed558ccdULL;
  id ^= id >> 33;
  return static_cast<std::size_t>(id % kShards);
}

void BlobCursors::maybe_sweep() {
  // Every 64th new cursor sweeps idle ones, so abandoned transfers do not
  // pile up even without a periodic caller.
  if (next_cursor_id_.load(std::memory_order_relaxed) % 64 == 0) expire_idle(now_());
}

std::uint64_t BlobCursors::begin_upload(std::uint32_t chunk_size) {
  maybe_sweep();
  std::uint64_t id = next_cursor_id_.fetch_add(1);
  UploadCursor c;
  c.chunk_size = chunk_size;
  c.last_used_ms = now_();
  auto& s = (*uploads_)[shard_of(id)];
  std::lock_guard<std::mutex> g(s.mu);
  s.map.emplace(id, std::move(c));
  return id;
}

Result<std::uint32_t> BlobCursors::append_chunk(std::uint64_t id, std::string digest, std::uint64_t len) {
  auto& s = (*uploads_)[shard_of(id)];
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return Error("unknown upload cursor");
  auto& c = it->second;
  c.len += len;
  c.chunks.push_back(std::move(digest));
  c.chunk_lens.push_back(static_cast<std::uint32_t>(len));
  c.last_used_ms = now_();
  return static_cast<std::uint32_t>(c.chunks.size());
}

Result<BlobManifest> BlobCursors::take_upload(std::uint64_t id) {
  UploadCursor c;
  {
    auto& s = (*uploads_)[shard_of(id)];
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return Error("unknown upload cursor");
    c = std::move(it->second);
    s.map.erase(it);
  }
  BlobManifest m;
  m.chunks = std::move(c.chunks);
  m.chunk_lens = std::move(c.chunk_lens);
  m.len = c.len;
  m.chunk_size = c.chunk_size;
  return m;
}

Result<BlobManifest> BlobCursors::take_upload_pinned(std::uint64_t id) {
  UploadCursor c;
  {
    auto& s = (*uploads_)[shard_of(id)];
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return Error("unknown upload cursor");
    {
      // Pinned before the cursor leaves the map, so there is no moment in
      // which the chunks are pinned by neither.
      std::lock_guard<std::mutex> pg(commit_mu_);
      committing_[id] = it->second.chunks;
    }
    c = std::move(it->second);
    s.map.erase(it);
  }
  BlobManifest m;
  m.chunks = std::move(c.chunks);
  m.chunk_lens = std::move(c.chunk_lens);
  m.len = c.len;
  m.chunk_size = c.chunk_size;
  return m;
}

void BlobCursors::unpin_commit(std::uint64_t id) {
  std::lock_guard<std::mutex> g(commit_mu_);
  committing_.erase(id);
}

std::pair<std::uint64_t, std::uint32_t> BlobCursors::open_fetch(BlobManifest manifest) {
  maybe_sweep();
  std::uint64_t id = next_cursor_id_.fetch_add(1);
  auto n = static_cast<std::uint32_t>(manifest.chunks.size());
  FetchCursor c;
  c.manifest = std::move(manifest);
  c.last_used_ms = now_();
  auto& s = (*fetches_)[shard_of(id)];
  std::lock_guard<std::mutex> g(s.mu);
  s.map.emplace(id, std::move(c));
  return {id, n};
}

Result<std::string> BlobCursors::fetch_chunk_digest(std::uint64_t id, std::uint32_t idx) {
  auto& s = (*fetches_)[shard_of(id)];
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end()) return Error("unknown fetch cursor");
  auto& c = it->second;
  if (idx >= c.manifest.chunks.size()) return Error("chunk idx out of range");
  c.last_used_ms = now_();
  return c.manifest.chunks[idx];
}

void BlobCursors::close_fetch(std::uint64_t id) {
  auto& s = (*fetches_)[shard_of(id)];
  std::lock_guard<std::mutex> g(s.mu);
  s.map.erase(id);
}

std::size_t BlobCursors::expire_idle(std::uint64_t now_ms) {
  const std::uint64_t ttl_ms = ttl_secs_ > UINT64_MAX / 1000 ? UINT64_MAX : ttl_secs_ * 1000;
  auto idle = [&](std::uint64_t last) { return now_ms > last && now_ms - last > ttl_ms; };
  std::size_t dropped = 0;
  for (auto& s : *uploads_) {
    std::lock_guard<std::mutex> g(s.mu);
    dropped += std::erase_if(s.map, [&](const auto& kv) { return idle(kv.second.last_used_ms); });
  }
  for (auto& s : *fetches_) {
    std::lock_guard<std::mutex> g(s.mu);
    dropped += std::erase_if(s.map, [&](const auto& kv) { return idle(kv.second.last_used_ms); });
  }
  return dropped;
}

std::size_t BlobCursors::upload_count() const {
  std::size_t n = 0;
  for (auto& s : *uploads_) {
    std::lock_guard<std::mutex> g(s.mu);
    n += s.map.size();
  }
  return n;
}

void BlobCursors::pinned_chunks(std::unordered_set<std::string>& out) const {
  for (auto& s : *uploads_) {
    std::lock_guard<std::mutex> g(s.mu);
    for (const auto& [id, c] : s.map) out.insert(c.chunks.begin(), c.chunks.end());
  }
  std::lock_guard<std::mutex> g(commit_mu_);
  for (const auto& [id, chunks] : committing_) out.insert(chunks.begin(), chunks.end());
}

std::shared_ptr<BlobCursors> make_blob_cursors(std::shared_ptr<BlobStore> store, std::uint64_t ttl_secs,
                                               BlobCursors::NowFn now) {
  auto cas = std::dynamic_pointer_cast<CasBlobStore>(store);
  auto c = std::make_shared<BlobCursors>(std::move(store), ttl_secs, std::move(now));
  if (cas) cas->add_pin_source(std::weak_ptr<const ChunkPinSource>(c));
  return c;
}

std::size_t BlobCursors::fetch_count() const {
  std::size_t n = 0;
  for (auto& s : *fetches_) {
    std::lock_guard<std::mutex> g(s.mu);
    n += s.map.size();
  }
  return n;
}

std::uint64_t blob_begin(BlobCursors& c, std::uint32_t chunk_size) {
  return c.begin_upload(chunk_size == 0 ? kDefaultBlobChunkSize : chunk_size);
}

Result<std::uint32_t> blob_chunk_put(BlobCursors& c, std::uint64_t cursor, std::string_view data) {
  OV_ASSIGN_OR_RETURN(PutChunkResult r, c.store()->put_chunk(data));
  return c.append_chunk(cursor, std::move(r.digest), data.size());
}

Result<std::string> blob_commit(BlobCursors& c, std::uint64_t cursor) {
  OV_ASSIGN_OR_RETURN(BlobManifest m, c.take_upload_pinned(cursor));
  struct Unpin {
    BlobCursors& c;
    std::uint64_t id;
    ~Unpin() { c.unpin_commit(id); }
  } unpin{c, cursor};
  OV_ASSIGN_OR_RETURN(std::string bytes, encode_blob_manifest_msgpack(m));
  std::string digest = sha256_hex(bytes);
  OV_TRY(c.store()->put_manifest(digest, m));
  return digest;
}

Result<std::pair<std::uint64_t, std::uint32_t>> blob_fetch_begin(BlobCursors& c, std::string_view digest) {
  OV_ASSIGN_OR_RETURN(std::optional<BlobManifest> m, c.store()->get_manifest(digest));
  if (!m) return Error("unknown blob digest");
  return c.open_fetch(std::move(*m));
}

Result<std::string> blob_chunk_get(BlobCursors& c, std::uint64_t cursor, std::uint32_t idx) {
  OV_ASSIGN_OR_RETURN(std::string d, c.fetch_chunk_digest(cursor, idx));
  OV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, c.store()->get_chunk(d));
  if (!bytes) return Error("chunk missing from CAS");
  return std::move(*bytes);
}

void blob_fetch_end(BlobCursors& c, std::uint64_t cursor) { c.close_fetch(cursor); }

}  // namespace ov::stores
