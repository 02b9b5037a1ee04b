#include "sql/sqlite_run.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "ov/query/arrow_ipc.hpp"
#include "ov/query/sql/result.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

namespace {

// ---- the heap cap, set once for the process

void set_heap_cap_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    const std::int64_t ram = pages > 0 && page > 0 ? std::int64_t(pages) * page : (std::int64_t(8) << 30);
    // A quarter of the machine's memory, at least 1 GiB: one runaway sort
    // or hash must not take the server down with it.
    sqlite3_hard_heap_limit64(std::max<std::int64_t>(std::int64_t(1) << 30, ram / 4));
  });
}

// ---- virtual tables over batches

struct Vtab : sqlite3_vtab {
  const RelationUse* rel = nullptr;
};

struct Cursor : sqlite3_vtab_cursor {
  const RelationUse* rel = nullptr;
  std::optional<BatchTableProvider::RowList> rows;  // none: every row
  std::int64_t pos = 0;
  std::int64_t end = 0;
  std::int64_t row() const { return rows ? std::int64_t((*rows)[std::size_t(pos)]) : pos; }
};

struct Connection {
  sqlite3* db = nullptr;
  const CompiledStatement* st = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

int vt_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  auto* conn = static_cast<Connection*>(aux);
  if (argc < 4) return SQLITE_ERROR;
  const std::size_t idx = std::size_t(std::strtoull(argv[3], nullptr, 10));
  if (idx >= conn->st->relations.size()) return SQLITE_ERROR;
  const RelationUse& rel = conn->st->relations[idx];
  std::string decl = "CREATE TABLE x(";
  for (std::size_t i = 0; i < rel.columns.size(); ++i) decl += (i ? ", c" : "c") + std::to_string(rel.columns[i]);
  if (rel.columns.empty()) decl += "c_";
  decl += ")";
  if (int rc = sqlite3_declare_vtab(db, decl.c_str()); rc != SQLITE_OK) return rc;
  auto* vt = new Vtab();
  vt->rel = &rel;
  *out = vt;
  return SQLITE_OK;
}

int vt_disconnect(sqlite3_vtab* vt) {
  delete static_cast<Vtab*>(vt);
  return SQLITE_OK;
}

int vt_best_index(sqlite3_vtab* base, sqlite3_index_info* info) {
  const RelationUse& rel = *static_cast<Vtab*>(base)->rel;
  const double n = double(std::max<std::int64_t>(rel.provider->batch().num_rows, 1));
  std::string cols;
  int argv_index = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ || c.iColumn < 0 ||
        std::size_t(c.iColumn) >= rel.columns.size())
      continue;
    const std::size_t batch_col = rel.columns[std::size_t(c.iColumn)];
    if (!rel.provider->column_indexable(batch_col)) continue;
    info->aConstraintUsage[i].argvIndex = ++argv_index;
    info->aConstraintUsage[i].omit = 0;  // SQLite re-checks every row it gets
    if (!cols.empty()) cols += ',';
    cols += std::to_string(batch_col);
  }
  if (argv_index > 0) {
    info->idxNum = argv_index;
    info->idxStr = sqlite3_mprintf("%s", cols.c_str());
    info->needToFreeIdxStr = 1;
    const double rows = std::max(1.0, 10.0 / argv_index);
    info->estimatedRows = sqlite3_int64(rows);
    info->estimatedCost = std::log2(n + 1) + rows;
  } else {
    info->idxNum = 0;
    info->estimatedRows = sqlite3_int64(n);
    info->estimatedCost = n;
  }
  return SQLITE_OK;
}

int vt_open(sqlite3_vtab* base, sqlite3_vtab_cursor** out) {
  auto* c = new Cursor();
  c->rel = static_cast<Vtab*>(base)->rel;
  *out = c;
  return SQLITE_OK;
}

int vt_close(sqlite3_vtab_cursor* c) {
  delete static_cast<Cursor*>(c);
  return SQLITE_OK;
}

