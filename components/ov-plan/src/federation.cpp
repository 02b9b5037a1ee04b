#include "ov/plan/federation.hpp"

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>

namespace ov::plan {

ov::Result<Rows> sql_fetch_blocking(const ForeignSourceSpecSql& source, const AsyncSqlQuery& query) {
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);  // single-threaded: every handler runs on this thread
  } catch (const std::exception& e) {
    return ov::Error(std::string("federation: building the SQL query runtime failed: ") + e.what());
  }
  std::optional<ov::Result<Rows>> result;
  query.start(*io, source, [&](ov::Result<Rows> r) { result.emplace(std::move(r)); });
  io->run();
  // Destroying the context drops whatever the query still holds.
  io.reset();
  if (!result) return ov::Error("federation: the SQL query ended without a result");
  return std::move(*result);
}

}  // namespace ov::plan
