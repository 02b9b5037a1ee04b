#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "ov/plan/federation.hpp"

using namespace ov::plan;

namespace {
// Answers after a timer on the private runtime, from the calling thread.
struct TimerQuery : AsyncSqlQuery {
  mutable int starts = 0;
  mutable std::thread::id ran_on;
  void start(boost::asio::io_context& io, const ForeignSourceSpecSql& s,
             std::function<void(ov::Result<Rows>)> done) const override {
    ++starts;
    auto t = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(1));
    t->async_wait([this, t, s, done](const boost::system::error_code&) {
      ran_on = std::this_thread::get_id();
      if (s.dsn.rfind("postgres://", 0) != 0) return done(ov::Error("federation: unsupported SQL scheme"));
      done(ids_to_rows({s.query}));
    });
  }
};
struct SilentQuery : AsyncSqlQuery {
  void start(boost::asio::io_context&, const ForeignSourceSpecSql&, std::function<void(ov::Result<Rows>)>) const override {}
};
}  // namespace

TEST(PlanFederation, SqlFetchBlocking) {
  TimerQuery q;
  ForeignSourceSpecSql ok{"postgres://db/x", "row1", "id", std::nullopt};
  auto r1 = sql_fetch_blocking(ok, q);
  auto r2 = sql_fetch_blocking(ok, q);
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ((*r1)[0].id, "row1");
  EXPECT_EQ(q.starts, 2);  // one runtime per call
  EXPECT_EQ(q.ran_on, std::this_thread::get_id());
  ForeignSourceSpecSql bad{"oracle://db", "q", "id", std::nullopt};
  EXPECT_EQ(sql_fetch_blocking(bad, q).error().message, "federation: unsupported SQL scheme");
  EXPECT_EQ(sql_fetch_blocking(ok, SilentQuery{}).error().message, "federation: the SQL query ended without a result");
}
