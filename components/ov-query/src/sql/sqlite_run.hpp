// Runs a translated statement on a fresh in-memory SQLite connection and
// gathers its rows into column batches.
//
// The connection is private to the call and hardened: defensive mode, no
// extension loading, untrusted schema, triggers and views off, a read-only
// authorizer once the relations are declared, in-memory temp store, limits
// on value length, SQL length, expression depth and columns, and the
// process-wide SQLite heap cap. A progress handler watches the cancel flag.
//
// Gathering: rows go into batches of `batch_rows`; when the rows held in
// memory reach `spill_rows` they move to a spill file (Arrow IPC, created
// O_EXCL|O_NOFOLLOW, 0600, in the process's private 0700 spill directory,
// named ov-query-sql-spill-{pid}-{sequence}.arrow) and are read back at the
// end, ahead of the batches still in memory; the file never outlives the
// call. Gathering stops at `row_limit` rows; one more step tells whether
// rows were cut (`truncated`).
//
// Errors: "sql: {}" when SQLite refuses the translated text, "stream: {}"
// for an evaluation error, "statement cancelled" once the flag is set
// (also when it was set before the first row), and the spill texts
// ("spill create {}: {}", "spill write: {}", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/text/cancel.hpp"
#include "ov/util/result.hpp"
#include "sql/compiled.hpp"

namespace ov::query::sql {

struct RunOptions {
  const ov::text::CancelToken* cancel = nullptr;
  std::optional<std::int64_t> row_limit;  // none: every row
  std::uint64_t spill_rows = 200000;
  std::int64_t batch_rows = 8192;
  std::filesystem::path temp_dir;  // parent of the private spill directory
};

struct Gathered {
  SchemaRef schema;
  std::vector<RecordBatch> batches;
  bool truncated = false;
};

Result<Gathered> run_compiled(const CompiledStatement& st, const RunOptions& opt);

// SQLite's plan of the translated statement, one line per step, indented
// by depth (EXPLAIN QUERY PLAN).
Result<std::vector<std::string>> explain_compiled(const CompiledStatement& st);

// The spill file of one gathering call; deleted when dropped.
class SpillFile {
 public:
  static Result<SpillFile> create(const std::filesystem::path& temp_dir, SchemaRef schema);
  SpillFile(SpillFile&&) noexcept;
  SpillFile& operator=(SpillFile&&) = delete;
  ~SpillFile();

  Status write_batches(const std::vector<RecordBatch>& batches);
  // Finishes, reads every batch back and deletes the file.
  Result<std::vector<RecordBatch>> finish_and_read();
  const std::filesystem::path& path() const { return path_; }

 private:
  SpillFile() = default;
  struct State;
  std::unique_ptr<State> state_;
  std::filesystem::path path_;
};

// The private spill directory under `temp_dir` (made 0700 on first use).
Result<std::filesystem::path> spill_directory(const std::filesystem::path& temp_dir);

}  // namespace ov::query::sql
