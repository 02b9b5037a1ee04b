#include "persist/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ov/method/method.hpp"
#include "ov/stream/metrics.hpp"
#include "persist/wal_file.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/durable_file.hpp"
#include "ov/util/log.hpp"
#include "ov/util/text.hpp"
#include "persist/replay.hpp"
#include "persist/test_points.hpp"
#include "persist/text_util.hpp"

namespace ov::persist {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "orvane::wal_service";
constexpr std::string_view kRecordTarget = "orvane::server::persistence::snapshot_wal";

ov::Error os_error(std::string_view what, int err) {
  return ov::Error(fmt::format("{}{}{} (os error {})", what, what.empty() ? "" : ": ", std::strerror(err), err));
}

ov::Status fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("", errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return os_error("", e);
  return {};
}

void fsync_dir_quiet(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A one-shot answer from the writer. `closed` without `done`: the writer
// ended with the request still queued.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool closed = false;
  std::uint64_t value = 0;
  std::uint64_t file_id = 0;  // Mark: the log file's identity; 0: no log
  std::optional<std::uint64_t> refused;  // Mark: the graph's refused count
  ov::Status status;
  // Set: the answer goes here instead of to a waiter (who must not block a
  // thread on it); a reply closed or dropped unanswered reports an error.
  std::function<void(ov::Status)> then;

  Reply() = default;
  explicit Reply(std::function<void(ov::Status)> f) : then(std::move(f)) {}
  ~Reply() {
    if (then) then(ov::Error("WAL writer dropped durable append"));
  }

  void answer(ov::Status st, std::uint64_t v = 0, std::uint64_t id = 0,
              std::optional<std::uint64_t> refused_count = std::nullopt) {
    std::function<void(ov::Status)> f;
    {
      std::lock_guard g(m);
      if (done || closed) return;
      value = v;
      file_id = id;
      refused = refused_count;
      done = true;
      f = std::exchange(then, nullptr);
      if (!f) status = st;
      cv.notify_all();
    }
    if (f) f(std::move(st));
  }
  void close() {
    std::function<void(ov::Status)> f;
    {
      std::lock_guard g(m);
      if (done) return;
      closed = true;
      f = std::exchange(then, nullptr);
      cv.notify_all();
    }
    if (f) f(ov::Error("WAL writer dropped durable append"));
  }
  // false: closed without an answer
  bool wait() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return done || closed; });
    return done;
  }
};

enum class Kind : std::uint8_t { Append, AppendDurable, Mark, TruncatePrefix, Purge, Refuse, LiftRefusal, Stop };

struct Request {
  Kind kind = Kind::Append;
  std::string key;
  WalBytes payload;
  std::uint64_t offset = 0;
  std::shared_ptr<Reply> reply;
};

enum class PushResult : std::uint8_t { Ok, Full, Gone };

}  // namespace

// ------------------------------------------------------------- settings

std::string WalFsyncPolicy::debug() const {
  switch (kind) {
    case WalFsyncKind::Off: return "Off";
    case WalFsyncKind::Each: return "Each";
    case WalFsyncKind::Interval: break;
  }
  std::uint64_t ms = static_cast<std::uint64_t>(interval.count());
  if (ms < 1000) return fmt::format("Interval({}ms)", ms);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("Interval({}s)", ms / 1000) : fmt::format("Interval({}.{}s)", ms / 1000, frac);
}

WalFsyncPolicy parse_wal_fsync_policy(const char* value) {
  WalFsyncPolicy def;
  if (value == nullptr || !valid_utf8(value)) return def;
  std::string v = trim_lower(value);
  if (v.empty() || v == "interval") return def;
  if (v == "off") return {WalFsyncKind::Off, def.interval};
  if (v == "each") return {WalFsyncKind::Each, def.interval};
  auto n = ov::util::parse_unsigned_decimal(v);
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(INT64_MAX)) return def;
  return {WalFsyncKind::Interval, std::chrono::milliseconds(static_cast<std::int64_t>(*n))};
}

