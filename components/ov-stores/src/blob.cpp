#include "ov/stores/blob.hpp"
#include "ov/util/text.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ov/kvs/kvs.hpp"
#include "ov/util/crypto.hpp"

namespace ov::stores {

namespace {

constexpr const char* kChunks = "cas_chunks";
constexpr const char* kBlobs = "cas_blobs";
constexpr const char* kRefs = "cas_refcount";

using Clock = std::chrono::steady_clock;

std::string encode_count(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

Result<std::uint64_t> decode_count(std::string_view digest, std::string_view v) {
  if (v.size() != 8) return Error("blob store: malformed reference count stored for " + std::string(digest));
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v[i]);
  return n;
}

// A digest that the store could never have stored names nothing.
bool storable(std::string_view digest) { return kvs::check_key(digest).ok(); }

// Runs tasks one at a time on its own thread. The store's writer lock
// belongs to the thread that began the write transaction and must be
// released by that same thread, while the open chunk group is begun by one
// caller and may be committed by another; so every step of the group runs
// here.
class GroupThread {
 public:
  GroupThread() : th_([this] { loop(); }) {}
  ~GroupThread() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    th_.join();
  }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        job = std::move(q_.front());
        q_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace

std::string sha256_hex(std::string_view data) { return util::digest_hex(util::sha256(data)); }

std::optional<std::uint64_t> parse_positive_setting(std::string_view t) {
  auto v = ov::util::parse_unsigned_decimal(t);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

BlobStoreSettings blob_store_settings_from(std::optional<std::string_view> cache_bytes,
                                           std::optional<std::string_view> group_chunks) {
  BlobStoreSettings s;
  if (cache_bytes) {
    if (auto n = parse_positive_setting(*cache_bytes)) s.cache_bytes = *n;
  }
  if (group_chunks) {
    if (auto n = parse_positive_setting(*group_chunks)) s.group_chunks = *n;
  }
  return s;
}

struct CasBlobStore::Impl {
  kvs::Store db;
  kvs::Table chunks, blobs, refs;
  BlobStoreSettings settings;

  // Guards the pending group and its count.
  mutable std::mutex lock;
  std::optional<kvs::WriteTxn> group;  // touched only on group_thread
  std::uint64_t pending = 0;
  std::unique_ptr<GroupThread> group_thread = std::make_unique<GroupThread>();

  // Recently committed manifests whose count was not touched since, and
  // recently put chunks; kept by collection during the grace period.
  std::mutex fresh_mu;
  std::unordered_map<std::string, Clock::time_point> fresh_blobs;
  std::unordered_map<std::string, Clock::time_point> fresh_chunks;
  std::size_t prune_at = 4096;
  std::vector<std::weak_ptr<const ChunkPinSource>> pin_sources;

  // Caller holds `lock`.
  Status flush_locked() {
    if (!group) {
      pending = 0;
      return {};
    }
    return group_thread->run([this]() -> Status {
      kvs::WriteTxn g = std::move(*group);
      group.reset();
      pending = 0;
      return g.commit(kvs::Durability::Immediate);
    });
  }

  // Steps 2-6 of put_chunk; runs on group_thread with `lock` held.
  Result<bool> insert_chunk(const std::string& digest, std::string_view data) {
    if (!group) {
      OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, db.begin_write());
      group.emplace(std::move(w));
      pending = 0;
    }
    OV_ASSIGN_OR_RETURN(bool present, group->contains(chunks, digest));
    if (!present) {
      OV_TRY(group->put(chunks, digest, data));
      ++pending;
    }
    if (pending >= settings.group_chunks) {
      kvs::WriteTxn g = std::move(*group);
      group.reset();
      pending = 0;
      OV_TRY(g.commit(kvs::Durability::Immediate));
    }
    return !present;
  }

  Status flush() {
    std::lock_guard<std::mutex> g(lock);
    return flush_locked();
  }

  // Commits the pending group and begins a write transaction before any
  // put_chunk can open a new group, which would hold the store's single
  // writer until it fills.
  Result<kvs::WriteTxn> begin_write_after_flush() {
    std::lock_guard<std::mutex> g(lock);
    OV_TRY(flush_locked());
    return db.begin_write();
  }

  bool grace_on() const { return settings.fresh_grace_ms > 0; }

  void prune_locked(Clock::time_point now) {
    auto grace = std::chrono::milliseconds(settings.fresh_grace_ms);
    for (auto* m : {&fresh_blobs, &fresh_chunks}) {
      for (auto it = m->begin(); it != m->end();) {
        if (now - it->second >= grace) {
          it = m->erase(it);
        } else {
          ++it;
        }
      }
    }
    prune_at = std::max<std::size_t>(4096, 2 * (fresh_blobs.size() + fresh_chunks.size()));
  }

  void note_fresh(std::unordered_map<std::string, Clock::time_point>& m, std::string_view digest) {
    if (!grace_on()) return;
    auto now = Clock::now();
    std::lock_guard<std::mutex> g(fresh_mu);
    m.insert_or_assign(std::string(digest), now);
    if (fresh_blobs.size() + fresh_chunks.size() >= prune_at) prune_locked(now);
  }

  void forget_fresh_blob(std::string_view digest) {
    if (!grace_on()) return;
    std::lock_guard<std::mutex> g(fresh_mu);
    fresh_blobs.erase(std::string(digest));
  }

  Result<std::uint64_t> adjust(std::string_view digest, int delta) {
    OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, begin_write_after_flush());
    OV_ASSIGN_OR_RETURN(std::optional<std::string> cur, w.get(refs, digest));
    std::uint64_t n = 0;
    if (cur) {
      OV_ASSIGN_OR_RETURN(n, decode_count(digest, *cur));
    }
    if (delta > 0) {
      if (n != UINT64_MAX) ++n;
    } else if (n > 0) {
      --n;
    }
    OV_TRY(w.put(refs, digest, encode_count(n)));
    OV_TRY(w.commit(kvs::Durability::Immediate));
    forget_fresh_blob(digest);
    return n;
  }
};

CasBlobStore::CasBlobStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CasBlobStore::~CasBlobStore() {
  if (impl_) (void)impl_->flush();
}

Result<std::shared_ptr<CasBlobStore>> open_blob_store(const std::string& dir, const BlobStoreSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  kvs::Options opt;
  opt.tables = {{kChunks, true}, {kBlobs, true}, {kRefs, true}};
  auto impl = std::make_unique<CasBlobStore::Impl>();
  OV_ASSIGN_OR_RETURN(impl->db, kvs::Store::open((std::filesystem::path(dir) / "blob.kvs").string(), opt));
  OV_ASSIGN_OR_RETURN(impl->chunks, impl->db.table(kChunks));
  OV_ASSIGN_OR_RETURN(impl->blobs, impl->db.table(kBlobs));
  OV_ASSIGN_OR_RETURN(impl->refs, impl->db.table(kRefs));
  impl->settings = settings;
  if (impl->settings.group_chunks == 0) impl->settings.group_chunks = 32;
  return std::make_shared<CasBlobStore>(std::move(impl));
}

Result<PutChunkResult> CasBlobStore::put_chunk(std::string_view data) {
  auto& x = *impl_;
  PutChunkResult out;
  out.digest = sha256_hex(data);
  x.note_fresh(x.fresh_chunks, out.digest);
  std::lock_guard<std::mutex> g(x.lock);
  OV_ASSIGN_OR_RETURN(out.newly_stored,
                      x.group_thread->run([&]() -> Result<bool> { return x.insert_chunk(out.digest, data); }));
  return out;
}

Result<std::optional<std::string>> CasBlobStore::get_chunk(std::string_view digest) {
  OV_TRY(impl_->flush());
  if (!storable(digest)) return std::optional<std::string>();
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, impl_->db.begin_read());
  return r.get(impl_->chunks, digest);
}

