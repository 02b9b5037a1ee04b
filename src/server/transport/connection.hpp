// The native transport's connection: one reader (this loop), one writer
// task that alone writes the socket, one task per admitted request, a
// bounded reply queue and the connection's request slots.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/state/server_state.hpp"

namespace ov::server::dispatch {
class QosState;
}

namespace ov::server::transport {

struct ConnectionOptions {
  // Announced frame bodies above this close the connection unread.
  std::uint64_t max_frame_bytes = 64ull << 20;
  // Requests of one connection between slot and reply; 0 = from the host.
  std::uint32_t slots = 0;
  // A reply that cannot be queued for this long (the client stopped
  // reading) closes the connection, so its requests give their permits back.
  std::chrono::milliseconds reply_stall_timeout{30000};
  // The quality-of-service gate; null when it is off.
  std::shared_ptr<dispatch::QosState> qos;
};

// Slots for a host with this many logical processors (0 = unknown).
std::uint32_t connection_slots(unsigned processors);

// The settings of this process (ORVANE_MAX_FRAME_BYTES overrides the cap);
// no quality-of-service gate, which is the server state's.
ConnectionOptions default_connection_options();

// Serves one accepted connection until it has ended and its writer has
// finished. Reports nothing to its caller.
boost::asio::awaitable<void> serve_rpc_connection(boost::asio::ip::tcp::socket socket, StateHandle state);
boost::asio::awaitable<void> serve_rpc_connection(boost::asio::ip::tcp::socket socket, StateHandle state,
                                                  ConnectionOptions options);

}  // namespace ov::server::transport
