#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "ov/util/text.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <variant>

#include "ov/method/method.hpp"
#include "ov/util/log.hpp"
#include "persist/apply_order.hpp"
#include "persist/test_points.hpp"
#include "server/config/settings_table.hpp"
#include "server/persistence/kvs_backend/shard_writer.hpp"

namespace ov::server::persistence {

namespace fs = std::filesystem;
namespace ks = ov::kvs_store;
using method::Method;
using namespace shard_writer;

namespace {

constexpr std::string_view kTarget = "orvane::server::persistence::kvs_backend";
constexpr std::string_view kGone = "kvs writer thread is gone";

// Read in full expressions only: the view lives as long as the temporary.
std::optional<std::string> env(const char* name) { return setting_text(name); }

std::string_view trim(std::string_view s) { return ov::util::trim_ascii_ws(s); }

}  // namespace

// ------------------------------------------------------------------ settings

std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return ov::util::parse_unsigned_decimal(trim(*text));
}

WalFsyncPolicy parse_wal_fsync_policy(std::optional<std::string_view> text) {
  if (!text) return ov::persist::parse_wal_fsync_policy(nullptr);
  return ov::persist::parse_wal_fsync_policy(std::string(*text).c_str());
}

WalFsyncPolicy wal_fsync_policy_from_env() { return parse_wal_fsync_policy(env("ORVANE_WAL_FSYNC")); }

GroupCommitSettings group_commit_settings_from_env() {
  GroupCommitSettings g;
  if (auto v = parse_unsigned_setting(env("ORVANE_KVS_GROUP_LINGER_US")))
    g.linger = std::chrono::microseconds(std::min<std::uint64_t>(*v, 60'000'000));
  if (auto v = parse_unsigned_setting(env("ORVANE_KVS_GROUP_SHALLOW")))
    g.shallow = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, 1, 4096));
  return g;
}

std::uint64_t flush_threshold_from_env(std::uint64_t c) {
  auto v = parse_unsigned_setting(env("ORVANE_KVS_FLUSH_THRESHOLD"));
  if (v && *v > 0) return std::clamp<std::uint64_t>(*v, 64, 1048576);
  return std::clamp<std::uint64_t>(c / 2, 256, 16384);
}

std::uint32_t default_shard_count(unsigned p) {
  if (p == 0) return 1;
  return std::clamp<std::uint32_t>(p / 2, 1, 8);
}

std::size_t shard_index_for_name(std::string_view name, std::size_t k) {
  if (k <= 1) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h % k);
}

std::vector<ov::tsdb::SeriesPoint> points_missing_from_served(const std::vector<ov::tsdb::SeriesPoint>& durable,
                                                             const std::vector<ov::tsdb::SeriesPoint>& served) {
  auto key = [](const ov::tsdb::SeriesPoint& p) {
    std::string k(reinterpret_cast<const char*>(&p.ts), sizeof p.ts);
    for (double v : p.values) k.append(reinterpret_cast<const char*>(&v), sizeof v);  // bit patterns
    return k;
  };
  std::map<std::string, std::uint64_t> counts;
  for (const auto& p : served) ++counts[key(p)];
  std::vector<ov::tsdb::SeriesPoint> out;
  for (const auto& p : durable) {
    auto it = counts.find(key(p));
    if (it != counts.end() && it->second > 0)
      --it->second;
    else
      out.push_back(p);
  }
  return out;
}

Result<std::shared_ptr<KvsBackend>> open_kvs_backend(const std::string& dir, WalFsyncPolicy policy,
                                                     std::uint64_t queue_capacity, std::uint64_t requested_shards) {
  return KvsBackend::open(dir, policy, queue_capacity, requested_shards);
}
Result<std::shared_ptr<KvsBackend>> open_kvs_backend_from_env(const std::string& dir, WalFsyncPolicy policy,
                                                              std::uint64_t queue_capacity) {
  return KvsBackend::open_from_env(dir, policy, queue_capacity);
}

struct KvsShard {
  std::string path;
  kvs::Store store;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  persist::AtRestKeyHandle key;
  std::mutex writer_mu;
  std::optional<std::thread> writer;
};

