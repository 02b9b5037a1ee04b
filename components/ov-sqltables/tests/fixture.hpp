// Helpers shared by the table-store tests: hex bytes, a fresh store file in
// a temporary directory, and short constructors for columns and values.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ov/sqltables/records.hpp"
#include "ov/sqltables/store.hpp"
#include "ov/util/hex.hpp"

namespace ov::sqltables::testing {

inline std::string unhex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  auto s = ov::util::from_hex(clean);
  EXPECT_TRUE(s.has_value()) << h;
  return s.value_or("");
}
inline std::string hex(std::string_view b) { return ov::util::to_hex(b); }
inline std::string hex(const std::vector<std::uint8_t>& b) {
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ov-sqltables-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store on a fresh file of its own.
struct FreshStore {
  TempDir dir;
  SqlTableStore store = open_sql_table_store(dir.file("sql_tables.kvs")).value();
};

inline Value num(std::int64_t i) { return Value::i64(i); }
inline Value flt(double f) { return Value::f64(f); }
inline Value str(std::string s) { return Value(std::move(s)); }

inline Column col(std::string name, ColumnType ty, bool nullable = true) {
  return make_column(std::move(name), std::move(ty), nullable);
}
inline TableSchema schema(std::string name, std::vector<Column> cols) {
  TableSchema s;
  s.name = std::move(name);
  s.columns = std::move(cols);
  return s;
}

}  // namespace ov::sqltables::testing
