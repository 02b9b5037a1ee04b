#include "server/runtime/providers.hpp"

#include "server/handlers/mining/ops.hpp"

#include <memory>
#include <mutex>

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

// The registry is created after the backend is opened, so the backends
// reach it through this slot, filled when the registry is made.
struct RegistrySlot {
  std::mutex mu;
  std::shared_ptr<dispatch::DispatchRegistry> reg;
  std::shared_ptr<dispatch::DispatchRegistry> get() {
    std::lock_guard g(mu);
    return reg;
  }
};

std::shared_ptr<RegistrySlot> slot() {
  static auto s = std::make_shared<RegistrySlot>();
  return s;
}

void with_read(const std::function<void(const Registry&)>& f) {
  if (auto r = slot()->get()) r->with_registry_read(f);
}
void with_write(const std::function<void(Registry&)>& f) {
  if (auto r = slot()->get()) r->with_registry_write(f);
}

Result<persistence::BackendHandle> open_backend(const std::string& name, const std::string& dir,
                                                const WalFsyncPolicy& fsync, uint64_t queue_bound) {
  if (name == "kvs") {
    auto kvs = shards::open_kvs_backend_with_catalog_from_env(dir, fsync, queue_bound);
    if (!kvs.ok()) return kvs.error();
    auto backend = std::move(kvs).value();
    backend->set_state_bridge(std::make_shared<persistence::RegistryBridge>(with_read, with_write));
    return persistence::BackendHandle(std::move(backend));
  }
  auto wal = ov::persist::WalService::spawn(dir, fsync, queue_bound);
  if (!wal) return Error("cannot start the write-ahead log writer in " + dir);
  auto hosts = [dir](const StateHandle&) -> std::unique_ptr<ov::persist::PersistHost> {
    return std::make_unique<ov::persist::RegistryHost>(dir, with_read, with_write);
  };
  return persistence::BackendHandle(std::make_shared<ov::persist::SnapshotWalBackend>(dir, std::move(wal), hosts));
}
}  // namespace

void install_builtin_providers(ServerHooks& hooks) {
  if (!hooks.make_registry) {
    hooks.make_registry = [] {
      auto view = dispatch::make_graph_registry();
      auto reg = std::dynamic_pointer_cast<dispatch::DispatchRegistry>(view);
      std::lock_guard g(slot()->mu);
      slot()->reg = reg;
      return view;
    };
  }
  if (!hooks.open_backend) hooks.open_backend = open_backend;
  transport::install_native_transport(hooks);
  // Before any log is replayed: replay recomputes logged mining writes.
  mining::install_mining_replay_handlers();
}

}  // namespace ov::server
