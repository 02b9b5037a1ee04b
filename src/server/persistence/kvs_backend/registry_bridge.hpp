// The backend's view of the graph registry, for start-up wiring: the
// registry is reached through the server state's lock by the given
// functions, which hold it only while the function they are handed runs.
#pragma once

#include <functional>

#include "ov/core/registry/registry.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"

namespace ov::server::persistence {

class RegistryBridge final : public GraphStateBridge {
 public:
  using Registry = ov::core::registry::GraphRegistry;
  using WithRead = std::function<void(const std::function<void(const Registry&)>&)>;
  using WithWrite = std::function<void(const std::function<void(Registry&)>&)>;
  RegistryBridge(WithRead with_read, WithWrite with_write)
      : read_(std::move(with_read)), write_(std::move(with_write)) {}

  std::vector<kvs_store::GraphDump> resident_dumps(const StateHandle& state) override;
  std::vector<DeferredDump> resident_dump_sources(const StateHandle& state) override;
  bool install_graph(const StateHandle& state, const kvs_store::CatalogEntry& entry,
                     kvs_store::GraphContent content) override;
  void register_catalogued(const StateHandle& state, const kvs_store::CatalogEntry& entry) override;
  std::optional<kvs_store::GraphDump> graph_dump(std::string_view graph_key) override;
  std::optional<DeferredDump> graph_dump_source(std::string_view graph_key) override;

 private:
  WithRead read_;
  WithWrite write_;
};

}  // namespace ov::server::persistence