// The index text of a constraint value for a column of `type`; none when
// no row of that column can equal it (or the value cannot be indexed).
std::optional<std::string> constraint_text(sqlite3_value* v, TypeId type) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      const auto i = sqlite3_value_int64(v);
      if (type == TypeId::Boolean) {
        if (i == 0 || i == 1) return std::string(i ? "true" : "false");
        return std::string("\x01");  // no boolean row equals it
      }
      return std::to_string(i);
    }
    case SQLITE_FLOAT: return float_index_text(sqlite3_value_double(v));
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)), std::size_t(sqlite3_value_bytes(v)));
    default: return std::nullopt;
  }
}

int vt_filter(sqlite3_vtab_cursor* base, int idx_num, const char* idx_str, int argc, sqlite3_value** argv) {
  auto* c = static_cast<Cursor*>(base);
  c->rows.reset();
  c->pos = 0;
  const auto& batch = c->rel->provider->batch();
  if (idx_num > 0 && idx_str && argc == idx_num) {
    std::vector<std::pair<std::size_t, std::string>> preds;
    const char* p = idx_str;
    bool usable = true;
    for (int i = 0; i < argc; ++i) {
      char* next = nullptr;
      const std::size_t col = std::size_t(std::strtoull(p, &next, 10));
      p = (*next == ',') ? next + 1 : next;
      auto text = constraint_text(argv[i], batch.columns[col]->type.id);
      if (!text) {
        // NULL never equals anything: nothing can match.
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
          c->rows.emplace();
          c->end = 0;
          return SQLITE_OK;
        }
        usable = false;
        break;
      }
      preds.emplace_back(col, std::move(*text));
    }
    if (usable) c->rows = c->rel->provider->preselect(preds);
  }
  c->end = c->rows ? std::int64_t(c->rows->size()) : batch.num_rows;
  return SQLITE_OK;
}

int vt_next(sqlite3_vtab_cursor* c) {
  ++static_cast<Cursor*>(c)->pos;
  return SQLITE_OK;
}

int vt_eof(sqlite3_vtab_cursor* base) {
  auto* c = static_cast<Cursor*>(base);
  return c->pos >= c->end;
}

void result_cell(sqlite3_context* ctx, const Array& a, std::int64_t r) {
  if (a.is_null(r)) return sqlite3_result_null(ctx);
  switch (a.type.id) {
    case TypeId::Null: return sqlite3_result_null(ctx);
    case TypeId::Boolean: return sqlite3_result_int(ctx, a.bool_at(r) ? 1 : 0);
    case TypeId::Int32: case TypeId::Date32: return sqlite3_result_int64(ctx, a.int32_at(r));
    case TypeId::Int64: case TypeId::Timestamp: return sqlite3_result_int64(ctx, a.int64_at(r));
    case TypeId::Float32: return sqlite3_result_double(ctx, double(a.float32_at(r)));
    case TypeId::Float64: return sqlite3_result_double(ctx, a.float64_at(r));
    case TypeId::Utf8: {
      auto s = a.bytes_at(r);
      // The batch outlives the statement: no copy. (A null pointer would
      // read as SQL NULL, so an empty text points at a literal.)
      return sqlite3_result_text(ctx, s.empty() ? "" : s.data(), int(s.size()), SQLITE_STATIC);
    }
    case TypeId::Binary: {
      auto s = a.bytes_at(r);
      if (s.empty()) return sqlite3_result_zeroblob(ctx, 0);
      return sqlite3_result_blob(ctx, s.data(), int(s.size()), SQLITE_STATIC);
    }
    case TypeId::Interval: {
      auto v = a.interval_at(r);
      auto blob = encode_interval({v.months, v.days, v.nanos / 1000});
      return sqlite3_result_blob(ctx, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
    }
    case TypeId::List: {
      auto blob = encode_list_row(a, r);
      return sqlite3_result_blob(ctx, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
    }
  }
}

int vt_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  auto* c = static_cast<Cursor*>(base);
  if (col < 0 || std::size_t(col) >= c->rel->columns.size()) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  result_cell(ctx, *c->rel->provider->batch().columns[c->rel->columns[std::size_t(col)]], c->row());
  return SQLITE_OK;
}

int vt_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<Cursor*>(base)->row();
  return SQLITE_OK;
}

