#include "ov/kvs/kvs.hpp"

#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace ov::kvs {

namespace {

constexpr std::uint64_t kDefaultMapSize = 8ull << 30;   // 8 GiB of address space
constexpr std::uint64_t kMaxMapSize = 1ull << 40;       // growth stops at 1 TiB
constexpr auto kResizeWait = std::chrono::seconds(30);  // waiting for other txns to end

std::string lmdb_text(int rc) { return mdb_strerror(rc); }

Error store_error(std::string_view what, int rc) {
  std::string m = "kvs: ";
  m += what;
  m += ": ";
  m += lmdb_text(rc);
  return Error(std::move(m));
}

Error table_error(std::string_view what, const std::string& table, int rc) {
  std::string m = "kvs: ";
  m += what;
  m += " in table '";
  m += table;
  m += "': ";
  m += lmdb_text(rc);
  return Error(std::move(m));
}

Error missing_table(std::string_view name) {
  return Error("kvs: table never created: " + std::string(name));
}

MDB_val to_val(std::string_view s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

std::string_view from_val(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Waits with a time limit for the other transactions of the process to end,
// so the map can be replaced; new transactions wait while a resize is pending.
class Gate {
 public:
  void enter() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return resizers_ == 0; });
    ++active_;
  }
  void leave() {
    std::lock_guard l(m_);
    if (--active_ == 0) cv_.notify_all();
  }
  bool lock_exclusive(std::chrono::milliseconds wait) {
    std::unique_lock l(m_);
    ++resizers_;
    if (!cv_.wait_for(l, wait, [&] { return active_ == 0 && !exclusive_; })) {
      --resizers_;
      cv_.notify_all();
      return false;
    }
    exclusive_ = true;
    return true;
  }
  void unlock_exclusive() {
    std::lock_guard l(m_);
    exclusive_ = false;
    --resizers_;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;
  int resizers_ = 0;
  bool exclusive_ = false;
};

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

}  // namespace

namespace detail {

struct Env {
  MDB_env* env = nullptr;
  std::string path;
  FileId id{};

  Gate gate;
  std::mutex writer_mu;  // one write transaction per file in this process

  // Table handles shared by every transaction. A write transaction that
  // creates a table holds dbi_mu until it ends: LMDB forbids opening tables
  // from two transactions at once while one is still private.
  std::mutex dbi_mu;
  std::atomic<std::thread::id> dbi_holder{};  // thread of the write txn holding dbi_mu, if any
  std::map<std::string, Table, std::less<>> tables;
  // One past the largest published table handle. A transaction can use only
  // handles below the value it saw when it began (LMDB sizes a txn's table
  // array at begin); younger handles belong to tables newer than its snapshot.
  std::atomic<unsigned> dbi_limit{2};

  void publish(const std::string& n, const Table& t) {  // dbi_mu held
    tables.emplace(n, t);
    unsigned want = t.handle() + 1;
    if (dbi_limit.load() < want) dbi_limit.store(want);
  }

  // Opens every table the file already holds, so that transactions begun
  // later can all use them.
  Status open_existing_tables() {
    std::lock_guard l(dbi_mu);
    OV_ASSIGN_OR_RETURN(MDB_txn * t, begin_txn(MDB_RDONLY));
    MDB_dbi main = 0;
    int rc = mdb_dbi_open(t, nullptr, 0, &main);
    std::vector<std::string> names;
    MDB_cursor* c = nullptr;
    if (rc == 0) rc = mdb_cursor_open(t, main, &c);
    if (rc == 0) {
      MDB_val k, v;
      int crc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
      while (crc == 0) {
        std::string_view n = from_val(k);
        if (!n.empty() && n.find('\0') == std::string_view::npos) names.emplace_back(n);
        crc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
      }
      mdb_cursor_close(c);
    }
    std::vector<std::pair<std::string, MDB_dbi>> opened;
    for (const std::string& n : names) {
      if (rc) break;
      MDB_dbi dbi = 0;
      int orc = mdb_dbi_open(t, n.c_str(), 0, &dbi);
      if (orc == 0) opened.emplace_back(n, dbi);  // other keys of the main table are no tables
    }
    if (rc) {
      mdb_txn_abort(t);
      gate.leave();
      return store_error("list tables", rc);
    }
    rc = mdb_txn_commit(t);
    gate.leave();
    if (rc) return store_error("list tables", rc);
    for (auto& [n, dbi] : opened) publish(n, make_table(dbi, n));
    return {};
  }

  ~Env() {
    if (env) mdb_env_close(env);
  }

  Result<std::uint64_t> map_size() const {
    MDB_envinfo info;
    int rc = mdb_env_info(env, &info);
    if (rc) return store_error("env info", rc);
    return static_cast<std::uint64_t>(info.me_mapsize);
  }

