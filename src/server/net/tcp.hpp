// TCP listener helpers on the asynchronous runtime (server-internal; pulls
// in Boost.Asio).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::server::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// "host:port", "1.2.3.4:port" or "[::1]:port" split into host and port; an
// error for a text without a valid port (0 to 65535).
Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr);

// Binds a listener for the address text: a literal address or a host name
// (looked up; addresses tried in order, the last error kept). The acceptor
// runs on its own strand so it can be closed from any thread.
asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> bind_listener(std::string addr);

// Listeners that shutdown stops: close() posts the close to each acceptor's
// strand, which ends its pending accept.
class ListenerSet {
 public:
  void add(const std::shared_ptr<tcp::acceptor>& a);
  void close_all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<tcp::acceptor>> acceptors_;
};

// Posts a close of the acceptor to its own executor.
void close_acceptor(const std::shared_ptr<tcp::acceptor>& a);

}  // namespace ov::server::net
