// Store work of the HTTP surfaces runs as one job on a blocking pool of its
// own, which the connection's task awaits without holding a thread. A job
// that throws becomes a failure text; the pool is never torn down, so a job
// still running at exit does not find it gone.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace ov::server::http {

boost::asio::thread_pool& http_blocking_pool();

struct JobFailure {
  std::string what;  // the description of the failure
};
// The job's failure, or its value (a failure first: results must default-construct).
template <class T>
using JobOutcome = std::variant<JobFailure, T>;

namespace detail {
// The job's own coroutine, which owns the job in its frame (a lambda
// coroutine would keep only a reference to its captures).
template <class T, class F>
boost::asio::awaitable<JobOutcome<T>> run_job(F job) {
  co_return JobOutcome<T>(std::in_place_index<1>, job());
}
}  // namespace detail

template <class F>
boost::asio::awaitable<JobOutcome<std::invoke_result_t<F>>> run_blocking_job(F job) {
  using T = std::invoke_result_t<F>;
  try {
    co_return co_await boost::asio::co_spawn(http_blocking_pool().get_executor(),
                                             detail::run_job<T>(std::move(job)), boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return JobOutcome<T>(JobFailure{e.what()});
  }
}

// The same with a deadline: none when the job has not finished by then. The
// job runs on to its end regardless; it should watch the deadline itself.
template <class F>
boost::asio::awaitable<std::optional<JobOutcome<std::invoke_result_t<F>>>> run_blocking_job_until(
    F job, std::chrono::steady_clock::time_point deadline) {
  using T = std::invoke_result_t<F>;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex) : done(ex) {}
    boost::asio::steady_timer done;
    std::optional<JobOutcome<T>> result;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex);
  shared->done.expires_at(deadline);
  boost::asio::post(http_blocking_pool(), [shared, ex, job = std::move(job)]() mutable {
    std::optional<JobOutcome<T>> out;
    try {
      out.emplace(std::in_place_index<1>, job());
    } catch (const std::exception& e) {
      out.emplace(JobFailure{e.what()});
    }
    // Handed over on the awaiting task's executor, which alone reads it.
    boost::asio::post(ex, [shared, out = std::move(out)]() mutable {
      shared->result = std::move(out);
      shared->done.cancel();
    });
  });
  while (!shared->result) {
    auto [ec] = co_await shared->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec && std::chrono::steady_clock::now() >= deadline) break;  // timed out
  }
  co_return std::move(shared->result);
}

}  // namespace ov::server::http