  // Replaces the map by a larger one. No transaction of this process may be
  // active; the caller must not be inside one.
  Status grow(std::uint64_t at_least, std::chrono::milliseconds wait) {
    if (!gate.lock_exclusive(wait))
      return Error("kvs: store map is full and could not grow while other transactions stay open");
    Status st;
    {
      MDB_envinfo info;
      int rc = mdb_env_info(env, &info);
      if (rc) {
        st = store_error("env info", rc);
      } else {
        std::uint64_t cur = info.me_mapsize;
        if (cur < at_least) {
          std::uint64_t next = std::max<std::uint64_t>(cur * 2, at_least);
          if (cur >= kMaxMapSize) {
            st = Error("kvs: store map reached its size limit");
          } else {
            next = std::min(next, kMaxMapSize);
            rc = mdb_env_set_mapsize(env, next);
            if (rc) st = store_error("grow map", rc);
          }
        }
      }
    }
    gate.unlock_exclusive();
    return st;
  }

  // Adopts a map size grown by another process.
  Status adopt_map_size() {
    if (!gate.lock_exclusive(kResizeWait))
      return Error("kvs: store map was resized and other transactions stay open");
    int rc = mdb_env_set_mapsize(env, 0);
    gate.unlock_exclusive();
    if (rc) return store_error("adopt map size", rc);
    return {};
  }

  Result<MDB_txn*> begin_txn(unsigned flags) {
    for (int attempt = 0;; ++attempt) {
      gate.enter();
      MDB_txn* t = nullptr;
      int rc = mdb_txn_begin(env, nullptr, flags, &t);
      if (rc == 0) return t;
      gate.leave();
      if (rc == MDB_MAP_RESIZED && attempt < 3) {
        OV_TRY(adopt_map_size());
        continue;
      }
      return store_error((flags & MDB_RDONLY) ? "begin read transaction" : "begin write transaction", rc);
    }
  }

  Table make_table(unsigned dbi, std::string_view name) {
    return Table(dbi, std::make_shared<const std::string>(name));
  }

  // A table that exists in the last committed state; opened in a short read
  // transaction so the handle is shared at once. Never creates.
  Result<std::optional<Table>> find_committed(std::string_view name) {
    if (dbi_holder.load() == std::this_thread::get_id())
      return Error("kvs: table '" + std::string(name) +
                   "' cannot be opened here while this thread's write transaction creates tables");
    std::unique_lock l(dbi_mu);
    if (auto it = tables.find(name); it != tables.end()) return std::optional<Table>(it->second);
    OV_ASSIGN_OR_RETURN(MDB_txn * t, begin_txn(MDB_RDONLY));
    MDB_dbi dbi = 0;
    std::string n(name);
    int rc = mdb_dbi_open(t, n.c_str(), 0, &dbi);
    if (rc == MDB_NOTFOUND) {
      mdb_txn_abort(t);
      gate.leave();
      return std::optional<Table>();
    }
    if (rc) {
      mdb_txn_abort(t);
      gate.leave();
      if (rc == MDB_INCOMPATIBLE) return Error("kvs: '" + n + "' is not a table");
      return store_error("open table '" + n + "'", rc);
    }
    rc = mdb_txn_commit(t);  // a committed read txn keeps the handle open
    gate.leave();
    if (rc) return store_error("open table '" + n + "'", rc);
    Table tb = make_table(dbi, name);
    publish(n, tb);
    return std::optional<Table>(tb);
  }
};

struct CursorState;

struct Op {
  enum Kind { Put, Del, Clear, Open } kind;
  unsigned dbi;
  std::string a, b;  // key, value (or table name for Open)
};

struct TxnState {
  std::shared_ptr<Env> env;
  MDB_txn* txn = nullptr;
  bool write = false;
  unsigned dbi_limit = 0;  // handles below this are usable (see Env::dbi_limit)
  std::set<CursorState*> cursors;

  bool usable(const Table& t) const {
    if (t.handle() < dbi_limit) return true;
    for (auto& [n, c] : created)
      if (c.handle() == t.handle()) return true;
    return false;
  }

  // write transactions only
  std::unique_lock<std::mutex> writer_lock;
  std::unique_lock<std::mutex> dbi_lock;  // held once this txn creates a table
  std::map<std::string, Table, std::less<>> created;  // tables created here
  std::vector<Op> log;  // replayed when the map has to grow mid-transaction

  ~TxnState() { end(false); }