namespace {

// The shared reader caches the key for the process; the backend reads it at
// every open so a reopened backend follows the current setting.
persist::AtRestKeyHandle at_rest_key_now() {
  const auto v = setting_text("ORVANE_ENCRYPTION_KEY");
  if (!v || v->empty()) return nullptr;
  return std::make_shared<const persist::AtRestKey>(persist::derive_at_rest_key(*v));
}

template <class T>
Result<T> await_reply(std::future<T> f, std::string_view dropped) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return Error(std::string(dropped));
  }
}

}  // namespace

// ------------------------------------------------------------------ backend

KvsBackend::~KvsBackend() {
  for (auto& s : shards_) {
    s->queue->close_senders();
    std::lock_guard l(s->writer_mu);
    if (s->writer && s->writer->joinable()) s->writer->detach();
  }
}

Result<std::shared_ptr<KvsBackend>> KvsBackend::open(const std::string& dir, WalFsyncPolicy policy,
                                                     std::uint64_t queue_capacity, std::uint64_t k_req) {
  if (k_req == 0) k_req = 1;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  bool legacy = fs::exists(fs::path(dir) / "graph.kvs", ec);
  std::optional<std::uint64_t> highest;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= 10 || name.rfind("graph-", 0) != 0 || name.substr(name.size() - 4) != ".kvs") continue;
    auto n = parse_unsigned_setting(std::string_view(name).substr(6, name.size() - 10));
    if (!n) continue;
    if (*n >= 64) return Error(fmt::format("shard file {} is beyond the 64-shard limit", name));
    highest = std::max(highest.value_or(0), *n);
  }
  std::uint64_t k = k_req;
  if (highest) {
    k = *highest + 1;
    if (k != k_req)
      log::warn(kTarget,
                "kvs: persist dir has {} shard file(s) (graph-*.kvs) but K={} requested; using the on-disk {} "
                "(changing the shard count needs a migration)",
                k, k_req, k);
  } else if (legacy) {
    k = 1;
    if (k_req != 1)
      log::warn(kTarget,
                "kvs: persist dir has a legacy single graph.kvs (K=1 layout) but K={} requested; using K=1 to "
                "preserve existing durable data (run a migration to shard)",
                k_req);
  }
  std::uint64_t threshold = flush_threshold_from_env(queue_capacity);
  if (k > 1)
    log::info(kTarget, "kvs: sharded durable writer — K={} graph-<n>.kvs files, {} writer threads (flush_threshold={})",
              k, k, threshold);

  std::shared_ptr<KvsBackend> b(new KvsBackend());
  for (std::uint64_t i = 0; i < k; ++i) {
    auto shard = std::make_unique<KvsShard>();
    // A directory whose only numbered file is graph-0.kvs keeps using it, so
    // its data is not left behind for an empty graph.kvs.
    std::string fname = k == 1 && !highest ? std::string("graph.kvs") : fmt::format("graph-{}.kvs", i);
    shard->path = (fs::path(dir) / fname).string();
    kvs::Options opt;
    opt.tables = ks::shard_table_specs();
    OV_ASSIGN_OR_RETURN(shard->store, kvs::Store::open(shard->path, opt));
    shard->queue = std::make_shared<Queue>(std::max<std::uint64_t>(queue_capacity, 1));
    shard->key = at_rest_key_now();
    if (shard->key) log::info(kTarget, "kvs encryption-at-rest ENABLED (value blobs sealed with ChaCha20-Poly1305)");
    WriterCtx ctx{shard->queue, group_commit_settings_from_env(), policy, shard->store, threshold, shard->key,
                  shard->alive, b->refused_};
    std::string tname = thread_name(k, i);
    try {
      shard->writer.emplace([ctx = std::move(ctx)]() mutable { run_shard_writer(std::move(ctx)); });
      pthread_setname_np(shard->writer->native_handle(), tname.c_str());  // named before open returns
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    b->shards_.push_back(std::move(shard));
  }
  return b;
}