std::uint64_t default_wal_queue_capacity(std::uint64_t processors) {
  std::uint64_t c = processors > (UINT64_MAX / 256) ? UINT64_MAX : 256 * processors;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(c, 1024), 65536);
}

std::uint64_t parse_wal_queue_capacity(const char* value, std::uint64_t processors) {
  if (value == nullptr || !valid_utf8(value)) return default_wal_queue_capacity(processors);
  auto n = ov::util::parse_unsigned_decimal(value);
  if (!n || *n == 0) return default_wal_queue_capacity(processors);
  return *n;
}

fs::path wal_path(const fs::path& dir, std::string_view graph_key) {
  return dir / (std::string(graph_key) + ".wal");
}

WalBytes encode_wal_payload(const ov::method::Method& m) {
  ov::method::Bytes b = ov::method::method_msgpack_bytes(m);
  return WalBytes(b.begin(), b.end());
}

WalBytes encode_wal_group(const std::vector<WalBytes>& payloads) {
  // A payload too large for its length field makes the group larger still,
  // and the log refuses a record of that size.
  std::string body;
  for (const auto& p : payloads) {
    const auto n = static_cast<std::uint32_t>(p.size());
    const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    body.append(len, 4);
    body.append(p);
  }
  const auto sum = ov::util::sha256(body);
  WalBytes out(1, kWalGroupTag);
  out.append(reinterpret_cast<const char*>(sum.data()), kWalGroupSumBytes);
  out.append(body);
  return out;
}

std::uint64_t wal_valid_prefix(std::string_view data) {
  std::uint64_t p = 0;
  while (data.size() - p >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(data.data() + p);
    std::uint64_t len = std::uint64_t{u[0]} | (std::uint64_t{u[1]} << 8) | (std::uint64_t{u[2]} << 16) |
                        (std::uint64_t{u[3]} << 24);
    if (len == 0 || data.size() - p - 4 < len) break;
    if (!decode_wal_record(data.substr(p + 4, len)).ok()) break;
    p += 4 + len;
  }
  return p;
}

// ------------------------------------------------------------- service

struct WalService::Impl {
  fs::path dir;
  WalFsyncPolicy policy;
  std::uint64_t capacity = 1;

  std::mutex qm;
  std::condition_variable not_empty, not_full;
  std::deque<Request> q;
  bool receiver_alive = true;

  std::atomic<std::uint64_t> dropped{0};
  std::shared_ptr<RefusedGraphs> published;

  std::mutex join_m;
  std::optional<std::thread> writer;

  // writer-thread state
  std::map<std::string, WalFile, std::less<>> files;
  std::set<std::string> dirty;
  std::vector<std::pair<std::string, std::shared_ptr<Reply>>> waiting_durable;
  // Graphs whose records are refused: the first failure, and how many
  // records failed or were refused since.
  struct Refusal {
    std::string why;
    std::uint64_t count = 0;
  };
  std::map<std::string, Refusal> refusals;

  // A record of the graph failed, or was refused: its log no longer follows
  // its memory.
  void refuse(const std::string& key, const std::string& why) {
    auto [it, fresh] = refusals.try_emplace(key, Refusal{why, 0});
    ++it->second.count;
    if (fresh) published->refuse(key, why);
  }
  std::optional<std::uint64_t> refused_count(const std::string& key) const {
    auto it = refusals.find(key);
    if (it == refusals.end()) return std::nullopt;
    return it->second.count;
  }
  // Answers the durable appends waiting for their logs' syncs; a log that
  // failed to sync refuses its graph's later records.
  void answer_waiting(const std::map<std::string, ov::Status>& synced) {
    for (const auto& [k, st] : synced)
      if (!st.ok()) refuse(k, st.message());
    for (auto& [k, r] : waiting_durable) {
      auto it = synced.find(k);
      r->answer(it == synced.end() ? ov::Status{} : it->second);
    }
    waiting_durable.clear();
  }