  void detach_cursors();
  // Ends the LMDB transaction: read txns commit (keeps table handles), write
  // txns commit or abort as asked.
  int end(bool commit_write);
  Status replay();
  Status recover_map_full();
};

struct CursorState {
  TxnState* owner = nullptr;
  MDB_cursor* cur = nullptr;
  bool positioned = false;
  MDB_val k{}, v{};
  std::string table;
};

void TxnState::detach_cursors() {
  for (CursorState* c : cursors) {
    if (c->cur && !write) mdb_cursor_close(c->cur);
    c->cur = nullptr;
    c->owner = nullptr;
    c->positioned = false;
  }
  cursors.clear();
}

int TxnState::end(bool commit_write) {
  if (!txn) return 0;
  detach_cursors();
  int rc = 0;
  if (!write) {
    rc = mdb_txn_commit(txn);
  } else if (commit_write) {
    rc = mdb_txn_commit(txn);
  } else {
    mdb_txn_abort(txn);
  }
  txn = nullptr;
  env->gate.leave();
  if (write) {
    if (commit_write && rc == 0) {
      for (auto& [n, t] : created) env->publish(n, t);  // dbi_lock is held here
    }
    created.clear();
    if (dbi_lock.owns_lock()) {
      env->dbi_holder = std::thread::id();
      dbi_lock.unlock();
    }
    log.clear();
    if (writer_lock.owns_lock()) writer_lock.unlock();
  }
  return rc;
}

// Runs the logged operations again in a fresh transaction after the map grew.
Status TxnState::replay() {
  for (const Op& op : log) {
    int rc = 0;
    switch (op.kind) {
      case Op::Open: {
        MDB_dbi dbi = 0;
        rc = mdb_dbi_open(txn, op.a.c_str(), MDB_CREATE, &dbi);
        if (rc == 0 && dbi != op.dbi) return Error("kvs: table handle changed while growing the map");
        break;
      }
      case Op::Put: {
        MDB_val k = to_val(op.a), v = to_val(op.b);
        rc = mdb_put(txn, op.dbi, &k, &v, 0);
        break;
      }
      case Op::Del: {
        MDB_val k = to_val(op.a);
        rc = mdb_del(txn, op.dbi, &k, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
        break;
      }
      case Op::Clear:
        rc = mdb_drop(txn, op.dbi, 0);
        break;
    }
    if (rc == MDB_MAP_FULL) return Error("map full", ErrorCode::StoreFull);  // caller grows again
    if (rc) return store_error("replay after growing the map", rc);
  }
  return {};
}

// The LMDB transaction hit MDB_MAP_FULL (and is unusable): abort it, grow the
// map, and redo everything this transaction wrote so far.
Status TxnState::recover_map_full() {
  for (int round = 0; round < 16; ++round) {
    detach_cursors();
    if (txn) {
      mdb_txn_abort(txn);
      txn = nullptr;
      env->gate.leave();
    }
    OV_ASSIGN_OR_RETURN(std::uint64_t cur, env->map_size());
    OV_TRY(env->grow(cur * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kResizeWait)));
    OV_ASSIGN_OR_RETURN(txn, env->begin_txn(0));
    Status st = replay();
    if (st.ok()) return st;
    if (st.code() != ErrorCode::StoreFull) return st;
  }
  return Error("kvs: store map could not grow enough");
}

}  // namespace detail

using detail::CursorState;
using detail::Env;
using detail::TxnState;

// ---------------------------------------------------------------- keys

Status check_key(std::string_view key) {
  if (key.empty()) return Error("kvs: empty keys cannot be stored");
  if (key.size() > kMaxKeySize)
    return Error("kvs: key of " + std::to_string(key.size()) + " bytes exceeds the " +
                 std::to_string(kMaxKeySize) + "-byte key limit");
  return {};
}

