// Embedded key-value store: LMDB behind a thin table layer.
//
// One store file is one LMDB environment (the file itself plus a "-lock" side
// file beside it). Within a process every open of the same file (same device
// and inode) shares one environment, so handles are cheap to copy and may be
// opened from anywhere. Tables are LMDB named databases; keys and values are
// byte strings ordered byte-wise, so composite keys should be built with the
// order-preserving helpers in `ov::kvs::key` below.
//
// Transactions: any number of read transactions (snapshots) run beside at
// most one write transaction per file; a second begin_write() waits for the
// first to commit or abort. Read transactions are not tied to a thread
// (tasks may move between threads); a write transaction must be committed or
// aborted on the thread that began it (the store's writer lock is a thread
// mutex). No transaction may be used by two threads at the same time. Do not hold a read transaction on a store while
// writing to it from the same thread: growing the map has to wait for every
// transaction of the process on that file to finish (it gives up with an
// error after a while instead of deadlocking).
//
// Errors are ov::Error texts. Keys longer than kMaxKeySize bytes and empty
// keys are refused with a clear error before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::kvs {

// The store's key size limit (LMDB's default build).
inline constexpr std::size_t kMaxKeySize = 511;

// OK when `key` can be stored as a key; else the error a write would give.
Status check_key(std::string_view key);

enum class Durability {
  None,       // committed, visible, survives a process crash; not yet fsynced
  Immediate,  // committed and flushed to disk before commit() returns
};

struct TableSpec {
  std::string name;
  bool create = true;  // create when missing; else a missing table fails open()
};

struct Options {
  std::vector<TableSpec> tables;  // opened (and created if asked) at open
  std::uint64_t map_size = 0;     // initial map size in bytes; 0 = default (large)
  unsigned max_tables = 128;
  unsigned max_readers = 1024;
};

namespace detail {
struct Env;
struct TxnState;
struct CursorState;
}  // namespace detail

// Handle of a named table; valid for the life of its store. Cheap to copy.
class Table {
 public:
  Table() = default;
  const std::string& name() const { return *name_; }
  bool valid() const { return name_ != nullptr; }
  unsigned handle() const { return dbi_; }

 private:
  friend struct detail::Env;
  friend class Txn;
  friend class WriteTxn;
  Table(unsigned dbi, std::shared_ptr<const std::string> name) : dbi_(dbi), name_(std::move(name)) {}
  unsigned dbi_ = 0;
  std::shared_ptr<const std::string> name_;
};

// A key range for scans. Bounds are raw keys (build them with `key`).
struct Range {
  std::string lower;                 // inclusive lower bound; "" = from the first key
  std::optional<std::string> upper;  // upper bound; none = to the last key
  bool upper_inclusive = false;
  std::optional<std::string> prefix; // when set, only keys starting with it
  bool reverse = false;              // descending order

  static Range all() { return {}; }
  static Range with_prefix(std::string p) {
    Range r;
    r.lower = p;
    r.prefix = std::move(p);
    return r;
  }
  // [lo, hi) or [lo, hi] with hi_inclusive.
  static Range between(std::string lo, std::string hi, bool hi_inclusive = false) {
    Range r;
    r.lower = std::move(lo);
    r.upper = std::move(hi);
    r.upper_inclusive = hi_inclusive;
    return r;
  }
  static Range from(std::string lo) {
    Range r;
    r.lower = std::move(lo);
    return r;
  }
  Range reversed() && {
    reverse = true;
    return std::move(*this);
  }
};

// Called per row in scan order; return false to stop. The views are valid
// only during the call.
using ScanFn = std::function<bool(std::string_view key, std::string_view value)>;

class Cursor;

// Operations common to read and write transactions.
class Txn {
 public:
  Txn(Txn&&) noexcept;
  Txn& operator=(Txn&&) noexcept;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  virtual ~Txn();

  bool active() const;

  // The table, or none when it was never created in this file. A table
  // created after this transaction began counts as absent here (it is not
  // in this snapshot), and its handle cannot be used in this transaction.
  Result<std::optional<Table>> find_table(std::string_view name) const;
  // The table, or the error "kvs: table never created: NAME".
  Result<Table> table(std::string_view name) const;

  Result<std::optional<std::string>> get(const Table& t, std::string_view key) const;
  // Zero-copy get: the view stays valid until the next write in this
  // transaction or its end.
  Result<std::optional<std::string_view>> get_view(const Table& t, std::string_view key) const;
  Result<bool> contains(const Table& t, std::string_view key) const;
  Result<std::uint64_t> count(const Table& t) const;

  // Ordered scan over `r`; fn returns false to stop early.
  Status scan(const Table& t, const Range& r, const ScanFn& fn) const;
  // Manual positioning; the cursor must not outlive the transaction.
  Result<Cursor> cursor(const Table& t) const;

 protected:
  Txn();
  friend class Store;
  friend class Cursor;
  std::unique_ptr<detail::TxnState> s_;
};

class ReadTxn : public Txn {
 public:
  ReadTxn(ReadTxn&&) noexcept = default;
  ReadTxn& operator=(ReadTxn&&) noexcept = default;
  ~ReadTxn() override;
  // Ends the snapshot early (the destructor does it otherwise).
  void end();