  PushResult try_push(Request r) {
    std::lock_guard g(qm);
    if (!receiver_alive) return PushResult::Gone;
    if (q.size() >= capacity) return PushResult::Full;
    q.push_back(std::move(r));
    not_empty.notify_one();
    return PushResult::Ok;
  }
  bool push_wait(Request r) {
    std::unique_lock g(qm);
    not_full.wait(g, [&] { return !receiver_alive || q.size() < capacity; });
    if (!receiver_alive) return false;
    q.push_back(std::move(r));
    not_empty.notify_one();
    return true;
  }

  void non_blocking_append(std::string key, WalBytes payload) {
    switch (try_push(Request{Kind::Append, std::move(key), std::move(payload), 0, nullptr})) {
      case PushResult::Ok: return;
      case PushResult::Full: {
        std::uint64_t total = dropped.fetch_add(1) + 1;
        ov::stream::wal_append_dropped_total_metric().inc();
        ov::log::warn(kTarget,
                      "WAL writer saturated: dropped append (total dropped={}); data is in memory and will "
                      "checkpoint, but the crash-recovery window has widened — raise ORVANE_WAL_QUEUE or check disk",
                      total);
        return;
      }
      case PushResult::Gone: ov::log::warn(kTarget, "WAL writer thread is gone; append not logged"); return;
    }
  }