namespace {

Status check_table(const TxnState* s, const Table& t) {
  if (!s || !s->txn) return Error("kvs: transaction is no longer active");
  if (!t.valid()) return Error("kvs: invalid table handle");
  if (!s->usable(t))
    return Error("kvs: table '" + t.name() + "' was created after this transaction began");
  return {};
}

Status check_value(std::string_view v) {
  if (v.size() > 0xFFFFFFFFull) return Error("kvs: value of " + std::to_string(v.size()) + " bytes is too large");
  return {};
}

// First row with key >= k (k may exceed the key limit; such keys never exist).
int cursor_seek_ge(MDB_cursor* c, std::string_view k, MDB_val& kv, MDB_val& vv) {
  if (k.empty()) return mdb_cursor_get(c, &kv, &vv, MDB_FIRST);
  std::string_view probe = k.size() > kMaxKeySize ? k.substr(0, kMaxKeySize) : k;
  kv = to_val(probe);
  int rc = mdb_cursor_get(c, &kv, &vv, MDB_SET_RANGE);
  while (rc == 0 && k.size() > kMaxKeySize && from_val(kv) < k) rc = mdb_cursor_get(c, &kv, &vv, MDB_NEXT);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------- Txn

Txn::Txn() : s_(std::make_unique<TxnState>()) {}
Txn::Txn(Txn&&) noexcept = default;
Txn& Txn::operator=(Txn&&) noexcept = default;
Txn::~Txn() = default;

bool Txn::active() const { return s_ && s_->txn; }

Result<std::optional<Table>> Txn::find_table(std::string_view name) const {
  if (!active()) return Error("kvs: transaction is no longer active");
  if (s_->write) {
    if (auto it = s_->created.find(name); it != s_->created.end()) return std::optional<Table>(it->second);
    if (s_->dbi_lock.owns_lock()) {
      // We hold dbi_mu already; look up and open without taking it again.
      if (auto it = s_->env->tables.find(name); it != s_->env->tables.end())
        return std::optional<Table>(it->second);
      MDB_dbi dbi = 0;
      std::string n(name);
      int rc = mdb_dbi_open(s_->txn, n.c_str(), 0, &dbi);
      if (rc == MDB_NOTFOUND) return std::optional<Table>();
      if (rc) return store_error("open table '" + n + "'", rc);
      Table t = s_->env->make_table(dbi, name);
      s_->created.emplace(n, t);
      s_->log.push_back({detail::Op::Open, dbi, n, {}});
      return std::optional<Table>(t);
    }
  }
  OV_ASSIGN_OR_RETURN(std::optional<Table> t, s_->env->find_committed(name));
  if (t && !s_->usable(*t)) {
    // Newer than this snapshot: created after the transaction began.
    return std::optional<Table>();
  }
  return t;
}

Result<Table> Txn::table(std::string_view name) const {
  OV_ASSIGN_OR_RETURN(std::optional<Table> t, find_table(name));
  if (!t) return missing_table(name);
  return *t;
}

Result<std::optional<std::string_view>> Txn::get_view(const Table& t, std::string_view key) const {
  OV_TRY(check_table(s_.get(), t));
  OV_TRY(check_key(key));
  MDB_val k = to_val(key), v;
  int rc = mdb_get(s_->txn, t.handle(), &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc) return table_error("get", t.name(), rc);
  return std::optional<std::string_view>(from_val(v));
}

Result<std::optional<std::string>> Txn::get(const Table& t, std::string_view key) const {
  OV_ASSIGN_OR_RETURN(auto v, get_view(t, key));
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*v));
}

Result<bool> Txn::contains(const Table& t, std::string_view key) const {
  OV_ASSIGN_OR_RETURN(auto v, get_view(t, key));
  return v.has_value();
}

Result<std::uint64_t> Txn::count(const Table& t) const {
  OV_TRY(check_table(s_.get(), t));
  MDB_stat st;
  int rc = mdb_stat(s_->txn, t.handle(), &st);
  if (rc) return table_error("stat", t.name(), rc);
  return static_cast<std::uint64_t>(st.ms_entries);
}

Status Txn::scan(const Table& t, const Range& r, const ScanFn& fn) const {
  OV_TRY(check_table(s_.get(), t));
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(s_->txn, t.handle(), &c);
  if (rc) return table_error("open cursor", t.name(), rc);
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{c};
  MDB_val k{}, v{};
  auto in_prefix = [&](std::string_view key) { return !r.prefix || key.starts_with(*r.prefix); };

  if (!r.reverse) {
    std::string_view lo = r.lower;
    if (r.prefix && lo < std::string_view(*r.prefix)) lo = *r.prefix;
    rc = cursor_seek_ge(c, lo, k, v);
    while (rc == 0) {
      std::string_view key = from_val(k);
      if (r.upper) {
        int cmp = key.compare(*r.upper);
        if (cmp > 0 || (cmp == 0 && !r.upper_inclusive)) return {};
      }
      if (!in_prefix(key)) return {};
      if (!fn(key, from_val(v))) return {};
      rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    }
  } else {
    // The tightest upper bound among `upper` and the end of the prefix.
    std::optional<std::string> bound;
    bool inclusive = false;
    if (r.upper) {
      bound = *r.upper;
      inclusive = r.upper_inclusive;
    }
    if (r.prefix) {
      auto pe = key::prefix_end(*r.prefix);
      if (pe && (!bound || *pe < *bound || (*pe == *bound && inclusive))) {
        bound = std::move(pe);
        inclusive = false;
      }
    }
    if (!bound) {
      rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    } else {
      rc = cursor_seek_ge(c, *bound, k, v);
      if (rc == 0) {
        if (!(inclusive && from_val(k) == *bound)) rc = mdb_cursor_get(c, &k, &v, MDB_PREV);
      } else if (rc == MDB_NOTFOUND) {
        rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
      }
    }
    while (rc == 0) {
      std::string_view key = from_val(k);
      if (key < std::string_view(r.lower)) return {};
      if (!in_prefix(key)) return {};
      if (!fn(key, from_val(v))) return {};
      rc = mdb_cursor_get(c, &k, &v, MDB_PREV);
    }
  }
  if (rc != MDB_NOTFOUND) return table_error("scan", t.name(), rc);
  return {};
}

