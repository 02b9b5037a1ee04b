// The SQL request time-out: a watcher task that sets the request's
// cancellation flag after ORVANE_SQL_REQUEST_TIMEOUT_MS milliseconds.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/text/cancel.hpp"

namespace ov::server {

// Trimmed unsigned decimal (optional "+"); none for unset, invalid or 0.
std::optional<uint64_t> sql_timeout_ms_from(const std::optional<std::string>& v);

// Handle of a started watcher; abort() stops it before it fires (a watcher
// that already fired is unaffected).
class SqlTimeoutWatcher {
 public:
  virtual ~SqlTimeoutWatcher() = default;
  virtual void abort() = 0;
};

// Reads the setting afresh; none when no limit applies. Otherwise starts a
// task on `ex` that waits the limit, then sets the flag.
std::shared_ptr<SqlTimeoutWatcher> start_sql_timeout_watcher(const boost::asio::any_io_executor& ex,
                                                             std::shared_ptr<ov::text::CancelToken> flag);
std::shared_ptr<SqlTimeoutWatcher> start_sql_timeout_watcher(const boost::asio::any_io_executor& ex,
                                                             std::shared_ptr<ov::text::CancelToken> flag,
                                                             std::optional<uint64_t> limit_ms);

}  // namespace ov::server
