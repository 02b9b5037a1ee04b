// Blocking fetch of an SQL foreign source: the asynchronous query runs on a
// private single-threaded runtime that lives only for the call.
#pragma once

#include <functional>
#include <string>

#include "ov/plan/exec.hpp"

namespace boost::asio {
class io_context;
}

namespace ov::plan {

// The asynchronous SQL query of the federation services: starts the query on
// `io` and calls `done` exactly once with its rows or its error text.
class AsyncSqlQuery {
 public:
  virtual ~AsyncSqlQuery() = default;
  virtual void start(boost::asio::io_context& io, const ForeignSourceSpecSql& source,
                     std::function<void(ov::Result<Rows>)> done) const = 0;
};

// Must not be called from a thread that drives asynchronous tasks.
ov::Result<Rows> sql_fetch_blocking(const ForeignSourceSpecSql& source, const AsyncSqlQuery& query);

}  // namespace ov::plan