Result<Cursor> Txn::cursor(const Table& t) const {
  OV_TRY(check_table(s_.get(), t));
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(s_->txn, t.handle(), &c);
  if (rc) return table_error("open cursor", t.name(), rc);
  Cursor cur;
  cur.s_->owner = s_.get();
  cur.s_->cur = c;
  cur.s_->table = t.name();
  s_->cursors.insert(cur.s_.get());
  return cur;
}

// ---------------------------------------------------------------- ReadTxn

ReadTxn::~ReadTxn() = default;

void ReadTxn::end() {
  if (s_) s_->end(false);
}

// ---------------------------------------------------------------- WriteTxn

WriteTxn::~WriteTxn() = default;  // TxnState aborts

Result<Table> WriteTxn::open_table(std::string_view name, bool create) {
  if (!active()) return Error("kvs: transaction is no longer active");
  OV_ASSIGN_OR_RETURN(std::optional<Table> found, find_table(name));
  if (found) return *found;
  if (!create) return missing_table(name);
  std::string n(name);
  if (n.empty()) return Error("kvs: table names cannot be empty");
  if (!s_->dbi_lock.owns_lock()) {
    s_->dbi_lock = std::unique_lock(s_->env->dbi_mu);
    s_->env->dbi_holder = std::this_thread::get_id();
    // Someone may have created it between our look-up and taking the lock.
    if (auto it = s_->env->tables.find(name); it != s_->env->tables.end()) return it->second;
  }
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(s_->txn, n.c_str(), MDB_CREATE, &dbi);
  if (rc == MDB_MAP_FULL) {
    OV_TRY(s_->recover_map_full());
    rc = mdb_dbi_open(s_->txn, n.c_str(), MDB_CREATE, &dbi);
  }
  if (rc == MDB_INCOMPATIBLE) return Error("kvs: '" + n + "' is not a table");
  if (rc == MDB_DBS_FULL) return Error("kvs: too many tables in one store (table '" + n + "')");
  if (rc) return store_error("create table '" + n + "'", rc);
  Table t = s_->env->make_table(dbi, name);
  s_->created.emplace(n, t);
  s_->log.push_back({detail::Op::Open, dbi, n, {}});
  return t;
}

Status WriteTxn::put(const Table& t, std::string_view key, std::string_view value) {
  OV_TRY(check_table(s_.get(), t));
  OV_TRY(check_key(key));
  OV_TRY(check_value(value));
  for (int attempt = 0;; ++attempt) {
    MDB_val k = to_val(key), v = to_val(value);
    int rc = mdb_put(s_->txn, t.handle(), &k, &v, 0);
    if (rc == 0) break;
    if (rc == MDB_MAP_FULL && attempt < 16) {
      OV_TRY(s_->recover_map_full());
      continue;
    }
    if (rc == MDB_TXN_FULL) return Error("kvs: transaction too large (too many changed pages)");
    return table_error("put", t.name(), rc);
  }
  s_->log.push_back({detail::Op::Put, t.handle(), std::string(key), std::string(value)});
  return {};
}

Result<std::optional<std::string>> WriteTxn::replace(const Table& t, std::string_view key, std::string_view value) {
  OV_ASSIGN_OR_RETURN(std::optional<std::string> old, get(t, key));
  OV_TRY(put(t, key, value));
  return old;
}

Result<std::optional<std::string>> WriteTxn::take(const Table& t, std::string_view key) {
  OV_ASSIGN_OR_RETURN(std::optional<std::string> old, get(t, key));
  if (!old) return old;
  OV_TRY(del(t, key));
  return old;
}

Result<bool> WriteTxn::del(const Table& t, std::string_view key) {
  OV_TRY(check_table(s_.get(), t));
  OV_TRY(check_key(key));
  for (int attempt = 0;; ++attempt) {
    MDB_val k = to_val(key);
    int rc = mdb_del(s_->txn, t.handle(), &k, nullptr);
    if (rc == MDB_NOTFOUND) return false;
    if (rc == 0) break;
    if (rc == MDB_MAP_FULL && attempt < 16) {
      OV_TRY(s_->recover_map_full());
      continue;
    }
    return table_error("delete", t.name(), rc);
  }
  s_->log.push_back({detail::Op::Del, t.handle(), std::string(key), {}});
  return true;
}

