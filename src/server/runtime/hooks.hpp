// Where later subsystems plug into the server frame: the native transport's
// connection handler, the HTTP surfaces' connection handlers and the wire
// protocols' listener tasks. An empty slot means the provider is not built
// in; start-up then says so instead of binding.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http/framing.hpp"
#include "server/state/server_state.hpp"

namespace ov::core {
class GraphChangeListener;
}

namespace ov::server {

class ShutdownSignal;

// Serves one accepted native-transport connection until it ends.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, StateHandle)>;
// Serves one accepted HTTP connection (state is null for surfaces that get none).
using HttpConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket, StateHandle)>;
// What an HTTP surface serves its connections with: the limits every HTTP
// listener shares and the bearer token its requests must carry (none: the
// surface runs open).
struct HttpSurfaceContext {
  http::HttpLimits limits;
  std::optional<std::string> bearer_token;
};
// A wire listener task: binds the address itself, logs its own errors.
using WireListenerTask = std::function<boost::asio::awaitable<void>(std::string addr, StateHandle)>;

// What the incremental secondary indexes of a graph are built over.
struct SecondaryIndexConfig {
  std::optional<std::string> text_dir;          // "<persist dir>/text"; none: text indexes in memory
  std::shared_ptr<ov::tsdb::TsdbStore> tsdb;    // none: no temporal index
};
// One graph's index listeners (text, temporal, ..., derived OWL, in order).
using SecondaryIndexFactory = std::function<std::vector<std::shared_ptr<ov::core::GraphChangeListener>>(
    const std::string& graph, const SecondaryIndexConfig& config)>;

// One server's graph registry as its persistence backend reaches it: the
// backend is opened before the registry is made, so the slot is empty until
// start-up fills it. Thread-safe (a leaf lock).
class RegistrySlot {
 public:
  void fill(std::shared_ptr<GraphRegistryView> registry) {
    std::lock_guard g(mu_);
    registry_ = std::move(registry);
  }
  std::shared_ptr<GraphRegistryView> get() const {
    std::lock_guard g(mu_);
    return registry_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<GraphRegistryView> registry_;
};

enum class HttpSurface { Metrics, Sparql, Federation, Dataset, GraphqlSse, Obs };
enum class Wire { Pgwire, Sqlite, Mysql, Mssql, Amqp, Bolt, Redis, Mqtt, Stomp, S3, KvCache };

struct ServerHooks {
  ConnectionHandler native_connection;  // empty: connections are closed at once
  // Empty result: surface not built in.
  std::function<HttpConnectionHandler(HttpSurface, const HttpSurfaceContext&)> http_surface;
  std::function<WireListenerTask(Wire)> wire_listener;             // empty result: wire not built in
  // Creates the graph registry (graph registry provider); empty: none yet.
  std::function<std::shared_ptr<GraphRegistryView>()> make_registry;
  // Opens the named persistence backend ("kvs" or "snapshot") in the
  // directory, reaching the server's graphs through `registry`; empty: no
  // durable backend is built in.
  std::function<Result<persistence::BackendHandle>(const std::string& name, const std::string& dir,
                                                   const WalFsyncPolicy& fsync, uint64_t queue_bound,
                                                   std::shared_ptr<RegistrySlot> registry)>
      open_backend;
  // Builds a graph's incremental secondary indexes; empty: no index
  // provider is built in, and start-up says so instead of installing one.
  SecondaryIndexFactory secondary_indexes;
};

}  // namespace ov::server
