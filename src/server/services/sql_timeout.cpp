#include "server/services/sql_timeout.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cctype>
#include <string_view>

#include "server/config/args.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace asio = boost::asio;

namespace ov::server {
namespace {
class TimerWatcher : public SqlTimeoutWatcher, public std::enable_shared_from_this<TimerWatcher> {
 public:
  TimerWatcher(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}
  void start(std::shared_ptr<ov::text::CancelToken> flag, uint64_t ms) {
    auto self = shared_from_this();
    asio::post(strand_, [self, flag = std::move(flag), ms]() mutable {
      self->timer_.expires_after(std::chrono::seconds(ms / 1000) + std::chrono::milliseconds(ms % 1000));
      self->timer_.async_wait([self, flag = std::move(flag)](const boost::system::error_code& ec) {
        if (!ec && !self->aborted_) flag->cancel();
      });
    });
  }
  void abort() override {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->aborted_ = true;
      self->timer_.cancel();
    });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool aborted_ = false;  // touched on the strand only
};
}  // namespace

std::optional<uint64_t> sql_timeout_ms_from(const std::optional<std::string>& v) {
  auto n = unsigned_setting(v, true);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::shared_ptr<SqlTimeoutWatcher> start_sql_timeout_watcher(const asio::any_io_executor& ex,
                                                             std::shared_ptr<ov::text::CancelToken> flag,
                                                             std::optional<uint64_t> limit_ms) {
  if (!limit_ms) return nullptr;
  auto w = std::make_shared<TimerWatcher>(ex);
  w->start(std::move(flag), *limit_ms);
  return w;
}

std::shared_ptr<SqlTimeoutWatcher> start_sql_timeout_watcher(const asio::any_io_executor& ex,
                                                             std::shared_ptr<ov::text::CancelToken> flag) {
  return start_sql_timeout_watcher(ex, std::move(flag), sql_timeout_ms_from(setting_text("ORVANE_SQL_REQUEST_TIMEOUT_MS")));
}

}  // namespace ov::server
