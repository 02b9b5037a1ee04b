#include "ov/sqltables/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "ov/util/log.hpp"
#include "tables.hpp"

namespace ov::sqltables {

namespace detail {

std::uint64_t row_id_of(std::string_view key) {
  std::uint64_t id = 0;
  for (std::size_t i = key.size() - 8; i < key.size(); ++i) id = (id << 8) | std::uint8_t(key[i]);
  return id;
}

std::optional<ov::kvs::Table> find_for_read(const ov::kvs::Txn& txn, std::string_view name) {
  auto t = txn.find_table(name);
  if (!t.ok() || !t->has_value()) return std::nullopt;
  return **t;
}

Result<std::vector<std::pair<std::uint64_t, std::string>>> scan_row_bytes(const ov::kvs::Txn& txn,
                                                                          const ov::kvs::Table& rows,
                                                                          std::string_view table) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  OV_TRY(txn.scan(rows, ov::kvs::Range::with_prefix(rows_prefix(table)), [&](std::string_view k, std::string_view v) {
    out.emplace_back(row_id_of(k), std::string(v));
    return true;
  }));
  return out;
}

Result<std::vector<std::pair<std::uint64_t, Row>>> scan_rows(const ov::kvs::Txn& txn, const ov::kvs::Table& rows,
                                                             std::string_view table, std::size_t ncols) {
  std::vector<std::pair<std::uint64_t, Row>> out;
  std::optional<Error> bad;
  OV_TRY(txn.scan(rows, ov::kvs::Range::with_prefix(rows_prefix(table)), [&](std::string_view k, std::string_view v) {
    auto row = decode_row(v);
    if (!row) {
      bad = Error("decode row: " + row.message());
      return false;
    }
    if (row->size() < ncols) row->resize(ncols, null_cell());
    out.emplace_back(row_id_of(k), std::move(*row));
    return true;
  }));
  if (bad) return *bad;
  return out;
}

Result<std::uint64_t> read_counter(const ov::kvs::Txn& txn, const ov::kvs::Table& seq, std::string_view table) {
  OV_ASSIGN_OR_RETURN(auto v, txn.get_view(seq, table));
  if (!v) return std::uint64_t{0};
  if (v->size() != 8) return Error("corrupt row-id counter for table `" + std::string(table) + "`");
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::uint8_t((*v)[i]);
  return n;
}

Status write_counter(ov::kvs::WriteTxn& txn, const ov::kvs::Table& seq, std::string_view table, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xff);
  return txn.put(seq, table, std::string_view(b, 8));
}

Status check_table_name(std::string_view name) {
  if (ov::kvs::check_key(name).ok() && ov::kvs::check_key(row_key(name, 0)).ok()) return {};
  return Error("table name is too long for the table store: " + std::to_string(name.size()) +
               " bytes (at most " + std::to_string(ov::kvs::kMaxKeySize - 10) + ")");
}

}  // namespace detail

using namespace detail;

// ------------------------------------------------------------ the file