Result<std::shared_ptr<KvsBackend>> KvsBackend::open_from_env(const std::string& dir, WalFsyncPolicy policy,
                                                              std::uint64_t queue_capacity) {
  std::uint64_t k;
  if (auto v = parse_unsigned_setting(env("ORVANE_KVS_SHARDS")))
    k = std::clamp<std::uint64_t>(*v, 1, 64);
  else
    k = default_shard_count(std::thread::hardware_concurrency());
  return open(dir, policy, queue_capacity, k);
}

void KvsBackend::set_state_bridge(std::shared_ptr<GraphStateBridge> bridge) {
  std::lock_guard l(bridge_mu_);
  bridge_ = std::move(bridge);
}

std::size_t KvsBackend::shard_index_for_graph(std::string_view g) const {
  const std::size_t k = std::max<std::size_t>(shards_.size(), 1);
  if (auto p = placement_.load())
    if (auto placed = p->placed_shard(g)) return *placed < k ? *placed : *placed % k;
  return shard_index_for_name(g, shards_.size());
}

void KvsBackend::attach_placement(std::shared_ptr<GraphPlacement> p) { placement_.store(std::move(p)); }
std::shared_ptr<GraphPlacement> KvsBackend::placement() const { return placement_.load(); }

std::shared_lock<std::shared_mutex> KvsBackend::route_guard() {
  if (!placement_.load()) return std::shared_lock<std::shared_mutex>(placement_gate_, std::defer_lock);
  return std::shared_lock<std::shared_mutex>(placement_gate_);
}

std::optional<kvs::Store> KvsBackend::shard_store(std::size_t shard) const {
  if (shard >= shards_.size() || !shards_[shard]->alive->load()) return std::nullopt;
  return shards_[shard]->store;
}

Status KvsBackend::purge_graph_on(std::size_t shard, std::string_view graph_key) {
  if (shard >= shards_.size()) return Error("no such shard");
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!shards_[shard]->queue->push(PurgeReq{std::move(p), std::string(graph_key)})) return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped purge reply");
  if (!out.ok()) return out.error();
  return *out;
}
const std::string& KvsBackend::shard_path(std::size_t i) const { return shards_.at(i)->path; }
std::uint64_t KvsBackend::dropped(std::size_t i) const { return shards_.at(i)->dropped->load(); }
std::optional<std::string> KvsBackend::persist_dir() const {
  fs::path p = fs::path(shards_.at(0)->path).parent_path();
  if (p.empty()) return std::nullopt;
  return p.string();
}

std::optional<std::string> KvsBackend::write_refusal(std::string_view graph_key) const {
  return refused_->reason(graph_key);
}

Status KvsBackend::check_keys(std::string_view graph_key, const Method& m) { return ks::check_mutation_keys(graph_key, m); }

bool KvsBackend::enqueue(std::string graph_key, std::shared_ptr<const Method> m,
                         std::shared_ptr<std::promise<Status>> completion,
                         std::shared_ptr<const kvs_store::GraphDump> copy) {
  auto guard = route_guard();
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  Record r{std::move(m), std::move(graph_key), std::move(completion), std::move(copy)};
  if (r.completion) return s.queue->push(std::move(r));
  switch (s.queue->try_push(std::move(r))) {
    case Queue::Push::Ok:
      return true;
    case Queue::Push::Full: {
      std::uint64_t t = ++*s.dropped;
      log::warn(kTarget,
                "kvs writer saturated: dropped mutation (total dropped={}); data is in memory and will checkpoint, "
                "but the kvs crash-recovery window has widened — raise ORVANE_WAL_QUEUE or check disk",
                t);
      return false;
    }
    case Queue::Push::Closed:
      log::warn(kTarget, "kvs writer thread is gone; mutation not persisted");
      return false;
  }
  return false;
}

void KvsBackend::record(std::string_view graph_key, const Method& mutation) {
  enqueue(std::string(graph_key), std::make_shared<const Method>(mutation), nullptr, nullptr);
}

