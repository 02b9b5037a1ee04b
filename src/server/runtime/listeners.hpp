// Start-up of the optional HTTP and wire listeners.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "server/config/args.hpp"
#include "server/config/startup_settings.hpp"
#include "server/net/tcp.hpp"
#include "server/runtime/hooks.hpp"

namespace ov::server {

// The HTTP listeners' shared settings, and whether the insecure opt-out
// (--allow-insecure or ORVANE_ALLOW_INSECURE) is given.
struct HttpStartup {
  HttpSettings settings;
  bool insecure = false;
};

// Starts, in their fixed order, every listener whose setting resolves to an
// address. Fails (start-up must stop) only when an HTTP listener cannot be
// bound. Bound listeners are added to `listeners` so shutdown can stop them.
// An HTTP listener that must ask for credentials and has none to ask for
// logs why and stays unbound.
boost::asio::awaitable<Status> start_listeners(const Args& args, const HttpStartup& http, StateHandle state,
                                               const ServerHooks& hooks, net::ListenerSet& listeners);

}  // namespace ov::server
