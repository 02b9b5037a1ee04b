// PersistHost over the graph registry, for start-up wiring: the registry is
// reached through the server state's lock by the given functions, which
// hold it only while the function they are handed runs.
#pragma once

#include <functional>
#include <memory>

#include "ov/core/registry/registry.hpp"
#include "persist/snapshot.hpp"
#include "persist/wal.hpp"

namespace ov::persist {

class RegistryHost final : public PersistHost {
 public:
  using Registry = ov::core::registry::GraphRegistry;
  using WithRead = std::function<void(const std::function<void(const Registry&)>&)>;
  using WithWrite = std::function<void(const std::function<void(Registry&)>&)>;
  RegistryHost(std::optional<std::string> dir, WithRead with_read, WithWrite with_write)
      : dir_(std::move(dir)), read_(std::move(with_read)), write_(std::move(with_write)) {}

  std::optional<std::string> persist_dir() const override { return dir_; }
  std::vector<CatalogGraph> list_graphs() const override;
  std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& name, GraphType type) override;

 private:
  std::optional<std::string> dir_;
  WithRead read_;
  WithWrite write_;
};

// Reads ORVANE_WAL_FSYNC and ORVANE_WAL_QUEUE, logs
// "Persistence: snapshot+WAL (fsync {}, queue {})" and starts the writer.
std::shared_ptr<WalService> start_wal_from_env(const std::filesystem::path& dir);

}  // namespace ov::persist