Status CasBlobStore::put_manifest(std::string_view digest, const BlobManifest& manifest) {
  OV_ASSIGN_OR_RETURN(std::string bytes, encode_blob_manifest_msgpack(manifest));
  // Noted before the write so that a collection that commits right after
  // this write already sees the blob as fresh.
  impl_->note_fresh(impl_->fresh_blobs, digest);
  OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, impl_->begin_write_after_flush());
  OV_TRY(w.put(impl_->blobs, digest, bytes));
  return w.commit(kvs::Durability::Immediate);
}

Result<std::optional<BlobManifest>> CasBlobStore::get_manifest(std::string_view digest) {
  OV_TRY(impl_->flush());
  if (!storable(digest)) return std::optional<BlobManifest>();
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, impl_->db.begin_read());
  OV_ASSIGN_OR_RETURN(std::optional<std::string> bytes, r.get(impl_->blobs, digest));
  if (!bytes) return std::optional<BlobManifest>();
  OV_ASSIGN_OR_RETURN(BlobManifest m, decode_blob_manifest_msgpack(*bytes));
  return std::optional<BlobManifest>(std::move(m));
}

Result<std::uint64_t> CasBlobStore::add_ref(std::string_view digest) { return impl_->adjust(digest, +1); }
Result<std::uint64_t> CasBlobStore::release_ref(std::string_view digest) { return impl_->adjust(digest, -1); }

