#include "server/http/blocking_job.hpp"

#include <algorithm>
#include <thread>

namespace ov::server::http {

boost::asio::thread_pool& http_blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
  return *pool;
}

}  // namespace ov::server::http
