// Plugs the native transport and the dispatcher's graph registry into the
// server's hooks (slots already filled are left alone).
#pragma once

namespace ov::server {
struct ServerHooks;
}

namespace ov::server::transport {

void install_native_transport(ServerHooks& hooks);

}  // namespace ov::server::transport