Status WriteTxn::clear(const Table& t) {
  OV_TRY(check_table(s_.get(), t));
  for (int attempt = 0;; ++attempt) {
    int rc = mdb_drop(s_->txn, t.handle(), 0);
    if (rc == 0) break;
    if (rc == MDB_MAP_FULL && attempt < 16) {
      OV_TRY(s_->recover_map_full());
      continue;
    }
    return table_error("clear", t.name(), rc);
  }
  s_->log.push_back({detail::Op::Clear, t.handle(), {}, {}});
  return {};
}

Status WriteTxn::commit(Durability d) {
  if (!active()) return Error("kvs: transaction is no longer active");
  Env& e = *s_->env;
  for (int attempt = 0;; ++attempt) {
    // The environment runs without sync; a synced commit turns syncing on
    // for this one commit so LMDB orders data and meta page flushes itself.
    if (d == Durability::Immediate) mdb_env_set_flags(e.env, MDB_NOSYNC, 0);
    s_->detach_cursors();
    int rc = mdb_txn_commit(s_->txn);
    if (d == Durability::Immediate) mdb_env_set_flags(e.env, MDB_NOSYNC, 1);
    if (rc == MDB_MAP_FULL && attempt < 16) {
      // LMDB freed the transaction; start over in a larger map.
      s_->txn = nullptr;
      e.gate.leave();
      Status st = s_->recover_map_full();
      if (!st.ok()) {
        s_->end(false);
        return st;
      }
      continue;
    }
    s_->txn = nullptr;
    e.gate.leave();
    if (rc == 0) {
      for (auto& [n, t] : s_->created) e.publish(n, t);
    }
    s_->created.clear();
    if (s_->dbi_lock.owns_lock()) {
      e.dbi_holder = std::thread::id();
      s_->dbi_lock.unlock();
    }
    s_->log.clear();
    s_->log.shrink_to_fit();
    if (s_->writer_lock.owns_lock()) s_->writer_lock.unlock();
    if (rc) return store_error("commit", rc);
    return {};
  }
}

void WriteTxn::abort() {
  if (s_) s_->end(false);
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor() : s_(std::make_unique<CursorState>()) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    if (s_ && s_->owner) {
      s_->owner->cursors.erase(s_.get());
      if (s_->cur) mdb_cursor_close(s_->cur);
    }
    s_ = std::move(o.s_);
  }
  return *this;
}
Cursor::~Cursor() {
  if (s_ && s_->owner) {
    s_->owner->cursors.erase(s_.get());
    if (s_->cur) mdb_cursor_close(s_->cur);
  }
}

namespace {
Result<bool> cursor_move(CursorState* s, MDB_cursor_op op, std::string_view seek_key = {}) {
  if (!s || !s->cur) return Error("kvs: cursor is no longer valid");
  int rc;
  if (op == MDB_SET_RANGE) {
    rc = cursor_seek_ge(s->cur, seek_key, s->k, s->v);
  } else {
    if ((op == MDB_NEXT || op == MDB_PREV) && !s->positioned) return false;
    rc = mdb_cursor_get(s->cur, &s->k, &s->v, op);
  }
  if (rc == MDB_NOTFOUND) {
    s->positioned = false;
    return false;
  }
  if (rc) {
    s->positioned = false;
    return table_error("cursor", s->table, rc);
  }
  s->positioned = true;
  return true;
}
}  // namespace

Result<bool> Cursor::first() { return cursor_move(s_.get(), MDB_FIRST); }
Result<bool> Cursor::last() { return cursor_move(s_.get(), MDB_LAST); }
Result<bool> Cursor::next() { return cursor_move(s_.get(), MDB_NEXT); }
Result<bool> Cursor::prev() { return cursor_move(s_.get(), MDB_PREV); }
Result<bool> Cursor::seek(std::string_view key) { return cursor_move(s_.get(), MDB_SET_RANGE, key); }
Result<bool> Cursor::seek_last_at_or_before(std::string_view key) {
  OV_ASSIGN_OR_RETURN(bool at, seek(key));
  if (at && this->key() == key) return true;
  if (at) {
    s_->positioned = true;
    return cursor_move(s_.get(), MDB_PREV);
  }
  return last();
}
bool Cursor::valid() const { return s_ && s_->cur && s_->positioned; }
std::string_view Cursor::key() const { return valid() ? from_val(s_->k) : std::string_view(); }
std::string_view Cursor::value() const { return valid() ? from_val(s_->v) : std::string_view(); }

// ---------------------------------------------------------------- Store

