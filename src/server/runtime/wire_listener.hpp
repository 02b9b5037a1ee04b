// The shared frame of the wire listener tasks: bind inside the task, one
// banner line after the bind, one task per accepted connection, and one
// ERROR line when the bind or an accept fails (then the task ends).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ov::server {

struct WireListenerSpec {
  std::string banner_target;  // the wire's module, e.g. "orvane::server::pgwire"
  std::string banner;         // "pgwire: serving Postgres wire protocol on {}"
  std::string error_line;     // "pgwire server error: {}" (logged under "orvane_server")
};

using WireConnectionFn =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;

// Pass `spec` as a named value: GCC 12 mishandles a braced temporary bound
// to a coroutine's by-value parameter.
boost::asio::awaitable<void> run_wire_listener(std::string addr, WireListenerSpec spec, WireConnectionFn serve);

// A wire's default graph: the setting exactly as set (untrimmed, empty
// allowed), else "__commons__".
std::string wire_default_graph(const char* env_name);

// Connection ids of the MySQL wire: 1, 2, ... (wrapping at 2^32).
uint32_t next_mysql_connection_id();

}  // namespace ov::server
