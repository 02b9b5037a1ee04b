#include "server/persistence/shards/admin.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ov/method/descriptor.hpp"
#include "ov/util/file_key.hpp"
#include "server/persistence/shards/backup.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::shards {

namespace fs = std::filesystem;
using ov::codec::Json;

namespace {

std::uint64_t now_of(const AdminContext& c) {
  if (c.now_secs) return c.now_secs();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Status require_admin(const AdminContext& c, std::string_view scope) {
  if (c.caller_is_admin) return {};
  return Error(method::admin_denied_message(c.agent_id, scope));
}

void register_live_files(const persistence::KvsBackend& b) {
  for (std::size_t i = 0; i < b.shard_count(); ++i) register_live_shard_file(b.shard_path(i));
}

Result<bool> graph_has_rows(persistence::KvsBackend& b, std::size_t shard, std::string_view g) {
  OV_ASSIGN_OR_RETURN(auto e, b.export_graph(shard, g));
  return e.meta || e.semantic || !e.nodes.empty() || !e.edges.empty() || !e.ledger.empty() || !e.audit.empty();
}

// Changes a graph's placement so that its stored rows follow: when the
// routed shard changes and the graph has rows on the old one, the rows are
// moved first (online reshard), then `edit` runs; otherwise `edit` runs
// with writes held back, so no write lands on the old shard after the
// check.
Status edit_placement(persistence::KvsBackend& b, TenantCatalog& cat, const std::string& g, std::uint64_t new_shard,
                      const std::function<Status()>& edit) {
  GraphMoveGuard move(b, g);
  const std::uint64_t k = std::max<std::uint64_t>(b.shard_count(), 1);
  std::size_t old_shard;
  {
    std::unique_lock gate(b.placement_gate());
    old_shard = b.shard_index_for_graph(g);
    if (old_shard == new_shard % k) return edit();
    OV_ASSIGN_OR_RETURN(bool rows, graph_has_rows(b, old_shard, g));
    if (!rows) return edit();
  }
  auto moved = online_reshard_locked(b, g, static_cast<std::uint32_t>(new_shard % k));
  if (!moved.ok()) return moved.error();
  std::unique_lock gate(b.placement_gate());
  (void)cat;
  return edit();
}

Json report_u(std::uint64_t v) { return Json::uint(v); }

}  // namespace

std::optional<std::string> backup_dir_from_env() {
  auto v = setting_text(kBackupDirSetting);
  if (!v) return std::nullopt;
  std::string s = std::move(*v);
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return s;
}

Json reshard_report_json(const ReshardReport& r) {
  Json::Object o;
  o["graph"] = Json::string(r.graph);
  o["from_shard"] = report_u(r.from_shard);
  o["to_shard"] = report_u(r.to_shard);
  o["nodes"] = report_u(r.nodes);
  o["edges"] = report_u(r.edges);
  o["ledger"] = report_u(r.ledger);
  o["semantic"] = report_u(r.semantic);
  o["audit"] = report_u(r.audit);
  o["delta_nodes"] = report_u(r.delta_nodes);
  o["delta_edges"] = report_u(r.delta_edges);
  o["no_op"] = Json::boolean(r.no_op);
  return Json::object(std::move(o));
}

Json rebalance_plan_json(const std::vector<RebalanceMove>& plan, const std::vector<ShardLoad>& loads) {
  Json::Array moves, shards;
  for (const auto& m : plan) {
    Json::Object o;
    o["graph"] = Json::string(m.graph);
    o["from_shard"] = Json::uint(m.from_shard);
    o["to_shard"] = Json::uint(m.to_shard);
    moves.push_back(Json::object(std::move(o)));
  }
  for (const auto& l : loads) {
    Json::Object o;
    o["shard"] = Json::uint(l.shard);
    o["total"] = Json::uint(l.load());
    o["graphs"] = Json::uint(l.graphs.size());
    shards.push_back(Json::object(std::move(o)));
  }
  Json::Object o;
  o["moves"] = Json::array(std::move(moves));
  o["shards"] = Json::array(std::move(shards));
  return Json::object(std::move(o));
}

std::string staged_restore_dir(const std::string& persist_dir, std::uint64_t secs) {
  std::string p = persist_dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  fs::path path(p);
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return (fs::path(p) / fmt::format("ov.restored-{}", secs)).string();
  }
  return path.replace_filename(fmt::format("{}.restored-{}", name, secs)).string();
}