 private:
  friend class Store;
  ReadTxn() = default;
};

class WriteTxn : public Txn {
 public:
  WriteTxn(WriteTxn&&) noexcept = default;
  WriteTxn& operator=(WriteTxn&&) noexcept = default;
  ~WriteTxn() override;  // aborts when neither committed nor aborted

  // Opens (creating when `create`) a table inside this transaction. A table
  // created here becomes visible to others when this transaction commits and
  // disappears again when it aborts.
  Result<Table> open_table(std::string_view name, bool create = true);

  // Inserts or replaces.
  Status put(const Table& t, std::string_view key, std::string_view value);
  // Inserts or replaces; returns the previous value, if any.
  Result<std::optional<std::string>> replace(const Table& t, std::string_view key, std::string_view value);
  // Removes; true when the key had a value (absent keys are no error).
  Result<bool> del(const Table& t, std::string_view key);
  // Removes; returns the removed value, if any.
  Result<std::optional<std::string>> take(const Table& t, std::string_view key);
  // Removes every row of the table (the table itself stays).
  Status clear(const Table& t);

  // Commits. After a failed commit nothing of this transaction persists.
  Status commit(Durability d = Durability::Immediate);
  // Drops every change; safe to call more than once.
  void abort();

 private:
  friend class Store;
  WriteTxn() = default;
};

// A positioned cursor. Every move returns whether it landed on a row.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  Result<bool> first();
  Result<bool> last();
  Result<bool> seek(std::string_view key);      // first row with key >= `key`
  Result<bool> seek_last_at_or_before(std::string_view key);  // last row with key <= `key`
  Result<bool> next();
  Result<bool> prev();

  bool valid() const;
  // Valid while the cursor stays on the row and nothing is written.
  std::string_view key() const;
  std::string_view value() const;

 private:
  friend class Txn;
  Cursor();
  std::unique_ptr<detail::CursorState> s_;
};

struct StoreInfo {
  std::uint64_t map_size = 0;     // current map size in bytes
  std::uint64_t used_bytes = 0;   // pages in use * page size
  unsigned max_readers = 0;
  unsigned readers_in_use = 0;
};

// A shared handle to an open store file. Copies share the environment.
class Store {
 public:
  Store() = default;

  // Opens or creates (mode 0600) the store file at `path` (its directory must exist).
  // Opening a file that this process has open already returns a handle to
  // the same environment; tables listed in `opt` are opened on it too.
  static Result<Store> open(const std::string& path, const Options& opt = {});

  bool valid() const { return env_ != nullptr; }
  const std::string& path() const;
  // True when both handles use the same environment.
  bool shares_env_with(const Store& other) const { return env_ == other.env_; }

  // A table that is open or exists in the file; never creates.
  Result<std::optional<Table>> find_table(std::string_view name) const;
  Result<Table> table(std::string_view name) const;
  // Opens (creating when `create`) a table in a write transaction of its own.
  Result<Table> open_table(std::string_view name, bool create = true);

  Result<ReadTxn> begin_read() const;
  Result<WriteTxn> begin_write();

  // Runs `fn` in a write transaction and commits it when fn succeeds.
  Status update(const std::function<Status(WriteTxn&)>& fn, Durability d = Durability::Immediate);
  // Runs `fn` in a read transaction.
  Status view(const std::function<Status(const ReadTxn&)>& fn) const;

  // Flushes everything committed so far to disk.
  Status sync();
  Result<StoreInfo> info() const;

 private:
  explicit Store(std::shared_ptr<detail::Env> e) : env_(std::move(e)) {}
  std::shared_ptr<detail::Env> env_;
};

// Order-preserving composite keys: the byte-wise order of encoded keys is
// the order of their components, compared component by component.
//   u8/u16/u32/u64: big-endian.   i64: big-endian with the sign bit flipped.
//   str: bytes with 0x00 written as 00 FF, then the terminator 00 01, so a
//        shorter text orders before its extensions and any byte may appear.
//   tail: raw bytes to the end of the key (only as the last component).
namespace key {

class Builder {
 public:
  Builder() = default;
  explicit Builder(std::size_t reserve) { out_.reserve(reserve); }
  Builder& u8(std::uint8_t v);
  Builder& u16(std::uint16_t v);
  Builder& u32(std::uint32_t v);
  Builder& u64(std::uint64_t v);
  Builder& i64(std::int64_t v);
  Builder& str(std::string_view s);
  Builder& tail(std::string_view s);
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads components back in the order they were written.
class Reader {
 public:
  explicit Reader(std::string_view k) : rest_(k) {}
  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int64_t> i64();
  Result<std::string> str();
  std::string_view tail();  // everything left
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The encoded form of a single text component (same as Builder().str(s)).
std::string encode_str(std::string_view s);

// The smallest key greater than every key starting with `prefix`, or none
// when no such key exists (prefix empty or all 0xFF).
std::optional<std::string> prefix_end(std::string_view prefix);

}  // namespace key

}  // namespace ov::kvs