namespace {

constexpr std::string_view kTarget = "ov_sqltables";

struct Shared {
  std::mutex mu;
  SqlTablesPlacement placement;
  std::optional<SqlTableStore> store;
  std::string private_dir;  // made once, reused when an opening is retried
};
Shared& shared() {
  static Shared s;
  return s;
}

Result<std::string> private_store_path(Shared& s) {
  if (s.private_dir.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string templ = (tmp / "orvane-sql-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
      return Error("create a private directory in " + tmp.string() + ": " + std::strerror(errno));
    s.private_dir = templ;
  }
  return (std::filesystem::path(s.private_dir) / "sql_tables.kvs").string();
}

}  // namespace

std::optional<std::string> sql_tables_path(const SqlTablesPlacement& p) {
  if (p.tables_path && !p.tables_path->empty()) return *p.tables_path;
  if (p.persist_dir && !p.persist_dir->empty())
    return (std::filesystem::path(*p.persist_dir) / "sql_tables.kvs").string();
  return std::nullopt;
}

void set_sql_tables_placement(SqlTablesPlacement placement) {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  s.placement = std::move(placement);
}

Result<SqlTableStore> open_sql_table_store(const std::string& path) {
  auto kv = ov::kvs::Store::open(path);
  if (!kv) return Error("open sql table store: " + kv.message());
  return SqlTableStore(std::move(*kv));
}

Result<SqlTableStore> shared_sql_table_store() {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  if (s.store) return *s.store;
  std::string path;
  if (auto p = sql_tables_path(s.placement)) {
    path = *p;
  } else {
    auto p2 = private_store_path(s);
    if (!p2) return Error("open user table store at " + s.private_dir + ": open sql table store: " + p2.message());
    path = *p2;
  }
  auto st = open_sql_table_store(path);
  if (!st) return Error("open user table store at " + path + ": " + st.message());
  s.store = std::move(*st);
  ov::log::info(kTarget, "SQL table store opened at {}", path);
  return *s.store;
}

Result<ov::kvs::WriteTxn> begin_durable_write(SqlTableStore& store) { return store.kv().begin_write(); }

// ------------------------------------------------------------ catalogue reads

namespace {

Result<std::optional<TableSchema>> schema_in(const ov::kvs::Txn& txn, std::optional<ov::kvs::Table> cat,
                                             std::string_view name) {
  if (!cat) return std::optional<TableSchema>();
  OV_ASSIGN_OR_RETURN(auto v, txn.get_view(*cat, name));
  if (!v) return std::optional<TableSchema>();
  auto s = decode_table_schema(*v);
  if (!s) return Error("decode schema: " + s.message());
  return std::optional<TableSchema>(std::move(*s));
}

// Every key of a table (ascending bytewise, which is the store's order).
template <class F>
Status walk(const SqlTableStore& store, std::string_view table, F&& per_entry) {
  OV_ASSIGN_OR_RETURN(auto txn, store.kv().begin_read());
  auto t = find_for_read(txn, table);
  if (!t) return {};
  std::optional<Error> bad;
  OV_TRY(txn.scan(*t, ov::kvs::Range::all(), [&](std::string_view k, std::string_view v) {
    if (auto s = per_entry(k, v); !s) {
      bad = s.error();
      return false;
    }
    return true;
  }));
  if (bad) return *bad;
  return {};
}

}  // namespace

Result<std::optional<TableSchema>> load_table_schema(const SqlTableStore& store, std::string_view name) {
  OV_ASSIGN_OR_RETURN(auto txn, store.kv().begin_read());
  return schema_in(txn, find_for_read(txn, kCatalog), name);
}

Result<std::optional<TableSchema>> load_table_schema_in_txn(ov::kvs::WriteTxn& txn, std::string_view name) {
  auto cat = txn.open_table(kCatalog, /*create=*/false);
  return schema_in(txn, cat.ok() ? std::optional<ov::kvs::Table>(*cat) : std::nullopt, name);
}

Result<std::vector<std::string>> list_table_names(const SqlTableStore& store) {
  std::vector<std::string> names;
  OV_TRY(walk(store, kCatalog, [&](std::string_view k, std::string_view) -> Status {
    names.emplace_back(k);
    return {};
  }));
  return names;
}

Result<std::vector<Row>> read_user_table(const SqlTableStore& store, std::string_view name) {
  OV_ASSIGN_OR_RETURN(auto schema, load_table_schema(store, name));
  if (!schema) return Error("table `" + std::string(name) + "` does not exist");
  OV_ASSIGN_OR_RETURN(auto txn, store.kv().begin_read());
  std::vector<Row> out;
  auto rows = find_for_read(txn, kRows);
  if (!rows) return out;
  OV_ASSIGN_OR_RETURN(auto scanned, scan_rows(txn, *rows, name, schema->columns.size()));
  out.reserve(scanned.size());
  for (auto& [id, row] : scanned) out.push_back(std::move(row));
  return out;
}

// ------------------------------------------------------------ views, functions, extensions

namespace {

// Removes a named entry; false when absent and if_exists, else `missing`.
Result<bool> drop_named(SqlTableStore& store, std::string_view table, std::string_view name, bool if_exists,
                        std::string_view what) {
  OV_ASSIGN_OR_RETURN(auto txn, begin_durable_write(store));
  OV_ASSIGN_OR_RETURN(auto t, open_for_write(txn, table));
  OV_ASSIGN_OR_RETURN(bool removed, txn.del(t, name));
  if (!removed && !if_exists) return Error(std::string(what) + " `" + std::string(name) + "` does not exist");
  OV_TRY(txn.commit(ov::kvs::Durability::Immediate));
  return removed;
}

Status refuse_table_name(const SqlTableStore& store, std::string_view name, std::string_view what) {
  OV_ASSIGN_OR_RETURN(auto schema, load_table_schema(store, name));
  if (schema)
    return Error("`" + std::string(name) + "` is a table; cannot create a " + std::string(what) + " with that name");
  return {};
}

// Inserts name -> value; without or_replace an existing name fails.
Status put_named(SqlTableStore& store, std::string_view table, std::string_view name, std::string_view value,
                 bool or_replace, std::string_view what) {
  OV_ASSIGN_OR_RETURN(auto txn, begin_durable_write(store));
  OV_ASSIGN_OR_RETURN(auto t, open_for_write(txn, table));
  if (!or_replace) {
    OV_ASSIGN_OR_RETURN(bool there, txn.contains(t, name));
    if (there) return Error(std::string(what) + " `" + std::string(name) + "` already exists");
  }
  OV_TRY(txn.put(t, name, value));
  return txn.commit(ov::kvs::Durability::Immediate);
}

}  // namespace

Status create_view(SqlTableStore& store, std::string_view name, std::string_view sql, bool or_replace) {
  OV_TRY(refuse_table_name(store, name, "view"));
  return put_named(store, kViews, name, sql, or_replace, "view");
}

Result<bool> drop_view(SqlTableStore& store, std::string_view name, bool if_exists) {
  return drop_named(store, kViews, name, if_exists, "view");
}

Result<std::vector<std::pair<std::string, std::string>>> list_views(const SqlTableStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  OV_TRY(walk(store, kViews, [&](std::string_view k, std::string_view v) -> Status {
    out.emplace_back(std::string(k), std::string(v));
    return {};
  }));
  return out;
}

Status create_function(SqlTableStore& store, const StoredFunction& f, bool or_replace) {
  OV_TRY(refuse_table_name(store, f.name, "function"));
  auto bytes = encode_stored_function(f);
  if (!bytes) return Error("encode function: " + bytes.message());
  return put_named(store, kFunctions, f.name, *bytes, or_replace, "function");
}

Result<bool> drop_function(SqlTableStore& store, std::string_view name, bool if_exists) {
  return drop_named(store, kFunctions, name, if_exists, "function");
}

Result<std::vector<StoredFunction>> list_stored_functions(const SqlTableStore& store) {
  std::vector<StoredFunction> out;
  OV_TRY(walk(store, kFunctions, [&](std::string_view, std::string_view v) -> Status {
    auto f = decode_stored_function(v);
    if (!f) return Error("decode function: " + f.message());
    out.push_back(std::move(*f));
    return {};
  }));
  // Keyed by name already; a record whose name differs from its key still
  // lands in name order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<bool> create_extension(SqlTableStore& store, std::string_view name) {
  OV_ASSIGN_OR_RETURN(auto txn, begin_durable_write(store));
  OV_ASSIGN_OR_RETURN(auto t, open_for_write(txn, kExtensions));
  OV_ASSIGN_OR_RETURN(bool there, txn.contains(t, name));
  if (!there) OV_TRY(txn.put(t, name, ""));
  OV_TRY(txn.commit(ov::kvs::Durability::Immediate));
  return !there;
}

Result<bool> drop_extension(SqlTableStore& store, std::string_view name, bool if_exists) {
  return drop_named(store, kExtensions, name, if_exists, "extension");
}

Result<std::vector<AnnIndexPlan>> list_ann_indexes(const SqlTableStore& store) {
  std::vector<AnnIndexPlan> out;
  OV_TRY(walk(store, kAnnIndexes, [&](std::string_view, std::string_view v) -> Status {
    auto p = decode_ann_index_plan(v);
    if (!p) return Error("decode ann index: " + p.message());
    out.push_back(std::move(*p));
    return {};
  }));
  return out;
}

}  // namespace ov::sqltables