namespace {
// Kinds the tables replay themselves; every other writing kind is made
// durable by writing the graph's in-memory state in the same commit.
bool tables_replay(const Method& m) {
  switch (m.index()) {
    case Method::kAddNode: case Method::kRemoveNode: case Method::kCompareAndSetNodeFields:
    case Method::kAddEdge: case Method::kRemoveEdge: case Method::kClearGraph: case Method::kBatchUpdate:
      return true;
    default:
      return false;
  }
}

bool needs_copy(const Method& m) {
  return !tables_replay(m) && (ks::audit_descriptor(m) || method::operation_descriptor(m).writes);
}

constexpr std::string_view kDurableGone = "kvs writer thread is gone; durable mutation not persisted";

Status await_completion(std::future<Status> f) {
  auto out = await_reply(std::move(f), "kvs writer dropped durable-commit completion");
  if (!out.ok()) return out.error();
  return *out;
}

// A completion whose outcome goes to `done` once the writer has let go of
// it: answered, or dropped unanswered (then as an error), so `done` always
// runs and nothing waits forever on a writer that went away.
std::shared_ptr<std::promise<Status>> completion_for(std::function<void(Status)> done) {
  auto* p = new std::promise<Status>();
  auto f = std::make_shared<std::future<Status>>(p->get_future());
  return std::shared_ptr<std::promise<Status>>(p, [f, done = std::move(done)](std::promise<Status>* gone) {
    delete gone;
    done(await_completion(std::move(*f)));
  });
}
}  // namespace

Result<std::optional<std::future<Status>>> KvsBackend::enqueue_copy_at_cut(
    const GraphStateBridge::DeferredDump& source, std::shared_ptr<const Method> m, bool skip_unkeyable) {
  (void)persist::test_points::reach("copy", source.graph);
  // No write of the graph is applied while its apply-order lock is held, and
  // once every ticket issued so far is settled, each write applied before
  // has its record queued: the copy holds exactly those, and queued here it
  // follows them and precedes every later record. (A copy taken elsewhere
  // could hold a write whose record comes after it, which the tables would
  // then apply a second time: an edge stored twice.)
  std::optional<persist::ApplyOrderLock> order;
  if (source.identity) order.emplace(source.identity);
  order_->wait_settled(source.graph);
  auto copy = std::make_shared<const ks::GraphDump>(source.take());
  if (skip_unkeyable) {
    if (Status k = ks::check_dump_keys(*copy); !k.ok()) {
      log::warn(kTarget, "kvs checkpoint skipped graph '{}': {}", copy->name, k.message());
      return std::optional<std::future<Status>>();
    }
  }
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!enqueue(source.graph, std::move(m), std::move(p), std::move(copy))) return Error(std::string(kDurableGone));
  return std::optional<std::future<Status>>(std::move(f));
}

Status KvsBackend::commit_with_copy(std::string_view graph_key, const Method& mutation) {
  std::shared_ptr<GraphStateBridge> br;
  {
    std::lock_guard l(bridge_mu_);
    br = bridge_;
  }
  std::optional<GraphStateBridge::DeferredDump> source;
  if (br) source = br->graph_dump_source(graph_key);
  auto rec = std::make_shared<const Method>(mutation);
  if (!source) {
    // Not resident: only its audit entry can be stored.
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    if (!enqueue(std::string(graph_key), std::move(rec), std::move(p), nullptr)) return Error(std::string(kDurableGone));
    return await_completion(std::move(f));
  }
  OV_ASSIGN_OR_RETURN(auto f, enqueue_copy_at_cut(*source, std::move(rec), false));
  return await_completion(std::move(*f));
}

Status KvsBackend::record_durable(std::string_view graph_key, const Method& mutation) {
  if (needs_copy(mutation)) return commit_with_copy(graph_key, mutation);
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!enqueue(std::string(graph_key), std::make_shared<const Method>(mutation), std::move(p), nullptr))
    return Error(std::string(kDurableGone));
  return await_completion(std::move(f));
}

persist::WalTicket KvsBackend::take_ticket(std::string_view graph_name) { return order_->take(graph_key_for(graph_name)); }