namespace {

struct Registry {
  std::mutex mu;
  std::map<FileId, std::pair<std::weak_ptr<Env>, Env*>> envs;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: envs may outlive statics
  return *r;
}

struct EnvDeleter {
  void operator()(Env* e) const {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    auto it = r.envs.find(e->id);
    if (it != r.envs.end() && it->second.second == e) r.envs.erase(it);
    delete e;  // closes the LMDB environment under the registry lock
  }
};

Result<std::shared_ptr<Env>> open_env(const std::string& path, const Options& opt) {
  Registry& r = registry();
  for (;;) {
    std::unique_lock l(r.mu);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error("kvs: open '" + path + "': is a directory");
      auto it = r.envs.find(FileId{st.st_dev, st.st_ino});
      if (it != r.envs.end()) {
        if (auto sp = it->second.first.lock()) return sp;
        // The last handle is closing right now; let it finish first.
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    }
    auto owned = std::make_unique<Env>();
    Env* e = owned.get();
    e->path = path;
    int rc = mdb_env_create(&e->env);
    if (rc) {
      e->env = nullptr;
      return store_error("create environment", rc);
    }
    mdb_env_set_maxdbs(e->env, opt.max_tables);
    mdb_env_set_maxreaders(e->env, opt.max_readers);
    mdb_env_set_mapsize(e->env, opt.map_size ? opt.map_size : kDefaultMapSize);
    // Store files hold user data: readable by the owner only.
    rc = mdb_env_open(e->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600);
    if (rc) return store_error("open '" + path + "'", rc);
    if (::stat(path.c_str(), &st) != 0) return Error("kvs: open '" + path + "': cannot stat the file");
    e->id = FileId{st.st_dev, st.st_ino};
    int dead = 0;
    mdb_reader_check(e->env, &dead);  // clear reader slots of dead processes
    if (static_cast<std::size_t>(mdb_env_get_maxkeysize(e->env)) < kMaxKeySize)
      return Error("kvs: the LMDB library's key limit is below " + std::to_string(kMaxKeySize) + " bytes");
    OV_TRY(e->open_existing_tables());
    std::shared_ptr<Env> sp(owned.release(), EnvDeleter{});
    r.envs[e->id] = {sp, e};
    return sp;
  }
}

}  // namespace

Result<Store> Store::open(const std::string& path, const Options& opt) {
  OV_ASSIGN_OR_RETURN(std::shared_ptr<Env> env, open_env(path, opt));
  Store s(std::move(env));
  if (opt.tables.empty()) return s;
  bool need_create = false;
  for (const TableSpec& ts : opt.tables) {
    OV_ASSIGN_OR_RETURN(std::optional<Table> t, s.find_table(ts.name));
    if (!t) {
      if (!ts.create) return missing_table(ts.name);
      need_create = true;
    }
  }
  if (need_create) {
    OV_TRY(s.update(
        [&](WriteTxn& w) -> Status {
          for (const TableSpec& ts : opt.tables) OV_TRY(w.open_table(ts.name, ts.create));
          return {};
        },
        Durability::Immediate));
  }
  return s;
}

const std::string& Store::path() const {
  static const std::string empty;
  return env_ ? env_->path : empty;
}

Result<std::optional<Table>> Store::find_table(std::string_view name) const {
  if (!env_) return Error("kvs: store is not open");
  return env_->find_committed(name);
}

Result<Table> Store::table(std::string_view name) const {
  OV_ASSIGN_OR_RETURN(std::optional<Table> t, find_table(name));
  if (!t) return missing_table(name);
  return *t;
}

Result<Table> Store::open_table(std::string_view name, bool create) {
  OV_ASSIGN_OR_RETURN(std::optional<Table> t, find_table(name));
  if (t) return *t;
  if (!create) return missing_table(name);
  Table out;
  OV_TRY(update(
      [&](WriteTxn& w) -> Status {
        OV_ASSIGN_OR_RETURN(out, w.open_table(name, true));
        return {};
      },
      Durability::Immediate));
  return out;
}

Result<ReadTxn> Store::begin_read() const {
  if (!env_) return Error("kvs: store is not open");
  ReadTxn r;
  r.s_->env = env_;
  r.s_->dbi_limit = env_->dbi_limit.load();
  OV_ASSIGN_OR_RETURN(r.s_->txn, env_->begin_txn(MDB_RDONLY));
  return r;
}