const sqlite3_module kBatchModule = {
    /*iVersion*/ 0,     vt_connect, vt_connect, vt_best_index, vt_disconnect, vt_disconnect,
    vt_open,            vt_close,   vt_filter,  vt_next,       vt_eof,        vt_column,
    vt_rowid,           nullptr,    nullptr,    nullptr,       nullptr,       nullptr,
    nullptr,            nullptr,    nullptr,    nullptr,       nullptr,       nullptr};

// ---- function call sites

void scalar_call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* use = static_cast<const FunctionUse*>(sqlite3_user_data(ctx));
  try {
    std::vector<ArgValue> args;
    args.reserve(std::size_t(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(&use->arg_types[std::size_t(i)], argv[i]);
    ResultSink out(ctx, &use->result);
    use->scalar->eval(args, out);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void aggregate_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* use = static_cast<const FunctionUse*>(sqlite3_user_data(ctx));
  auto** slot = static_cast<Accumulator**>(sqlite3_aggregate_context(ctx, sizeof(Accumulator*)));
  if (!slot) return sqlite3_result_error_nomem(ctx);
  try {
    if (!*slot) *slot = use->aggregate->make(use->arg_types).release();
    std::vector<ArgValue> args;
    args.reserve(std::size_t(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(&use->arg_types[std::size_t(i)], argv[i]);
    if (auto st = (*slot)->update(args); !st.ok()) sqlite3_result_error(ctx, st.message().c_str(), -1);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void aggregate_final(sqlite3_context* ctx) {
  const auto* use = static_cast<const FunctionUse*>(sqlite3_user_data(ctx));
  auto** slot = static_cast<Accumulator**>(sqlite3_aggregate_context(ctx, 0));
  ResultSink out(ctx, &use->result);
  try {
    if (slot && *slot) {
      std::unique_ptr<Accumulator> acc(*slot);
      *slot = nullptr;
      acc->finish(out);
    } else {
      use->aggregate->make(use->arg_types)->finish(out);
    }
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void aggregate_value(sqlite3_context* ctx) {
  const auto* use = static_cast<const FunctionUse*>(sqlite3_user_data(ctx));
  auto** slot = static_cast<Accumulator**>(sqlite3_aggregate_context(ctx, 0));
  ResultSink out(ctx, &use->result);
  try {
    if (slot && *slot) (*slot)->current(out);
    else use->aggregate->make(use->arg_types)->finish(out);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// Window aggregates serve frames that only grow.
void aggregate_inverse(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_error(ctx, "this aggregate cannot drop rows from a window frame", -1);
}

// ---- the read-only authorizer

int authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT: case SQLITE_READ: case SQLITE_FUNCTION: case SQLITE_RECURSIVE: return SQLITE_OK;
    default: return SQLITE_DENY;
  }
}

int on_progress(void* flag) {
  const auto* f = static_cast<const ov::text::CancelToken*>(flag);
  return f && f->cancelled() ? 1 : 0;
}

Result<std::unique_ptr<Connection>> open_connection(const CompiledStatement& st, const RunOptions* opt) {
  set_heap_cap_once();
  auto conn = std::make_unique<Connection>();
  conn->st = &st;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_PRIVATECACHE;
  if (sqlite3_open_v2(":memory:", &conn->db, flags, nullptr) != SQLITE_OK)
    return Error(std::string("sql: open: ") + (conn->db ? sqlite3_errmsg(conn->db) : "out of memory"));
  sqlite3* db = conn->db;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 256 << 20);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 64 << 20);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 4000);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
  if (sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Error(std::string("sql: ") + sqlite3_errmsg(db));
  if (sqlite3_create_module_v2(db, "ov_batch", &kBatchModule, conn.get(), nullptr) != SQLITE_OK)
    return Error(std::string("sql: ") + sqlite3_errmsg(db));
  for (std::size_t i = 0; i < st.relations.size(); ++i) {
    const std::string ddl = "CREATE VIRTUAL TABLE r" + std::to_string(i) + " USING ov_batch(" + std::to_string(i) + ")";
    if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return Error(std::string("sql: ") + sqlite3_errmsg(db));
  }
  for (const auto& f : st.functions) {
    const int nargs = int(f.arg_types.size());
    int fflags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
    if (f.scalar && f.scalar->volatility == Volatility::Immutable) fflags |= SQLITE_DETERMINISTIC;
    auto* user = const_cast<FunctionUse*>(&f);
    int rc = f.scalar ? sqlite3_create_function_v2(db, f.sqlite_name.c_str(), nargs, fflags, user, scalar_call, nullptr,
                                                   nullptr, nullptr)
             : f.aggregate->window
                 ? sqlite3_create_window_function(db, f.sqlite_name.c_str(), nargs, fflags, user, aggregate_step,
                                                  aggregate_final, aggregate_value, aggregate_inverse, nullptr)
                 : sqlite3_create_function_v2(db, f.sqlite_name.c_str(), nargs, fflags, user, nullptr, aggregate_step,
                                              aggregate_final, nullptr);
    if (rc != SQLITE_OK) return Error(std::string("sql: ") + sqlite3_errmsg(db));
  }
  sqlite3_set_authorizer(db, authorize, nullptr);
  if (opt && opt->cancel) sqlite3_progress_handler(db, 1000, on_progress, const_cast<ov::text::CancelToken*>(opt->cancel));
  return conn;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

Status prepare(Connection& conn, const std::string& sql, Stmt& out) {
  const int rc = sqlite3_prepare_v3(conn.db, sql.c_str(), int(sql.size()), 0, &out.s, nullptr);
  if (rc != SQLITE_OK) return Error(std::string("sql: ") + sqlite3_errmsg(conn.db));
  const auto& params = conn.st->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = int(i + 1);
    const auto& p = params[i];
    int brc = SQLITE_OK;
    switch (p.kind) {
      case BoundParam::Kind::Null: brc = sqlite3_bind_null(out.s, at); break;
      case BoundParam::Kind::Int: brc = sqlite3_bind_int64(out.s, at, p.i); break;
      case BoundParam::Kind::Float: brc = sqlite3_bind_double(out.s, at, p.f); break;
      case BoundParam::Kind::Text:
        brc = sqlite3_bind_text(out.s, at, p.s.data(), int(p.s.size()), SQLITE_STATIC);
        break;
      case BoundParam::Kind::Blob:
        brc = p.s.empty() ? sqlite3_bind_zeroblob(out.s, at, 0)
                          : sqlite3_bind_blob(out.s, at, p.s.data(), int(p.s.size()), SQLITE_STATIC);
        break;
    }
    if (brc != SQLITE_OK && brc != SQLITE_RANGE) return Error(std::string("sql: ") + sqlite3_errmsg(conn.db));
  }
  return {};
}

// ---- gathering

void append_value(ArrayBuilder& b, const SqlType& t, sqlite3_stmt* s, int col) {
  const int st = sqlite3_column_type(s, col);
  if (st == SQLITE_NULL) return b.append_null();
  switch (t.kind) {
    case TypeKind::Null: return b.append_null();
    case TypeKind::Bool: return b.append_bool(sqlite3_column_int64(s, col) != 0);
    case TypeKind::Int: case TypeKind::Timestamp: case TypeKind::Date:
      if (st == SQLITE_FLOAT) return b.append_int(std::int64_t(std::llround(sqlite3_column_double(s, col))));
      return b.append_int(sqlite3_column_int64(s, col));
    case TypeKind::Float: case TypeKind::Real: return b.append_float(sqlite3_column_double(s, col));
    case TypeKind::Text: case TypeKind::Unknown: {
      const auto* p = sqlite3_column_text(s, col);
      return b.append_bytes(std::string_view(reinterpret_cast<const char*>(p), std::size_t(sqlite3_column_bytes(s, col))));
    }
    case TypeKind::Bytes: {
      const auto* p = sqlite3_column_blob(s, col);
      return b.append_bytes(std::string_view(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(s, col))));
    }
    case TypeKind::Interval: {
      const auto* p = sqlite3_column_blob(s, col);
      auto iv = decode_interval(std::string_view(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(s, col))));
      if (!iv) return b.append_null();
      return b.append_interval({iv->months, iv->days, iv->micros * 1000});
    }
    case TypeKind::List: {
      const auto* p = sqlite3_column_blob(s, col);
      std::string_view blob(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(s, col)));
      if (!append_list_blob(b, t.element(), blob)) b.append_null();
      return;
    }
  }
}

SchemaRef output_schema(const CompiledStatement& st) {
  auto s = std::make_shared<Schema>();
  for (const auto& c : st.output) s->fields.push_back({c.name, columnar_type(c.type), true});
  return s;
}

std::atomic<std::uint64_t> g_spill_sequence{0};

}  // namespace

// ---- spill files

Result<std::filesystem::path> spill_directory(const std::filesystem::path& temp_dir) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::filesystem::path> made;
  std::lock_guard g(mu);
  const auto base = temp_dir.empty() ? std::filesystem::temp_directory_path() : temp_dir;
  if (auto it = made.find(base); it != made.end()) return it->second;
  std::string templ = (base / "ov-query-spill-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return Error("spill create " + templ + ": " + std::strerror(errno));
  ::chmod(templ.c_str(), 0700);
  made.emplace(base, templ);
  static std::vector<std::string>* dirs = new std::vector<std::string>();
  dirs->push_back(templ);
  static bool registered = false;
  if (!registered) {
    registered = true;
    // Each spill file is deleted by its call; the emptied directory goes at exit.
    std::atexit([] {
      for (const auto& d : *dirs) ::rmdir(d.c_str());
    });
  }
  return std::filesystem::path(templ);
}

struct SpillFile::State {
  int fd = -1;
  std::optional<IpcFileWriter> writer;
};

SpillFile::SpillFile(SpillFile&& o) noexcept : state_(std::move(o.state_)), path_(std::move(o.path_)) {}

SpillFile::~SpillFile() {
  if (!state_) return;
  ::unlink(path_.c_str());
  if (state_->fd >= 0) ::close(state_->fd);
}

Result<SpillFile> SpillFile::create(const std::filesystem::path& temp_dir, SchemaRef schema) {
  const std::uint64_t seq = g_spill_sequence.fetch_add(1);
  OV_ASSIGN_OR_RETURN(auto dir, spill_directory(temp_dir));
  SpillFile f;
  f.path_ = dir / ("ov-query-sql-spill-" + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".arrow");
  const int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("spill create " + f.path_.string() + ": " + std::strerror(errno));
  f.state_ = std::make_unique<State>();
  f.state_->fd = fd;
  auto sink = [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
      }
      bytes.remove_prefix(std::size_t(n));
    }
    return {};
  };
  auto w = IpcFileWriter::start(std::move(schema), sink);
  if (!w.ok()) return Error("spill writer: " + w.message());
  f.state_->writer.emplace(std::move(w).value());
  return f;
}

