#include "server/runtime/providers.hpp"

#include "server/handlers/mining/ops.hpp"

#include <memory>

#include "ov/util/log.hpp"
#include "persist/registry_host.hpp"
#include "persist/snapshot_wal_backend.hpp"
#include "persist/wal.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/persistence/kvs_backend/registry_bridge.hpp"
#include "server/persistence/shards/tenant_catalog.hpp"
#include "server/transport/install.hpp"

namespace ov::server {
namespace {
using Registry = ov::core::registry::GraphRegistry;

using ReadRegistry = std::function<void(const std::function<void(const Registry&)>&)>;
using WriteRegistry = std::function<void(const std::function<void(Registry&)>&)>;

std::shared_ptr<dispatch::DispatchRegistry> registry_in(const RegistrySlot& slot) {
  return std::dynamic_pointer_cast<dispatch::DispatchRegistry>(slot.get());
}

Result<persistence::BackendHandle> open_backend(const std::string& name, const std::string& dir,
                                                const WalFsyncPolicy& fsync, uint64_t queue_bound,
                                                std::shared_ptr<RegistrySlot> slot) {
  ReadRegistry with_read = [slot](const std::function<void(const Registry&)>& f) {
    if (auto r = registry_in(*slot)) r->with_registry_read(f);
  };
  WriteRegistry with_write = [slot](const std::function<void(Registry&)>& f) {
    if (auto r = registry_in(*slot)) r->with_registry_write(f);
  };
  if (name == "kvs") {
    auto kvs = shards::open_kvs_backend_with_catalog_from_env(dir, fsync, queue_bound);
    if (!kvs.ok()) return kvs.error();
    auto backend = std::move(kvs).value();
    backend->set_state_bridge(std::make_shared<persistence::RegistryBridge>(with_read, with_write));
    return persistence::BackendHandle(std::move(backend));
  }
  auto wal = ov::persist::WalService::spawn(dir, fsync, queue_bound);
  if (!wal) return Error("cannot start the write-ahead log writer in " + dir);
  auto hosts = [dir, with_read, with_write](const StateHandle&) -> std::unique_ptr<ov::persist::PersistHost> {
    return std::make_unique<ov::persist::RegistryHost>(dir, with_read, with_write);
  };
  return persistence::BackendHandle(std::make_shared<ov::persist::SnapshotWalBackend>(dir, std::move(wal), hosts));
}
}  // namespace

void install_builtin_providers(ServerHooks& hooks) {
  if (!hooks.make_registry) hooks.make_registry = [] { return dispatch::make_graph_registry(); };
  if (!hooks.open_backend) hooks.open_backend = open_backend;
  transport::install_native_transport(hooks);
  // Before any log is replayed: replay recomputes logged mining writes.
  mining::install_mining_replay_handlers();
}

}  // namespace ov::server
