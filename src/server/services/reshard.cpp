#include "server/services/reshard.hpp"

#include <algorithm>
#include <mutex>

namespace ov::server {

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Result<ReshardOutcome> reshard_online(ReshardBackend& backend, std::string_view graph, uint32_t target) {
  if (!backend.has_tenant_catalog()) return Error(std::string(kReshardNeedsCatalog));
  const uint64_t k = backend.shard_count();
  const uint64_t m = std::max<uint64_t>(k, 1);
  const uint64_t to = target < m ? target : target % m;
  uint64_t from = 0;
  if (auto pinned = backend.catalog_shard(graph)) {
    from = *pinned < m ? *pinned : *pinned % m;
  } else if (k >= 2) {
    from = fnv1a64(graph) % k;
  }
  if (from == to) {
    ReshardOutcome o;
    o.graph = std::string(graph);
    o.from_shard = o.to_shard = from;
    o.no_op = true;
    return o;
  }
  Result<ReshardBulk> bulk = Error("");
  try {
    bulk = backend.bulk_copy(from, to, graph);
  } catch (const std::exception& e) {
    return Error(std::string("reshard bulk join error: ") + e.what());
  }
  if (!bulk.ok()) return Error(bulk.message());
  // Only the catch-up, the placement switch and the purge run under the
  // exclusive gate; writers that hold it shared are queued before the switch.
  std::unique_lock gate(backend.reshard_gate());
  try {
    return backend.delta_switch(from, to, graph, bulk.value());
  } catch (const std::exception& e) {
    return Error(std::string("reshard delta join error: ") + e.what());
  }
}

}  // namespace ov::server
