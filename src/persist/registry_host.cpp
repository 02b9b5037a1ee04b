#include "persist/registry_host.hpp"

#include <cstdlib>

#include "ov/util/log.hpp"
#include "platform/platform.hpp"
#include "server/config/settings_table.hpp"

namespace ov::persist {

std::vector<CatalogGraph> RegistryHost::list_graphs() const {
  std::vector<CatalogGraph> out;
  read_([&](const Registry& r) {
    for (const auto* e : r.collect_graph_entries())
      if (e != nullptr) out.push_back({e->name, e->graph_type, e->graph});
  });
  return out;
}

std::shared_ptr<ov::core::DoxalGraph> RegistryHost::ensure_graph(const std::string& name, GraphType type) {
  std::shared_ptr<ov::core::DoxalGraph> g;
  write_([&](Registry& r) {
    if (!r.is_known_graph(name)) (void)r.create_graph(name, type, std::nullopt);
    if (const auto* e = r.get_graph_entry(name)) g = e->graph;
  });
  return g;
}

std::shared_ptr<WalService> start_wal_from_env(const std::filesystem::path& dir) {
  const auto fsync = ov::server::setting_text("ORVANE_WAL_FSYNC");
  const auto queue = ov::server::setting_text("ORVANE_WAL_QUEUE");
  WalFsyncPolicy policy = parse_wal_fsync_policy(fsync ? fsync->c_str() : nullptr);
  std::uint64_t cap = parse_wal_queue_capacity(queue ? queue->c_str() : nullptr, ov::platform::processor_count());
  ov::log::info("orvane::persist", "Persistence: snapshot+WAL (fsync {}, queue {})", policy.debug(), cap);
  return WalService::spawn(dir, policy, cap);
}

}  // namespace ov::persist