Result<std::uint64_t> CasBlobStore::get_ref_count(std::string_view digest) {
  OV_TRY(impl_->flush());
  if (!storable(digest)) return std::uint64_t{0};
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, impl_->db.begin_read());
  OV_ASSIGN_OR_RETURN(std::optional<std::string> v, r.get(impl_->refs, digest));
  if (!v) return std::uint64_t{0};
  return decode_count(digest, *v);
}

Result<GcResult> CasBlobStore::collect_garbage() {
  auto& x = *impl_;
  OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, x.begin_write_after_flush());
  // Taken once this run holds the single writer: a put that was noted
  // later cannot have relied on a chunk this run removes, because its
  // lookup waits for this run to commit.
  std::unordered_set<std::string> fresh_blobs, fresh_chunks;
  {
    std::lock_guard<std::mutex> g(x.fresh_mu);
    if (x.grace_on()) {
      x.prune_locked(Clock::now());
      for (const auto& [d, t] : x.fresh_blobs) fresh_blobs.insert(d);
      for (const auto& [d, t] : x.fresh_chunks) fresh_chunks.insert(d);
    }
    std::erase_if(x.pin_sources, [](const auto& wp) { return wp.expired(); });
    for (const auto& wp : x.pin_sources) {
      if (auto src = wp.lock()) src->pinned_chunks(fresh_chunks);
    }
  }
  std::unordered_set<std::string> counted, dead;
  Status inner;
  OV_TRY(w.scan(x.refs, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
    auto n = decode_count(k, v);
    if (!n.ok()) {
      inner = n.error();
      return false;
    }
    counted.emplace(k);
    if (*n == 0) dead.emplace(k);
    return true;
  }));
  OV_TRY(inner);

  std::unordered_set<std::string> live_chunks;
  std::vector<std::string> dead_chunks;
  OV_TRY(w.scan(x.blobs, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
    std::string digest(k);
    if (!counted.count(digest)) dead.insert(digest);  // committed, never referenced
    if (fresh_blobs.count(digest)) dead.erase(digest);
    auto m = decode_blob_manifest_msgpack(v);
    if (!m.ok()) {
      inner = m.error();
      return false;
    }
    if (dead.count(digest)) {
      for (auto& c : m->chunks) dead_chunks.push_back(std::move(c));
    } else {
      for (auto& c : m->chunks) live_chunks.insert(std::move(c));
    }
    return true;
  }));
  OV_TRY(inner);
  for (const auto& d : fresh_blobs) dead.erase(d);

  GcResult res;
  for (const auto& d : dead) {
    if (!storable(d)) continue;
    OV_ASSIGN_OR_RETURN(bool had, w.del(x.blobs, d));
    if (had) ++res.blobs_removed;
    OV_TRY(w.del(x.refs, d));
  }
  std::unordered_set<std::string> removed;
  for (const auto& c : dead_chunks) {
    if (live_chunks.count(c) || fresh_chunks.count(c) || !storable(c)) continue;
    if (!removed.insert(c).second) continue;
    OV_ASSIGN_OR_RETURN(bool had, w.del(x.chunks, c));
    if (had) ++res.chunks_removed;
  }
  OV_TRY(w.commit(kvs::Durability::Immediate));
  return res;
}

Result<std::uint64_t> CasBlobStore::chunk_count() {
  OV_TRY(impl_->flush());
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, impl_->db.begin_read());
  return r.count(impl_->chunks);
}

Result<std::uint64_t> CasBlobStore::blob_count() {
  OV_TRY(impl_->flush());
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, impl_->db.begin_read());
  return r.count(impl_->blobs);
}

Status CasBlobStore::flush_pending_group() { return impl_->flush(); }

std::uint64_t CasBlobStore::pending_count() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->group ? impl_->pending : 0;
}

void CasBlobStore::add_pin_source(std::weak_ptr<const ChunkPinSource> source) {
  std::lock_guard<std::mutex> g(impl_->fresh_mu);
  impl_->pin_sources.push_back(std::move(source));
}

const BlobStoreSettings& CasBlobStore::settings() const { return impl_->settings; }

std::optional<std::string> read_blob_bytes(BlobStore& store, std::string_view digest) {
  auto m = store.get_manifest(digest);
  if (!m.ok() || !m->has_value()) return std::nullopt;
  std::string out;
  for (const auto& c : (*m)->chunks) {
    auto chunk = store.get_chunk(c);
    if (!chunk.ok() || !chunk->has_value()) return std::nullopt;
    out += **chunk;
  }
  return out;
}

}  // namespace ov::stores