void KvsBackend::record_ordered(persist::WalTicket ticket, std::string_view graph_key, const Method& mutation) {
  order_->settle(std::move(ticket), [self = shared_from_this(), key = std::string(graph_key),
                                     rec = std::make_shared<const Method>(mutation)]() mutable {
    self->enqueue(std::move(key), std::move(rec), nullptr, nullptr);
  });
}

Status KvsBackend::record_durable_ordered(persist::WalTicket ticket, std::string_view graph_key,
                                          const Method& mutation) {
  if (needs_copy(mutation)) {
    // Its copy is taken at a cut, which waits for every earlier ticket: this
    // one gives its place up first.
    { persist::WalTicket settled = std::move(ticket); }
    return commit_with_copy(graph_key, mutation);
  }
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  order_->settle(std::move(ticket), [self = shared_from_this(), key = std::string(graph_key),
                                     rec = std::make_shared<const Method>(mutation), p]() mutable {
    if (!self->enqueue(std::move(key), std::move(rec), p, nullptr)) p->set_value(Error(std::string(kDurableGone)));
  });
  p.reset();
  return await_completion(std::move(f));
}

void KvsBackend::record_durable_ordered_then(persist::WalTicket ticket, std::string_view graph_key,
                                             const Method& mutation, std::function<void(Status)> done) {
  if (needs_copy(mutation)) {
    done(record_durable_ordered(std::move(ticket), graph_key, mutation));
    return;
  }
  order_->settle(std::move(ticket), [self = shared_from_this(), key = std::string(graph_key),
                                     rec = std::make_shared<const Method>(mutation),
                                     p = completion_for(std::move(done))]() mutable {
    // Held here only until queued: the writer's answer is what runs `done`.
    auto mine = std::move(p);
    if (!self->enqueue(std::move(key), std::move(rec), mine, nullptr)) mine->set_value(Error(std::string(kDurableGone)));
  });
}

Status KvsBackend::register_graph(std::string_view graph_key, std::string_view name, GraphType type) {
  auto guard = route_guard();
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!s.queue->push(RegisterReq{ks::graph_type_from_code(static_cast<std::uint8_t>(type)), std::move(p),
                                 std::string(graph_key), std::string(name)}))
    return Error(std::string(kGone));
  guard = {};
  auto out = await_reply(std::move(f), "kvs writer dropped register_graph completion");
  if (!out.ok()) return out.error();
  return *out;
}

Status KvsBackend::purge_graph(std::string_view graph_key) {
  auto guard = route_guard();
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!s.queue->push(PurgeReq{std::move(p), std::string(graph_key)})) return Error(std::string(kGone));
  guard = {};
  auto out = await_reply(std::move(f), "kvs writer dropped purge_graph completion");
  if (!out.ok()) return out.error();
  return *out;
}

Result<std::optional<std::string>> KvsBackend::read_node(std::string_view graph_key, std::string_view node_id) {
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  if (!s.alive->load()) return Error(std::string(kGone));
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn txn, s.store.begin_read());
  return ks::read_node(txn, s.key.get(), graph_key, node_id);
}

Result<std::optional<std::string>> KvsBackend::read_node_async(std::string_view graph_key, std::string_view node_id) {
  return read_node(graph_key, node_id);
}

namespace {
GraphContent to_content(ks::GraphContent c) {
  GraphContent out;
  out.nodes = std::move(c.nodes);
  out.edges = std::move(c.edges);
  out.ledger = std::move(c.ledger);
  out.semantic = std::move(c.semantic);
  return out;
}
}  // namespace

Result<std::optional<GraphContent>> KvsBackend::read_graph_dump(std::string_view graph_key) {
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Result<std::optional<ks::GraphContent>>>>();
  auto f = p->get_future();
  if (!s.queue->push(DumpReq{std::string(graph_key), std::move(p)})) return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped read_graph_dump reply");
  if (!out.ok()) return out.error();
  if (!out->ok()) return out->error();
  if (!**out) return std::optional<GraphContent>();
  return std::optional<GraphContent>(to_content(std::move(***out)));
}

