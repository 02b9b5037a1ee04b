#include "ov/query/sql/functions.hpp"

#include <sqlite3.h>

#include <charconv>

#include "ov/util/text.hpp"
#include "sql/value_forms.hpp"

namespace ov::query::sql {

bool ArgValue::is_null() const { return sqlite3_value_type(v_) == SQLITE_NULL; }
std::int64_t ArgValue::as_int() const { return sqlite3_value_int64(v_); }
double ArgValue::as_float() const { return sqlite3_value_double(v_); }
bool ArgValue::as_bool() const { return sqlite3_value_int64(v_) != 0; }

ArgValue::Storage ArgValue::storage() const {
  switch (sqlite3_value_type(v_)) {
    case SQLITE_INTEGER: return Storage::Integer;
    case SQLITE_FLOAT: return Storage::Real;
    case SQLITE_TEXT: return Storage::Text;
    case SQLITE_BLOB: return Storage::Blob;
    default: return Storage::Null;
  }
}

std::string_view ArgValue::as_text() const {
  const auto* p = sqlite3_value_text(v_);
  return {reinterpret_cast<const char*>(p), std::size_t(sqlite3_value_bytes(v_))};
}

std::string_view ArgValue::as_bytes() const {
  const auto* p = sqlite3_value_blob(v_);
  return {static_cast<const char*>(p), std::size_t(sqlite3_value_bytes(v_))};
}

std::optional<std::vector<float>> ArgValue::as_vector() const {
  if (is_null()) return std::nullopt;
  if (type_->kind == TypeKind::List) {
    auto nums = list_blob_numbers(as_bytes());
    if (!nums) return std::nullopt;
    return std::vector<float>(nums->begin(), nums->end());
  }
  if (!type_->is_textual()) return std::nullopt;
  // The vector literal form: brackets, then comma-separated numbers.
  std::string_view s = ov::util::trim_ascii_ws(as_text());
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  s = ov::util::trim_ascii_ws(s);
  std::vector<float> out;
  if (s.empty()) return out;
  while (true) {
    auto comma = s.find(',');
    std::string_view piece = ov::util::trim_ascii_ws(s.substr(0, comma));
    float f = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), f);
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

void ResultSink::set_null() { sqlite3_result_null(ctx_); }
void ResultSink::set_int(std::int64_t v) { sqlite3_result_int64(ctx_, v); }
void ResultSink::set_float(double v) { sqlite3_result_double(ctx_, v); }
void ResultSink::set_bool(bool v) { sqlite3_result_int(ctx_, v ? 1 : 0); }
void ResultSink::set_text(std::string_view v) {
  sqlite3_result_text(ctx_, v.empty() ? "" : v.data(), int(v.size()), SQLITE_TRANSIENT);
}
void ResultSink::set_bytes(std::string_view v) {
  if (v.empty()) return sqlite3_result_zeroblob(ctx_, 0);
  sqlite3_result_blob(ctx_, v.data(), int(v.size()), SQLITE_TRANSIENT);
}
void ResultSink::set_vector(std::span<const float> v) { set_bytes(encode_vector(std::vector<float>(v.begin(), v.end()))); }
void* ResultSink::cached(int arg) const { return sqlite3_get_auxdata(ctx_, arg); }
void ResultSink::cache(int arg, void* value, void (*destroy)(void*)) { sqlite3_set_auxdata(ctx_, arg, value, destroy); }
void ResultSink::error(std::string_view message) { sqlite3_result_error(ctx_, message.data(), int(message.size())); }

void FunctionCatalog::add(ScalarFunction f) {
  auto name = f.name;
  scalars_[name] = std::make_shared<const ScalarFunction>(std::move(f));
}

void FunctionCatalog::add(AggregateFunction f) {
  auto name = f.name;
  aggregates_[name] = std::make_shared<const AggregateFunction>(std::move(f));
}

void FunctionCatalog::add(TableFunction f) {
  auto name = f.name;
  tables_[name] = std::make_shared<const TableFunction>(std::move(f));
}

const TableFunction* FunctionCatalog::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second.get();
}

const ScalarFunction* FunctionCatalog::scalar(std::string_view name) const {
  auto it = scalars_.find(name);
  return it == scalars_.end() ? nullptr : it->second.get();
}

const AggregateFunction* FunctionCatalog::aggregate(std::string_view name) const {
  auto it = aggregates_.find(name);
  return it == aggregates_.end() ? nullptr : it->second.get();
}

Error no_such_function(std::string_view name, const std::vector<SqlType>& args) {
  std::string s = "function " + std::string(name) + "(";
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + pg_type_name(args[i]);
  return Error(s + ") does not exist");
}

}  // namespace ov::query::sql
