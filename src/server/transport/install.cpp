#include "server/transport/install.hpp"

#include "server/dispatch/graphs.hpp"
#include "server/runtime/hooks.hpp"
#include "server/transport/connection.hpp"

namespace ov::server::transport {

void install_native_transport(ServerHooks& hooks) {
  if (!hooks.native_connection)
    hooks.native_connection = [](boost::asio::ip::tcp::socket socket, StateHandle state) {
      return serve_rpc_connection(std::move(socket), std::move(state));
    };
  if (!hooks.make_registry) hooks.make_registry = [] { return dispatch::make_graph_registry(); };
}

}  // namespace ov::server::transport