Result<WriteTxn> Store::begin_write() {
  if (!env_) return Error("kvs: store is not open");
  WriteTxn w;
  w.s_->env = env_;
  w.s_->write = true;
  w.s_->writer_lock = std::unique_lock(env_->writer_mu);
  // Grow ahead of need when the map is mostly used, while nothing of ours
  // is open; a miss here is caught by MAP_FULL recovery later.
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(env_->env, &info) == 0 && mdb_env_stat(env_->env, &st) == 0) {
    std::uint64_t used = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
    if (used > info.me_mapsize / 4 * 3) (void)env_->grow(info.me_mapsize * 2, std::chrono::milliseconds(200));
  }
  w.s_->dbi_limit = env_->dbi_limit.load();
  OV_ASSIGN_OR_RETURN(w.s_->txn, env_->begin_txn(0));
  return w;
}

Status Store::update(const std::function<Status(WriteTxn&)>& fn, Durability d) {
  OV_ASSIGN_OR_RETURN(WriteTxn w, begin_write());
  Status st = fn(w);
  if (!st.ok()) {
    w.abort();
    return st;
  }
  return w.commit(d);
}

Status Store::view(const std::function<Status(const ReadTxn&)>& fn) const {
  OV_ASSIGN_OR_RETURN(ReadTxn r, begin_read());
  return fn(r);
}

Status Store::sync() {
  if (!env_) return Error("kvs: store is not open");
  int rc = mdb_env_sync(env_->env, 1);
  if (rc) return store_error("sync", rc);
  return {};
}

Result<StoreInfo> Store::info() const {
  if (!env_) return Error("kvs: store is not open");
  MDB_envinfo ei;
  MDB_stat st;
  int rc = mdb_env_info(env_->env, &ei);
  if (rc) return store_error("env info", rc);
  rc = mdb_env_stat(env_->env, &st);
  if (rc) return store_error("env stat", rc);
  StoreInfo out;
  out.map_size = ei.me_mapsize;
  out.used_bytes = (static_cast<std::uint64_t>(ei.me_last_pgno) + 1) * st.ms_psize;
  out.max_readers = ei.me_maxreaders;
  out.readers_in_use = ei.me_numreaders;
  return out;
}

// ---------------------------------------------------------------- key helpers

namespace key {

namespace {
template <class T>
void put_be(std::string& out, T v) {
  char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(v >> (8 * (sizeof(T) - 1 - i)));
  out.append(b, sizeof(T));
}
template <class T>
Result<T> get_be(std::string_view& rest) {
  if (rest.size() < sizeof(T)) return Error("kvs: key ends inside a number component");
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<unsigned char>(rest[i]));
  rest.remove_prefix(sizeof(T));
  return v;
}
}  // namespace

Builder& Builder::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}
Builder& Builder::u16(std::uint16_t v) {
  put_be(out_, v);
  return *this;
}
Builder& Builder::u32(std::uint32_t v) {
  put_be(out_, v);
  return *this;
}
Builder& Builder::u64(std::uint64_t v) {
  put_be(out_, v);
  return *this;
}
Builder& Builder::i64(std::int64_t v) {
  put_be(out_, static_cast<std::uint64_t>(v) ^ (1ull << 63));
  return *this;
}
Builder& Builder::str(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  for (char c : s) {
    out_.push_back(c);
    if (c == '\0') out_.push_back('\xFF');
  }
  out_.push_back('\0');
  out_.push_back('\x01');
  return *this;
}
Builder& Builder::tail(std::string_view s) {
  out_.append(s);
  return *this;
}

Result<std::uint8_t> Reader::u8() { return get_be<std::uint8_t>(rest_); }
Result<std::uint16_t> Reader::u16() { return get_be<std::uint16_t>(rest_); }
Result<std::uint32_t> Reader::u32() { return get_be<std::uint32_t>(rest_); }
Result<std::uint64_t> Reader::u64() { return get_be<std::uint64_t>(rest_); }
Result<std::int64_t> Reader::i64() {
  OV_ASSIGN_OR_RETURN(std::uint64_t u, get_be<std::uint64_t>(rest_));
  return static_cast<std::int64_t>(u ^ (1ull << 63));
}
Result<std::string> Reader::str() {
  std::string out;
  for (std::size_t i = 0; i < rest_.size(); ++i) {
    char c = rest_[i];
    if (c != '\0') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= rest_.size()) break;
    char n = rest_[i + 1];
    if (n == '\x01') {
      rest_.remove_prefix(i + 2);
      return out;
    }
    if (n != '\xFF') return Error("kvs: malformed text component in key");
    out.push_back('\0');
    ++i;
  }
  return Error("kvs: key ends inside a text component");
}
std::string_view Reader::tail() {
  std::string_view t = rest_;
  rest_ = {};
  return t;
}

std::string encode_str(std::string_view s) { return Builder().str(s).take(); }

std::optional<std::string> prefix_end(std::string_view prefix) {
  std::string p(prefix);
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
  if (p.empty()) return std::nullopt;
  p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

}  // namespace key

}  // namespace ov::kvs