Result<std::string> confine_to_dir(const std::string& root, const std::string& requested) {
  if (requested.empty()) return Error("an empty path names no directory");
  std::error_code ec;
  fs::path root_c = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return Error(fmt::format("cannot resolve the backup directory {}: {}", root, ec.message()));
  fs::path req(requested);
  if (req.is_relative()) req = root_c / req;
  fs::path req_c = fs::weakly_canonical(req, ec);
  if (ec) return Error(fmt::format("cannot resolve {}: {}", requested, ec.message()));
  fs::path rel = req_c.lexically_relative(root_c);
  if (rel.empty() || *rel.begin() == "..")
    return Error(fmt::format("{} is outside the backup directory {} ({})", requested, root_c.string(), kBackupDirSetting));
  return req_c.string();
}

AdminResult handle_reshard(const AdminContext& c, const method::ReshardParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  OV_TRY(require_admin(c, "admin:cluster"));
  auto r = online_reshard(*c.kvs, ov::util::sanitize_file_component(p.graph), p.to_shard);
  if (!r.ok()) return Error(fmt::format("Reshard failed: {}", r.message()));
  return reshard_report_json(*r);
}

AdminResult handle_catalog_assign(const AdminContext& c, const method::CatalogAssignParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  if (!cat) return Error(std::string(kNoCatalog));
  OV_TRY(require_admin(c, "admin:cluster"));
  std::string g = ov::util::sanitize_file_component(p.graph);
  Status s = edit_placement(*c.kvs, *cat, g, p.shard, [&] { return cat->assign(g, p.shard, p.node); });
  if (!s.ok()) return Error(fmt::format("catalog write failed: {}", s.message()));
  return Json::boolean(true);
}

AdminResult handle_catalog_reassign(const AdminContext& c, const method::CatalogReassignParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  if (!cat) return Error(std::string(kNoCatalog));
  OV_TRY(require_admin(c, "admin:cluster"));
  std::string g = ov::util::sanitize_file_component(p.graph);
  Status s = edit_placement(*c.kvs, *cat, g, p.shard, [&] {
    std::optional<std::uint32_t> node;
    if (auto a = cat->lookup(g)) node = a->node;
    return cat->assign(g, p.shard, node);
  });
  if (!s.ok()) return Error(fmt::format("catalog write failed: {}", s.message()));
  return Json::boolean(true);
}

AdminResult handle_catalog_remove(const AdminContext& c, const method::CatalogRemoveParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  if (!cat) return Error(std::string(kNoCatalog));
  OV_TRY(require_admin(c, "admin:cluster"));
  std::string g = ov::util::sanitize_file_component(p.graph);
  const std::uint64_t hashed = persistence::shard_index_for_name(g, c.kvs->shard_count());
  Status s = edit_placement(*c.kvs, *cat, g, hashed, [&] { return cat->remove(g); });
  if (!s.ok()) return Error(fmt::format("catalog write failed: {}", s.message()));
  return Json::boolean(true);
}

AdminResult handle_catalog_list(const AdminContext& c) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  if (!cat) return Error(std::string(kNoCatalog));
  auto all = cat->list();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::Array out;
  for (const auto& [g, a] : all) {
    Json::Object o;
    o["graph"] = Json::string(g);
    o["shard"] = Json::uint(a.shard);
    o["node"] = a.node ? Json::uint(*a.node) : Json::null();
    out.push_back(Json::object(std::move(o)));
  }
  Json::Object o;
  o["placements"] = Json::array(std::move(out));
  return Json::object(std::move(o));
}

namespace {
std::vector<GraphWeight> sanitized_loads(const AdminContext& c) {
  std::vector<GraphWeight> out;
  if (c.graph_loads) out = c.graph_loads();
  for (auto& g : out) g.name = ov::util::sanitize_file_component(g.name);
  return out;
}
}  // namespace

AdminResult handle_rebalance_plan(const AdminContext& c, const method::RebalancePlanParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  auto loads = group_graphs_by_placement(cat.get(), sanitized_loads(c), c.kvs->shard_count());
  auto plan = plan_rebalance(loads, p.tolerance.value_or(0.1), p.max_moves.value_or(256));
  return rebalance_plan_json(plan, loads);
}