  // ---- writer thread
  WalFile* file_for(const std::string& key, bool create) {
    if (auto it = files.find(key); it != files.end()) return &it->second;
    fs::path path = wal_path(dir, key);
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    if (!create && (ec || !exists)) return nullptr;
    if (exists) {
      // A crash can leave a torn record at the end; later records must not
      // land behind it, where no reader would reach them.
      auto read = ov::util::read_whole_file(path);
      if (!read.ok()) {
        ov::log::warn(kTarget, "WAL open failed for '{}': {}", key, read.message());
        return nullptr;
      }
      const std::string& data = read.value();
      std::uint64_t valid = wal_valid_prefix(data);
      if (valid < data.size()) {
        if (::truncate(path.c_str(), static_cast<off_t>(valid)) != 0) {
          ov::log::warn(kTarget, "WAL open failed for '{}': {}", key, os_error("", errno).message);
          return nullptr;
        }
        (void)fsync_path(path);
        ov::log::warn(kTarget, "WAL torn tail cut for '{}': {} byte(s) after the last whole record removed", key,
                      data.size() - valid);
      }
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        ov::log::warn(kTarget, "WAL open failed for '{}': {}", key, os_error("", errno).message);
        return nullptr;
      }
      if (fd >= 0) ::close(fd);
      fsync_dir_quiet(dir);
    }
    auto f = open_wal_file(path);
    if (!f.ok()) {
      ov::log::warn(kTarget, "WAL open failed for '{}': {}", key, f.message());
      return nullptr;
    }
    return &files.emplace(key, std::move(f).value()).first->second;
  }

  ov::Status sync_key(const std::string& key) {
    auto it = files.find(key);
    if (it == files.end()) return {};
    return fsync_path(it->second.path());
  }

  void sync_dirty() {
    std::set<std::string> keys;
    keys.swap(dirty);
    std::map<std::string, ov::Status> results;
    for (const auto& k : keys) {
      ov::Status st = sync_key(k);
      if (!st.ok()) ov::log::warn(kTarget, "WAL fsync failed for '{}': {}", k, st.message());
      results.emplace(k, std::move(st));
    }
    // Durable appends are answered only once their log was synced.
    answer_waiting(results);
  }

  // true: stop
  bool serve(Request& r) {
    switch (r.kind) {
      case Kind::Append:
      case Kind::AppendDurable: {
        if (auto it = refusals.find(r.key); it != refusals.end()) {
          ++it->second.count;
          if (r.reply) r.reply->answer(ov::Error(refused_record_error(it->second.why)));
          return false;
        }
        WalFile* f = file_for(r.key, true);
        if (f == nullptr) {
          ov::Error e(fmt::format("WAL open failed for '{}'", r.key));
          refuse(r.key, e.message);
          if (r.reply) r.reply->answer(std::move(e));
          return false;
        }
        ov::Status st = test_points::reach("commit", r.key) == test_points::Action::Fail
                            ? ov::Status(ov::Error(std::string(test_points::kInjectedFailure)))
                            : append_wal_record(*f, r.payload);
        if (!st.ok()) {
          ov::log::warn(kTarget, "WAL append failed for '{}': {}", r.key, st.message());
          refuse(r.key, st.message());
          if (r.reply) r.reply->answer(std::move(st));
          return false;
        }
        dirty.insert(r.key);
        if (r.reply) waiting_durable.emplace_back(r.key, r.reply);
        return false;
      }
      case Kind::Mark: {
        WalFile* f = file_for(r.key, false);
        if (f == nullptr) {
          r.reply->answer({}, 0, 0, refused_count(r.key));
          return false;
        }
        // A snapshot that claims this prefix must find it on disk after a
        // crash; otherwise later records could land below the position.
        if (dirty.count(r.key) != 0) {
          ov::Status st = sync_key(r.key);
          if (!st.ok()) {
            r.reply->answer(std::move(st));
            return false;
          }
          dirty.erase(r.key);
        }
        r.reply->answer({}, f->length(), f->file_id(), refused_count(r.key));
        return false;
      }
      case Kind::TruncatePrefix: {
        WalFile* f = file_for(r.key, false);
        if (f == nullptr) {
          r.reply->answer({});
          return false;
        }
        ov::Status st = discard_wal_prefix(*f, r.offset);
        dirty.erase(r.key);
        r.reply->answer(std::move(st));
        return false;
      }
      case Kind::Refuse:
        refuse(r.key, r.payload);
        r.reply->answer({});
        return false;
      case Kind::LiftRefusal: {
        // A record refused after the mark belongs to a write the snapshot
        // does not hold: the graph stays refused.
        auto it = refusals.find(r.key);
        if (it != refusals.end() && it->second.count == r.offset) {
          refusals.erase(it);
          published->lift(r.key);
        }
        r.reply->answer({});
        return false;
      }
      case Kind::Purge: {
        files.erase(r.key);
        dirty.erase(r.key);
        refusals.erase(r.key);
        published->forget(r.key);
        fs::path path = wal_path(dir, r.key);
        ov::Status st;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) st = os_error(path.string(), errno);
        fsync_dir_quiet(dir);
        r.reply->answer(std::move(st));
        return false;
      }
      case Kind::Stop:
        sync_dirty();
        r.reply->answer({});
        return true;
    }
    return false;
  }

  void run() {
    const auto wait = policy.kind == WalFsyncKind::Interval ? std::chrono::milliseconds(policy.interval)
                                                             : std::chrono::milliseconds(1000);
    bool stop = false;
    while (!stop) {
      std::unique_lock lk(qm);
      auto deadline = std::chrono::steady_clock::now() + wait;
      not_empty.wait_until(lk, deadline, [&] { return !q.empty(); });
      if (q.empty()) {
        lk.unlock();
        if (policy.kind == WalFsyncKind::Interval) sync_dirty();
        continue;
      }
      while (!q.empty() && !stop) {
        Request r = std::move(q.front());
        q.pop_front();
        not_full.notify_all();
        lk.unlock();
        stop = serve(r);
        lk.lock();
      }
      lk.unlock();
      if (!stop && (policy.kind == WalFsyncKind::Each || !waiting_durable.empty())) {
        if (policy.kind == WalFsyncKind::Each) {
          sync_dirty();
        } else {
          // Durable appends under a relaxed policy: sync just their logs.
          std::set<std::string> keys;
          for (auto& [k, r] : waiting_durable) keys.insert(k);
          std::map<std::string, ov::Status> res;
          for (const auto& k : keys) {
            ov::Status st = sync_key(k);
            if (!st.ok()) ov::log::warn(kTarget, "WAL fsync failed for '{}': {}", k, st.message());
            else dirty.erase(k);
            res.emplace(k, std::move(st));
          }
          answer_waiting(res);
        }
      }
    }
    std::deque<Request> rest;
    {
      std::lock_guard g(qm);
      receiver_alive = false;
      rest.swap(q);
      not_full.notify_all();
    }
    for (auto& r : rest)
      if (r.reply) r.reply->close();
    files.clear();
  }
};

