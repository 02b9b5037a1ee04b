// A writer killed with SIGKILL at random moments: after each restart every
// operation list is wholly present or wholly absent, no row id was handed
// out twice, and each counter equals the ids handed out. The writer and the
// checker are child processes, so this process never holds the store's
// environment across a fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "fixture.hpp"
#include "ov/sqltables/table_ops.hpp"
#include "ov/sqltables/values.hpp"

using namespace ov::sqltables;
using namespace ov::sqltables::testing;

namespace {

// List i inserts rows_of(i) rows tagged i into `log` and creates table
// "batch_<i>": both or neither must survive.
std::size_t rows_of(std::uint64_t i) { return 1 + (i * 7919) % 5; }

std::vector<TableOp> list_for(std::uint64_t i) {
  std::vector<std::vector<Value>> rows;
  for (std::size_t k = 0; k < rows_of(i); ++k) rows.push_back({Value::u64(i)});
  return {CreateTable{schema("batch_" + std::to_string(i), {col("x", ColumnType::make_Int())})},
          Insert{"log", {"list"}, std::move(rows)}};
}

// Writes lists from `next` on forever, one byte on `fd` after each commit.
[[noreturn]] void writer(const std::string& path, int fd) {
  auto store = open_sql_table_store(path);
  if (!store) _exit(2);
  auto names = list_table_names(*store);
  if (!names) _exit(3);
  std::uint64_t next = 0;
  for (const auto& n : *names)
    if (n.rfind("batch_", 0) == 0) next = std::max<std::uint64_t>(next, std::stoull(n.substr(6)) + 1);
  for (;; ++next) {
    if (!apply_table_ops(*store, list_for(next))) _exit(4);
    char b = 1;
    if (::write(fd, &b, 1) != 1) _exit(5);
  }
}

// Checks the file; returns "" or what is wrong.
std::string check(const std::string& path) {
  auto store = open_sql_table_store(path);
  if (!store) return store.message();
  auto names = list_table_names(*store).value();
  std::set<std::uint64_t> created;
  for (const auto& n : names)
    if (n.rfind("batch_", 0) == 0) created.insert(std::stoull(n.substr(6)));
  auto rows = read_user_table(*store, "log");
  if (!rows) return rows.message();
  std::map<std::uint64_t, std::size_t> counts;
  for (auto& r : *rows) ++counts[std::uint64_t(*r[0].if_Int())];
  for (auto i : created)
    if (counts[i] != rows_of(i)) return "list " + std::to_string(i) + " is partly there";
  for (auto& [i, n] : counts)
    if (!created.count(i)) return "rows of list " + std::to_string(i) + " without its table";
  // Ids 0..n-1, each once (nothing is deleted), and the counter at n.
  auto txn = store->kv().begin_read().value();
  auto tbl = txn.find_table("__sql_rows__").value();
  std::uint64_t expect = 0;
  std::string bad;
  (void)txn.scan(*tbl, ov::kvs::Range::with_prefix(ov::kvs::key::encode_str("log")),
                 [&](std::string_view k, std::string_view) {
                   ov::kvs::key::Reader r(k);
                   (void)r.str();
                   if (r.u64().value() != expect++) bad = "row ids have a gap or a repeat";
                   return bad.empty();
                 });
  if (!bad.empty()) return bad;
  auto seq = txn.find_table("__sql_seq__").value();
  auto v = txn.get(*seq, "log").value();
  std::uint64_t counter = 0;
  for (int i = 7; i >= 0; --i) counter = (counter << 8) | std::uint8_t((*v)[i]);
  if (counter != expect) return "counter " + std::to_string(counter) + " but " + std::to_string(expect) + " ids";
  return "";
}

// Runs check() in a child; its verdict comes back through a pipe.
std::string check_in_child(const std::string& path) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string verdict = check(path);
    (void)!::write(p[1], verdict.data(), verdict.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "checker died";
  return out;
}

}  // namespace

TEST(SqlStoreCrash, KilledWriterLeavesWholeListsOnly) {
  TempDir dir;
  const std::string path = dir.file("sql_tables.kvs");
  {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto store = open_sql_table_store(path);
      Column c = col("list", ColumnType::make_Int(), false);
      _exit(store && apply_table_op(*store, CreateTable{schema("log", {c})}) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::mt19937 rng(20240611);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      writer(path, p[1]);
    }
    ::close(p[1]);
    // Kill after a random number of commits, while the next list is under way.
    int commits = std::uniform_int_distribution<int>(1, 25)(rng);
    char b;
    for (int i = 0; i < commits; ++i) ASSERT_EQ(::read(p[0], &b, 1), 1) << "writer stopped early";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(p[0]);
    EXPECT_EQ(check_in_child(path), "");
  }
}