Result<std::optional<GraphPage>> KvsBackend::read_graph_dump_page(std::string_view graph_key,
                                                                  const std::optional<PageCursor>& cursor,
                                                                  std::uint64_t limit) {
  // The cursor holds the last node key and the last edge key walked (empty:
  // none yet), so the next page starts after them whatever changed since.
  std::string after_node, after_edge;
  if (cursor) {
    kvs::key::Reader r(cursor->bytes);
    auto a = r.str();
    auto b = r.str();
    if (!a.ok() || !b.ok() || !r.done()) return Error("invalid graph dump cursor");
    after_node = std::move(*a);
    after_edge = std::move(*b);
  }
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Result<std::optional<ks::GraphDumpPage>>>>();
  auto f = p->get_future();
  if (!s.queue->push(PageReq{std::move(after_node), std::move(after_edge), limit, std::string(graph_key), std::move(p)}))
    return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped read_graph_dump_page reply");
  if (!out.ok()) return out.error();
  if (!out->ok()) return out->error();
  if (!**out) return std::optional<GraphPage>();
  ks::GraphDumpPage& pg = ***out;
  GraphPage page;
  page.content.nodes = std::move(pg.nodes);
  page.content.edges = std::move(pg.edges);
  page.content.semantic = std::move(pg.semantic);
  if (!pg.done) page.next = PageCursor{kvs::key::Builder().str(pg.last_node).str(pg.last_edge).take()};
  return std::optional<GraphPage>(std::move(page));
}

Status KvsBackend::commit_crossmodal(std::string_view graph_key, const std::vector<const Method*>& ops,
                                     const std::vector<CrossmodalEmbedding>& embeddings,
                                     const std::vector<CrossmodalBlobRef>& blob_refs,
                                     const std::vector<CrossmodalMeasurement>& measurements) {
  auto guard = route_guard();
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  CrossmodalReq req{std::move(p), std::string(graph_key), {}, {}, {}, measurements};
  for (const Method* m : ops)
    if (m) req.ops.push_back(std::make_shared<const Method>(*m));
  for (const auto& e : embeddings) req.embeddings.emplace_back(e.node_id, e.vector);
  for (const auto& r : blob_refs) req.blob_refs.emplace_back(r.node_id, r.digest);
  if (!s.queue->push(std::move(req))) return Error(std::string(kGone));
  guard = {};
  auto out = await_reply(std::move(f), "kvs writer dropped commit_crossmodal completion");
  if (!out.ok()) return out.error();
  return *out;
}

Status KvsBackend::record_txn_ordered(persist::WalTicket ticket, std::string_view graph_key,
                                      const std::vector<const Method*>& ops,
                                      const std::vector<CrossmodalEmbedding>& embeddings,
                                      const std::vector<CrossmodalBlobRef>& blob_refs,
                                      const std::vector<CrossmodalMeasurement>& measurements, bool durable) {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  CrossmodalReq req{p, std::string(graph_key), {}, {}, {}, measurements, true};
  for (const Method* m : ops)
    if (m) req.ops.push_back(std::make_shared<const Method>(*m));
  for (const auto& e : embeddings) req.embeddings.emplace_back(e.node_id, e.vector);
  for (const auto& r : blob_refs) req.blob_refs.emplace_back(r.node_id, r.digest);
  // Handed over once every earlier record of the graph is: the shard's
  // queue then holds them before this transaction.
  order_->settle(std::move(ticket), [self = shared_from_this(), key = std::string(graph_key),
                                     req = std::make_shared<CrossmodalReq>(std::move(req))]() mutable {
    auto guard = self->route_guard();
    KvsShard& s = *self->shards_[self->shard_index_for_graph(key)];
    Completion c = req->completion;
    if (!s.queue->push(std::move(*req))) c->set_value(Error(std::string(kGone)));
  });
  p.reset();
  if (!durable) return {};
  auto out = await_reply(std::move(f), "kvs writer dropped commit_crossmodal completion");
  if (!out.ok()) return out.error();
  return *out;
}