Status SpillFile::write_batches(const std::vector<RecordBatch>& batches) {
  if (!state_ || !state_->writer) return Error("spill file already finished");
  for (const auto& b : batches)
    if (auto st = state_->writer->write(b); !st.ok()) return Error("spill write: " + st.message());
  return {};
}

Result<std::vector<RecordBatch>> SpillFile::finish_and_read() {
  if (state_->writer) {
    auto st = state_->writer->finish();
    state_->writer.reset();
    if (!st.ok()) return Error("spill finish: " + st.message());
  }
  ::close(state_->fd);
  state_->fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (state_->fd < 0) return Error("spill reopen " + path_.string() + ": " + std::strerror(errno));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(state_->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("spill read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
  }
  ::close(state_->fd);
  state_->fd = -1;
  ::unlink(path_.c_str());
  auto file = read_ipc_file(bytes);
  if (!file.ok()) return Error("spill reader: " + file.message());
  return std::move(file->batches);
}

// ---- running

Result<Gathered> run_compiled(const CompiledStatement& st, const RunOptions& opt) {
  auto cancelled = [&] { return opt.cancel && opt.cancel->cancelled(); };
  if (cancelled()) return Error("statement cancelled");
  OV_ASSIGN_OR_RETURN(auto conn, open_connection(st, &opt));
  Stmt stmt;
  OV_TRY(prepare(*conn, st.sql, stmt));

  Gathered out;
  out.schema = output_schema(st);
  const std::size_t ncols = st.output.size();
  std::vector<ArrayBuilder> builders;
  for (const auto& c : st.output) builders.emplace_back(columnar_type(c.type));
  std::int64_t in_batch = 0, total = 0;
  std::uint64_t in_memory = 0;
  std::optional<SpillFile> spill;
  const std::uint64_t threshold = opt.spill_rows == 0 ? 200000 : opt.spill_rows;

  auto flush_batch = [&]() -> Status {
    if (in_batch == 0) return {};
    std::vector<ArrayRef> cols;
    for (auto& b : builders) {
      auto a = b.finish();
      if (!a.ok()) return Error("stream: " + a.message());
      cols.push_back(std::move(a).value());
    }
    auto batch = make_record_batch(out.schema, std::move(cols), in_batch);
    if (!batch.ok()) return Error("stream: " + batch.message());
    out.batches.push_back(std::move(batch).value());
    in_memory += std::uint64_t(in_batch);
    in_batch = 0;
    if (in_memory >= threshold) {
      if (!spill) {
        OV_ASSIGN_OR_RETURN(auto f, SpillFile::create(opt.temp_dir, out.schema));
        spill.emplace(std::move(f));
      }
      OV_TRY(spill->write_batches(out.batches));
      out.batches.clear();
      in_memory = 0;
    }
    return {};
  };

  for (;;) {
    if (opt.row_limit && total >= *opt.row_limit) {
      const int rc = sqlite3_step(stmt.s);
      out.truncated = rc == SQLITE_ROW;
      break;
    }
    const int rc = sqlite3_step(stmt.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (cancelled() || (rc & 0xff) == SQLITE_INTERRUPT) return Error("statement cancelled");
      return Error(std::string("stream: ") + sqlite3_errmsg(conn->db));
    }
    for (std::size_t c = 0; c < ncols; ++c) append_value(builders[c], st.output[c].type, stmt.s, int(c));
    ++in_batch;
    ++total;
    if (in_batch >= opt.batch_rows) OV_TRY(flush_batch());
  }
  OV_TRY(flush_batch());
  if (cancelled()) return Error("statement cancelled");
  if (spill) {
    OV_ASSIGN_OR_RETURN(auto back, spill->finish_and_read());
    back.insert(back.end(), std::make_move_iterator(out.batches.begin()), std::make_move_iterator(out.batches.end()));
    out.batches = std::move(back);
  }
  return out;
}

Result<std::vector<std::string>> explain_compiled(const CompiledStatement& st) {
  OV_ASSIGN_OR_RETURN(auto conn, open_connection(st, nullptr));
  sqlite3_set_authorizer(conn->db, nullptr, nullptr);
  Stmt stmt;
  OV_TRY(prepare(*conn, "EXPLAIN QUERY PLAN " + st.sql, stmt));
  std::vector<std::string> lines;
  std::map<int, int> depth;
  for (;;) {
    const int rc = sqlite3_step(stmt.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error(std::string("sql: ") + sqlite3_errmsg(conn->db));
    const int id = sqlite3_column_int(stmt.s, 0), parent = sqlite3_column_int(stmt.s, 1);
    const int d = parent == 0 ? 0 : depth[parent] + 1;
    depth[id] = d;
    const auto* detail = sqlite3_column_text(stmt.s, 3);
    lines.push_back(std::string(std::size_t(d) * 2, ' ') + (detail ? reinterpret_cast<const char*>(detail) : ""));
  }
  return lines;
}

}  // namespace ov::query::sql