std::shared_ptr<WalService> WalService::spawn(fs::path dir, WalFsyncPolicy policy, std::uint64_t capacity) {
  std::shared_ptr<WalService> svc(new WalService());
  svc->impl_ = std::make_unique<Impl>();
  Impl* im = svc->impl_.get();
  im->dir = std::move(dir);
  im->policy = policy;
  im->capacity = std::max<std::uint64_t>(capacity, 1);
  im->published = svc->refused_;
  std::lock_guard g(im->join_m);
  try {
    im->writer.emplace([im] {
      pthread_setname_np(pthread_self(), "ov-wal-writer");
      im->run();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "spawn WAL writer thread");
  }
  return svc;
}

WalService::~WalService() { shutdown(); }

std::uint64_t WalService::dropped() const { return impl_->dropped.load(); }
std::uint64_t WalService::capacity() const { return impl_->capacity; }
WalFsyncPolicy WalService::policy() const { return impl_->policy; }

void WalService::append(std::string graph_key, WalBytes payload) {
  impl_->non_blocking_append(std::move(graph_key), std::move(payload));
}

ov::Status WalService::append_durable(std::string graph_key, WalBytes payload) {
  auto reply = std::make_shared<Reply>();
  if (!impl_->push_wait(Request{Kind::AppendDurable, std::move(graph_key), std::move(payload), 0, reply}))
    return ov::Error("WAL writer gone");
  if (!reply->wait()) return ov::Error("WAL writer dropped durable append");
  return reply->status;
}

ov::Result<WalMark> WalService::mark(const std::string& graph_key) {
  auto reply = std::make_shared<Reply>();
  if (!impl_->push_wait(Request{Kind::Mark, graph_key, {}, 0, reply})) return WalMark{};
  if (!reply->wait()) return WalMark{};
  OV_TRY(reply->status);
  WalMark m{std::nullopt, reply->refused};
  if (reply->file_id != 0) m.position = WalPosition{reply->file_id, reply->value};
  return m;
}

ov::Status WalService::lift_refusal(const std::string& graph_key, std::uint64_t refused_at_mark) {
  auto reply = std::make_shared<Reply>();
  if (!impl_->push_wait(Request{Kind::LiftRefusal, graph_key, {}, refused_at_mark, reply}))
    return ov::Error("WAL writer gone");
  if (!reply->wait()) return ov::Error("WAL writer dropped the refusal's lift");
  return reply->status;
}

void WalService::refuse(const std::string& graph_key, const std::string& why) {
  auto reply = std::make_shared<Reply>();
  // Without a writer nothing is logged any more: there is nothing to refuse.
  if (impl_->push_wait(Request{Kind::Refuse, graph_key, why, 0, reply})) (void)reply->wait();
}

ov::Status WalService::truncate_prefix(const std::string& graph_key, std::uint64_t offset) {
  auto reply = std::make_shared<Reply>();
  if (!impl_->push_wait(Request{Kind::TruncatePrefix, graph_key, {}, offset, reply})) return ov::Error("WAL writer gone");
  if (!reply->wait()) return ov::Error("WAL writer dropped truncate reply");
  return reply->status;
}

ov::Status WalService::purge(const std::string& graph_key) {
  auto reply = std::make_shared<Reply>();
  if (!impl_->push_wait(Request{Kind::Purge, graph_key, {}, 0, reply})) {
    // No writer: nobody holds the file; remove it here.
    std::error_code ec;
    fs::remove(wal_path(impl_->dir, graph_key), ec);
    if (ec) return ov::Error(ec.message());
    return {};
  }
  if (!reply->wait()) return ov::Error("WAL writer dropped purge reply");
  return reply->status;
}

void WalService::shutdown() {
  std::optional<std::thread> t;
  {
    std::lock_guard g(impl_->join_m);
    if (!impl_->writer) return;
    t.swap(impl_->writer);
  }
  auto reply = std::make_shared<Reply>();
  if (impl_->push_wait(Request{Kind::Stop, {}, {}, 0, reply})) reply->wait();
  if (t->joinable()) t->join();
}

// ------------------------------------------------------------- tickets

void WalService::append(WalTicket ticket, WalBytes payload) {
  auto svc = shared_from_this();
  std::string key = ticket.key();
  order_->settle(std::move(ticket), [svc, key = std::move(key), payload = std::move(payload)]() mutable {
    svc->impl_->non_blocking_append(std::move(key), std::move(payload));
  });
}

ov::Status WalService::append_durable(WalTicket ticket, WalBytes payload) {
  auto reply = std::make_shared<Reply>();
  auto svc = shared_from_this();
  std::string key = ticket.key();
  order_->settle(std::move(ticket), [svc, reply, key = std::move(key), payload = std::move(payload)]() mutable {
    if (!svc->impl_->push_wait(Request{Kind::AppendDurable, std::move(key), std::move(payload), 0, reply}))
      reply->answer(ov::Error("WAL writer gone"));
  });
  if (!reply->wait()) return ov::Error("WAL writer dropped durable append");
  return reply->status;
}

void WalService::append_durable_then(WalTicket ticket, WalBytes payload, std::function<void(ov::Status)> done) {
  auto reply = std::make_shared<Reply>(std::move(done));
  auto svc = shared_from_this();
  std::string key = ticket.key();
  order_->settle(std::move(ticket), [svc, reply = std::move(reply), key = std::move(key),
                                     payload = std::move(payload)]() mutable {
    // Held here only until queued: the writer's answer is what runs `done`.
    auto mine = std::move(reply);
    if (!svc->impl_->push_wait(Request{Kind::AppendDurable, std::move(key), std::move(payload), 0, mine}))
      mine->answer(ov::Error("WAL writer gone"));
  });
}

ov::Status WalService::append_batch(WalTicket ticket, std::vector<WalBytes> payloads, bool durable) {
  if (payloads.empty()) return {};
  WalBytes record = payloads.size() == 1 ? std::move(payloads.front()) : encode_wal_group(payloads);
  payloads.clear();
  auto reply = std::make_shared<Reply>();
  auto svc = shared_from_this();
  std::string key = ticket.key();
  order_->settle(std::move(ticket), [svc, reply, durable, key = std::move(key), record = std::move(record)]() mutable {
    Request r{durable ? Kind::AppendDurable : Kind::Append, std::move(key), std::move(record), 0,
              durable ? reply : nullptr};
    if (!svc->impl_->push_wait(std::move(r))) reply->answer(ov::Error("WAL writer gone"));
  });
  if (!durable) return {};
  if (!reply->wait()) return ov::Error("WAL writer dropped durable append");
  return reply->status;
}

void wal_record_mutation(const std::shared_ptr<WalService>& wal, std::string_view graph_key,
                         const ov::method::Method& m) {
  if (!wal) return;
  WalBytes payload = encode_wal_payload(m);
  if (payload.empty()) {
    ov::log::warn(kRecordTarget, "WAL serialize failed for '{}': {}", graph_key, "the request cannot be encoded");
    return;
  }
  wal->append(std::string(graph_key), std::move(payload));
}

}  // namespace ov::persist