Result<ks::AuditVerifyReport> KvsBackend::audit_verify(std::string_view graph_key) {
  KvsShard& s = *shards_[shard_index_for_graph(graph_key)];
  auto p = std::make_shared<std::promise<Result<ks::AuditVerifyReport>>>();
  auto f = p->get_future();
  if (!s.queue->push(VerifyReq{std::string(graph_key), std::move(p)})) return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped audit_verify reply");
  if (!out.ok()) return out.error();
  return std::move(*out);
}

Result<ks::GraphExport> KvsBackend::export_graph(std::size_t shard, std::string_view graph_key) {
  if (shard >= shards_.size()) return Error("no such shard");
  auto p = std::make_shared<std::promise<Result<ks::GraphExport>>>();
  auto f = p->get_future();
  if (!shards_[shard]->queue->push(ExportReq{std::string(graph_key), std::move(p)})) return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped export reply");
  if (!out.ok()) return out.error();
  return std::move(*out);
}

Status KvsBackend::import_graph(std::size_t shard, std::string_view graph_key, ks::GraphExport data) {
  if (shard >= shards_.size()) return Error("no such shard");
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!shards_[shard]->queue->push(ImportReq{std::move(data), std::string(graph_key), std::move(p)}))
    return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped import reply");
  if (!out.ok()) return out.error();
  return *out;
}

Status KvsBackend::delta_import(std::size_t shard, std::string_view graph_key, ks::GraphDelta delta) {
  if (shard >= shards_.size()) return Error("no such shard");
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  if (!shards_[shard]->queue->push(DeltaReq{std::move(delta), std::string(graph_key), std::move(p)}))
    return Error(std::string(kGone));
  auto out = await_reply(std::move(f), "kvs writer dropped delta import reply");
  if (!out.ok()) return out.error();
  return *out;
}

namespace {
// A copy already taken, handed out as a deferred one.
GraphStateBridge::DeferredDump taken_dump(ks::GraphDump d) {
  auto copy = std::make_shared<const ks::GraphDump>(std::move(d));
  return {copy->graph, [copy] { return *copy; }};
}
}  // namespace

std::optional<GraphStateBridge::DeferredDump> GraphStateBridge::graph_dump_source(std::string_view graph_key) {
  auto d = graph_dump(graph_key);
  if (!d) return std::nullopt;
  return taken_dump(std::move(*d));
}

std::vector<GraphStateBridge::DeferredDump> GraphStateBridge::resident_dump_sources(const StateHandle& state) {
  std::vector<DeferredDump> out;
  for (auto& d : resident_dumps(state)) out.push_back(taken_dump(std::move(d)));
  return out;
}

Result<std::uint64_t> KvsBackend::checkpoint_dumps(std::vector<ks::GraphDump> dumps) {
  std::vector<GraphStateBridge::DeferredDump> sources;
  for (auto& d : dumps) sources.push_back(taken_dump(std::move(d)));
  return checkpoint_sources(std::move(sources));
}

Result<std::uint64_t> KvsBackend::checkpoint_sources(std::vector<GraphStateBridge::DeferredDump> sources) {
  std::vector<std::future<Status>> written;
  std::optional<Error> err;
  for (const auto& src : sources) {
    auto f = enqueue_copy_at_cut(src, nullptr, true);
    if (!f.ok()) {
      err = f.error();
      break;
    }
    if (*f) written.push_back(std::move(**f));
  }
  std::uint64_t total = 0;
  for (auto& f : written) {
    Status st = await_completion(std::move(f));
    if (st.ok()) ++total;
    else if (!err) err = st.error();
  }
  if (err) return *err;
  return total;
}

Result<std::uint64_t> KvsBackend::checkpoint(const StateHandle& state) {
  std::shared_ptr<GraphStateBridge> br;
  {
    std::lock_guard l(bridge_mu_);
    br = bridge_;
  }
  if (!br) return Error("kvs backend has no graph registry attached");
  return checkpoint_sources(br->resident_dump_sources(state));
}

namespace {
struct Loaded {
  ks::CatalogEntry entry;
  std::optional<ks::GraphContent> content;
};
}  // namespace

