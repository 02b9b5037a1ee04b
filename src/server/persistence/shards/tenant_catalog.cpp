#include "server/persistence/shards/tenant_catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "ov/codec/engine.hpp"
#include "ov/util/log.hpp"
#include "server/persistence/shards/shard_migrate.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::shards {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvane::server::persistence::kvs_backend";
constexpr std::string_view kTable = "tenant_catalog";

}  // namespace

std::string encode_shard_assignment(const ShardAssignment& a) {
  auto bytes = ov::codec::to_msgpack(a);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<ShardAssignment> decode_shard_assignment(std::string_view bytes) {
  ov::codec::Reader r(ov::codec::as_bytes(bytes), 16);
  ShardAssignment a;
  if (!ov::codec::decode(r, ov::codec::type_of<ShardAssignment>(), &a) || !r.at_end()) return std::nullopt;
  return a;
}

Result<std::shared_ptr<TenantCatalog>> TenantCatalog::open(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  std::shared_ptr<TenantCatalog> c(new TenantCatalog());
  OV_ASSIGN_OR_RETURN(c->store_, kvs::Store::open((fs::path(dir) / "catalog.kvs").string()));
  OV_TRY(c->store_.update([](kvs::WriteTxn& t) -> Status {
    OV_ASSIGN_OR_RETURN(auto tab, t.open_table(kTable, true));
    (void)tab;
    return {};
  }));
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn rt, c->store_.begin_read());
  OV_ASSIGN_OR_RETURN(kvs::Table tab, rt.table(kTable));
  OV_TRY(rt.scan(tab, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
    if (auto a = decode_shard_assignment(v)) c->map_[std::string(k)] = *a;
    return true;
  }));
  return c;
}

std::optional<ShardAssignment> TenantCatalog::lookup(std::string_view graph) const {
  std::shared_lock l(map_mu_);
  auto it = map_.find(std::string(graph));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> TenantCatalog::placed_shard(std::string_view graph) const {
  auto a = lookup(graph);
  if (!a) return std::nullopt;
  return a->shard;
}

Status TenantCatalog::write_through(std::string_view graph, const std::optional<ShardAssignment>& value) {
  return store_.update([&](kvs::WriteTxn& t) -> Status {
    OV_ASSIGN_OR_RETURN(kvs::Table tab, t.open_table(kTable, true));
    if (value) return t.put(tab, graph, encode_shard_assignment(*value));
    auto d = t.del(tab, graph);
    if (!d.ok()) return d.error();
    return {};
  });
}

void TenantCatalog::restore_entry(const std::string& graph, const std::optional<ShardAssignment>& previous) {
  std::unique_lock l(map_mu_);
  if (previous)
    map_[graph] = *previous;
  else
    map_.erase(graph);
}

Status TenantCatalog::assign(std::string_view graph, std::uint32_t shard, std::optional<std::uint32_t> node) {
  std::lock_guard change(change_mu_);
  std::string g(graph);
  ShardAssignment a{shard, node};
  std::optional<ShardAssignment> previous;
  {
    std::unique_lock l(map_mu_);
    if (auto it = map_.find(g); it != map_.end()) previous = it->second;
    map_[g] = a;
  }
  Status s = write_through(graph, a);
  if (!s.ok()) restore_entry(g, previous);
  return s;
}

Status TenantCatalog::remove(std::string_view graph) {
  std::lock_guard change(change_mu_);
  std::string g(graph);
  std::optional<ShardAssignment> previous;
  {
    std::unique_lock l(map_mu_);
    if (auto it = map_.find(g); it != map_.end()) {
      previous = it->second;
      map_.erase(it);
    }
  }
  Status s = write_through(graph, std::nullopt);
  if (!s.ok()) restore_entry(g, previous);
  return s;
}

std::vector<std::pair<std::string, ShardAssignment>> TenantCatalog::list() const {
  std::shared_lock l(map_mu_);
  return {map_.begin(), map_.end()};
}

std::size_t TenantCatalog::len() const {
  std::shared_lock l(map_mu_);
  return map_.size();
}

std::uint32_t route_graph(const TenantCatalog* catalog, std::string_view graph, std::uint64_t k) {
  const std::uint64_t m = std::max<std::uint64_t>(k, 1);
  if (catalog)
    if (auto a = catalog->lookup(graph)) return static_cast<std::uint32_t>(a->shard < m ? a->shard : a->shard % m);
  return static_cast<std::uint32_t>(persistence::shard_index_for_name(graph, k));
}

bool tenant_catalog_setting_on(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "1" || l == "on" || l == "yes" || l == "true";
}

std::shared_ptr<TenantCatalog> tenant_catalog_of(const persistence::KvsBackend& backend) {
  return std::dynamic_pointer_cast<TenantCatalog>(backend.placement());
}

std::shared_ptr<TenantCatalog> attach_tenant_catalog(persistence::KvsBackend& backend,
                                                     std::optional<std::string_view> setting) {
  auto dir = backend.persist_dir();
  if (!dir) return nullptr;
  std::error_code ec;
  const bool exists = fs::exists(fs::path(*dir) / "catalog.kvs", ec);
  if (!tenant_catalog_setting_on(setting) && !exists) return nullptr;
  auto c = TenantCatalog::open(*dir);
  if (!c.ok()) {
    log::error(kTarget, "tenant catalog open failed: {}; graphs route by hash", c.message());
    return nullptr;
  }
  if ((*c)->is_empty())
    log::info(kTarget, "tenant catalog attached (empty: every graph routes by hash)");
  else
    log::info(kTarget, "tenant catalog attached: {} explicit placement(s) override hash routing", (*c)->len());
  backend.attach_placement(*c);
  return *c;
}

Result<std::shared_ptr<persistence::KvsBackend>> open_kvs_backend_with_catalog_from_env(
    const std::string& dir, persistence::WalFsyncPolicy policy, std::uint64_t queue_capacity) {
  OV_ASSIGN_OR_RETURN(auto b, persistence::open_kvs_backend_from_env(dir, policy, queue_capacity));
  for (std::size_t i = 0; i < b->shard_count(); ++i) register_live_shard_file(b->shard_path(i));
  const auto v = setting_text("ORVANE_TENANT_CATALOG");
  attach_tenant_catalog(*b, v ? std::optional<std::string_view>(*v) : std::nullopt);
  return b;
}

}  // namespace ov::server::shards