AdminResult handle_rebalance_execute(const AdminContext& c, const method::RebalanceExecuteParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  auto cat = tenant_catalog_of(*c.kvs);
  if (!cat) return Error(std::string(kNoCatalog));
  OV_TRY(require_admin(c, "admin:cluster"));
  auto loads = group_graphs_by_placement(cat.get(), sanitized_loads(c), c.kvs->shard_count());
  auto plan = plan_rebalance(loads, p.tolerance.value_or(0.1), p.max_moves.value_or(256));
  Json::Array executed;
  for (const auto& m : plan) {
    auto r = online_reshard(*c.kvs, m.graph, m.to_shard);
    if (!r.ok()) return Error(fmt::format("RebalanceExecute failed: {}", r.message()));
    executed.push_back(reshard_report_json(*r));
  }
  Json::Object o;
  o["executed"] = Json::array(std::move(executed));
  return Json::object(std::move(o));
}

AdminResult handle_backup(const AdminContext& c, const method::BackupParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  OV_TRY(require_admin(c, "admin:backup"));
  if (!c.backup_dir)
    return Error(fmt::format("Backup failed: backups are disabled (set {} to the directory that may hold backup bundles)",
                             kBackupDirSetting));
  auto dest = confine_to_dir(*c.backup_dir, p.destination);
  if (!dest.ok()) return Error(fmt::format("Backup failed: {}", dest.message()));
  register_live_files(*c.kvs);
  const std::uint64_t ts = now_of(c);
  const std::string label = p.label.value_or("");
  Result<BackupSummary> s = [&] {
    GraphMovesPaused no_moves(*c.kvs);
    return online_backup(*c.kvs, *dest, c.engine_version, ts, label);
  }();
  if (!s.ok()) return Error(fmt::format("Backup failed: {}", s.message()));
  Json::Object o;
  o["audit"] = Json::uint(s->audit);
  o["edges"] = Json::uint(s->edges);
  o["global"] = Json::uint(s->global);
  o["graphs"] = Json::uint(s->graphs);
  o["ledger"] = Json::uint(s->ledger);
  o["nodes"] = Json::uint(s->nodes);
  o["semantic"] = Json::uint(s->semantic);
  o["destination"] = Json::string(p.destination);
  o["engine_version"] = Json::string(c.engine_version);
  o["label"] = Json::string(label);
  o["shards"] = Json::uint(s->shards);
  o["timestamp"] = Json::uint(ts);
  return Json::object(std::move(o));
}

AdminResult handle_restore(const AdminContext& c, const method::RestoreParams& p) {
  if (!c.kvs) return Error(std::string(kNeedsKvs));
  OV_TRY(require_admin(c, "admin:backup"));
  auto persist = c.kvs->persist_dir();
  if (!persist) return Error("cannot resolve the engine persist dir for a staged restore");
  if (!c.backup_dir)
    return Error(fmt::format("Restore failed: restores are disabled (set {} to the directory that holds backup bundles)",
                             kBackupDirSetting));
  auto src = confine_to_dir(*c.backup_dir, p.source);
  if (!src.ok()) return Error(fmt::format("Restore failed: {}", src.message()));
  register_live_files(*c.kvs);
  const std::string staged = staged_restore_dir(*persist, now_of(c));
  auto r = restore_bundle(*src, staged, std::nullopt);
  if (!r.ok()) return Error(fmt::format("Restore failed: {}", r.message()));
  const BackupManifest& m = r->manifest;
  Json::Object o;
  o["audit"] = Json::uint(m.audit);
  o["edges"] = Json::uint(m.edges);
  o["global"] = Json::uint(m.global);
  o["graphs"] = Json::uint(m.graphs);
  o["ledger"] = Json::uint(m.ledger);
  o["nodes"] = Json::uint(m.nodes);
  o["semantic"] = Json::uint(m.semantic);
  o["bundle_engine_version"] = Json::string(m.engine_version);
  o["bundle_label"] = Json::string(m.label);
  o["bundle_timestamp"] = Json::uint(m.timestamp);
  o["note"] = Json::string(std::string(kRestoreNote));
  o["restored_shards"] = Json::uint(r->shards);
  o["source"] = Json::string(p.source);
  o["staged_dir"] = Json::string(staged);
  return Json::object(std::move(o));
}

}  // namespace ov::server::shards