// The graphs of every shard; a graph stored on a shard other than the one
// its placement routes to is left out when the routed shard holds it too
// (rows a graph move could not purge), so stale rows never load.
Result<std::vector<std::vector<ks::CatalogEntry>>> KvsBackend::live_catalogs() {
  std::vector<std::vector<ks::CatalogEntry>> cats;
  std::vector<std::set<std::string>> names(shards_.size());
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    OV_ASSIGN_OR_RETURN(kvs::ReadTxn txn, shards_[i]->store.begin_read());
    OV_ASSIGN_OR_RETURN(auto cat, ks::read_catalog(txn));
    for (const auto& e : cat) names[i].insert(e.graph);
    cats.push_back(std::move(cat));
  }
  if (!placement_.load()) return cats;
  for (std::size_t i = 0; i < cats.size(); ++i) {
    auto& cat = cats[i];
    std::erase_if(cat, [&](const ks::CatalogEntry& e) {
      std::size_t r = shard_index_for_graph(e.graph);
      if (r == i || !names[r].count(e.graph)) return false;
      log::warn(kTarget, "kvs: skipping stale rows of graph '{}' on shard {} (it lives on shard {})", e.graph, i, r);
      return true;
    });
  }
  return cats;
}

Result<std::uint64_t> KvsBackend::load_all_graphs(const StateHandle& state) {
  std::shared_ptr<GraphStateBridge> br;
  {
    std::lock_guard l(bridge_mu_);
    br = bridge_;
  }
  if (!br) return Error("kvs backend has no graph registry attached");
  // Everything is read (and opened) before anything is installed, so a
  // wrong key fails the load without half a registry.
  std::vector<Loaded> all;
  for (auto& s : shards_)
    if (!s->alive->load()) return Error(std::string(kGone));
  OV_ASSIGN_OR_RETURN(auto cats, live_catalogs());
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    auto& s = shards_[i];
    OV_ASSIGN_OR_RETURN(kvs::ReadTxn txn, s->store.begin_read());
    for (auto& e : cats[i]) {
      OV_ASSIGN_OR_RETURN(auto c, ks::read_graph_content(txn, s->key.get(), e.graph));
      all.push_back({std::move(e), std::move(c)});
    }
  }
  std::uint64_t filled = 0;
  for (auto& l : all)
    filled += br->install_graph(state, l.entry, l.content ? std::move(*l.content) : ks::GraphContent{}) ? 1 : 0;
  log::info(kTarget, "kvs: loaded {} graph(s) from {} shard(s) under the persist dir", filled, shards_.size());
  return filled;
}

Result<std::uint64_t> KvsBackend::load_graph_catalog(const StateHandle& state) {
  std::shared_ptr<GraphStateBridge> br;
  {
    std::lock_guard l(bridge_mu_);
    br = bridge_;
  }
  if (!br) return Error("kvs backend has no graph registry attached");
  std::vector<ks::CatalogEntry> all;
  for (auto& s : shards_)
    if (!s->alive->load()) return Error(std::string(kGone));
  OV_ASSIGN_OR_RETURN(auto cats, live_catalogs());
  for (auto& cat : cats)
    for (auto& e : cat) all.push_back(std::move(e));
  for (const auto& e : all) br->register_catalogued(state, e);
  log::info(kTarget,
            "kvs: catalog-loaded {} graph(s) from {} shard(s) — lazy startup, no node/edge data read "
            "(CONCEPT:OV-KG.sharding.lazy-graph-catalog)",
            all.size(), shards_.size());
  return static_cast<std::uint64_t>(all.size());
}

void KvsBackend::shutdown_shard_writers() {
  for (auto& s : shards_) {
    std::optional<std::thread> t;
    {
      std::lock_guard l(s->writer_mu);
      t.swap(s->writer);
    }
    if (!t) continue;
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    if (s->queue->push(ShutdownReq{std::move(p)})) {
      try {
        f.get();
      } catch (const std::future_error&) {
      }
    }
    if (t->joinable()) t->join();
  }
}

}  // namespace ov::server::persistence
