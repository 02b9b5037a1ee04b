// Start-up of the optional HTTP and wire listeners.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "server/config/args.hpp"
#include "server/net/tcp.hpp"
#include "server/runtime/hooks.hpp"

namespace ov::server {

// Starts, in their fixed order, every listener whose setting resolves to an
// address. Fails (start-up must stop) only when an HTTP listener cannot be
// bound. Bound listeners are added to `listeners` so shutdown can stop them.
boost::asio::awaitable<Status> start_listeners(const Args& args, StateHandle state, const ServerHooks& hooks,
                                               net::ListenerSet& listeners);

}  // namespace ov::server
