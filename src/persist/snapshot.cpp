#include "persist/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/core/graph.hpp"
#include "ov/core/registry/access.hpp"
#include "ov/core/snapshot.hpp"
#include "ov/method/method.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/durable_file.hpp"
#include "ov/util/file_key.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"
#include "persist/replay.hpp"
#include "persist/test_points.hpp"
#include "persist/text_util.hpp"
#include "persist/apply_order.hpp"
#include "persist/wal.hpp"

namespace ov::persist {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {
constexpr std::string_view kTarget = "orvane::persist";

using ov::util::os_error;

ov::Result<std::string> read_whole(const fs::path& p) { return ov::util::read_whole_file(p); }

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::optional<GraphType> type_from_name(std::string_view s) {
  if (s == "Agent") return GraphType::Agent;
  if (s == "Team") return GraphType::Team;
  if (s == "Global") return GraphType::Global;
  if (s == "Commons") return GraphType::Commons;
  return std::nullopt;
}

std::optional<GraphType> type_from_json(const Json& v) {
  if (v.is_string()) return type_from_name(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1) return type_from_name(v.begin().key());
  return std::nullopt;
}

GraphType type_from_method(ov::method::GraphType t) {
  switch (t) {
    case ov::method::GraphType::Agent: return GraphType::Agent;
    case ov::method::GraphType::Team: return GraphType::Team;
    case ov::method::GraphType::Commons: return GraphType::Commons;
    default: return GraphType::Global;
  }
}

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The name and type a log announces in its first record, when it starts
// with the graph's creation.
std::optional<std::pair<std::string, GraphType>> announced_graph(std::string_view data) {
  if (data.size() < 4) return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = std::size_t{u[0]} | (std::size_t{u[1]} << 8) | (std::size_t{u[2]} << 16) | (std::size_t{u[3]} << 24);
  if (len == 0 || data.size() - 4 < len) return std::nullopt;
  auto m = decode_wal_payload(data.substr(4, len));
  if (!m.ok()) return std::nullopt;
  const auto* p = m.value().if_CreateGraph();
  if (p == nullptr) return std::nullopt;
  return std::make_pair(p->graph_name, type_from_method(p->graph_type));
}
}  // namespace

// ------------------------------------------------------------- keys

std::string GraphKeys::key_for(const std::string& name) {
  std::lock_guard g(m_);
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  std::string key = ov::util::sanitize_file_component(name);
  if (by_key_.count(key) != 0) {
    auto d = ov::util::sha256(name);
    std::string base = key + "~" + ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
    key = base;
    for (int i = 2; by_key_.count(key) != 0; ++i) key = base + "~" + std::to_string(i);
  }
  by_name_.emplace(name, key);
  by_key_.emplace(key, name);
  return key;
}

void GraphKeys::bind(const std::string& key, const std::string& name) {
  std::lock_guard g(m_);
  if (by_key_.count(key) != 0 || by_name_.count(name) != 0) return;
  by_name_.emplace(name, key);
  by_key_.emplace(key, name);
}

void GraphKeys::forget(const std::string& name) {
  std::lock_guard g(m_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  by_key_.erase(it->second);
  by_name_.erase(it);
}

std::optional<std::string> GraphKeys::name_of(const std::string& key) const {
  std::lock_guard g(m_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

// ------------------------------------------------------------- files

std::string graph_type_text(GraphType t) {
  switch (t) {
    case GraphType::Agent: return "Agent";
    case GraphType::Team: return "Team";
    case GraphType::Commons: return "Commons";
    default: return "Global";
  }
}

std::optional<GraphType> graph_type_from_json_text(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return type_from_json(j);
}

std::string encode_manifest(const std::map<std::string, std::pair<GraphType, std::string>>& entries) {
  Json m = Json::object();
  for (const auto& [key, v] : entries) m[key] = Json{{"graph_type", graph_type_text(v.first)}, {"name", v.second}};
  return dump_compact(m);
}

// ------------------------------------------------------------- checkpoint

namespace {
// The snapshot and the log position it holds everything before, taken
// together: while the graph's apply-order lock is held no logged write of it
// is applied, and once every ticket already issued has handed its record
// over, the mark covers exactly the writes the snapshot holds. The snapshot
// records the position, so a load skips what it holds whether or not the
// log was cut afterwards (a crash between the two would otherwise replay
// those writes a second time).
struct Cut {
  std::optional<WalPosition> mark;  // none: no log yet, all of a later one follows
  std::optional<std::uint64_t> refused;  // the log refused records up to the mark
  ov::core::Bytes bytes;
};
void lift_refusal(WalService& wal, const std::string& key, std::uint64_t refused) {
  if (ov::Status st = wal.lift_refusal(key, refused); !st.ok())
    ov::log::warn(kTarget, "graph '{}' stays refused: {}", key, st.message());
}

ov::Result<Cut> consistent_cut(const std::shared_ptr<WalService>& wal, const std::string& key,
                               ov::core::DoxalGraph& g) {
  (void)test_points::reach("copy", key);
  ApplyOrderLock order(&g);
  Cut cut;
  if (wal) {
    wal->wait_tickets_settled(key);
    OV_ASSIGN_OR_RETURN(WalMark m, wal->mark(key));
    cut.mark = m.position;
    cut.refused = m.refused;
  }
  std::optional<ov::core::SnapshotLogPosition> claim;
  if (cut.mark) claim = ov::core::SnapshotLogPosition{cut.mark->file_id, cut.mark->offset};
  OV_ASSIGN_OR_RETURN(cut.bytes, ov::core::encode_graph_snapshot(g, claim));
  return cut;
}
}  // namespace

ov::Result<std::uint64_t> checkpoint_snapshots(PersistHost& host, const std::shared_ptr<WalService>& wal,
                                               GraphKeys& keys) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> dir_text = host.persist_dir();
  if (!dir_text) return std::uint64_t{0};
  std::vector<CatalogGraph> graphs = host.list_graphs();
  const fs::path dir(*dir_text);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ov::Error(ec.message());

  std::map<std::string, std::pair<GraphType, std::string>> manifest;
  std::uint64_t written = 0, skipped = 0;
  struct LogCut {
    const CatalogGraph* graph;
    std::string key;
    std::uint64_t offset;
  };
  std::vector<LogCut> cuts;
  std::vector<std::pair<std::string, std::uint64_t>> refusals;  // (key, refused count at the mark)
  std::vector<ov::core::DoxalGraph*> rewritten;
  for (const CatalogGraph& cg : graphs) {
    if (!cg.graph) continue;
    const std::string key = keys.key_for(cg.name);
    const fs::path path = dir / (key + ".mp");
    const bool was_dirty = cg.graph->take_dirty();
    if (!was_dirty && exists_quiet(path)) {
      manifest[key] = {cg.type, cg.name};
      ++skipped;
      continue;
    }
    auto cut = consistent_cut(wal, key, *cg.graph);
    if (!cut.ok()) {
      // The changes are not on disk yet: the next checkpoint must retry them.
      cg.graph->mark_dirty();
      return cut.error();
    }
    ov::Status st = ov::util::replace_file_durably(path, cut.value().bytes);
    if (!st.ok()) {
      cg.graph->mark_dirty();
      return st.error();
    }
    if (const auto& m = cut.value().mark; m && m->offset != 0) cuts.push_back({&cg, key, m->offset});
    if (cut.value().refused) refusals.emplace_back(key, *cut.value().refused);
    rewritten.push_back(cg.graph.get());
    manifest[key] = {cg.type, cg.name};
    ++written;
  }
  if (ov::Status st = ov::util::replace_file_durably(dir / "manifest.json", encode_manifest(manifest)); !st.ok()) {
    for (auto* g : rewritten) g->mark_dirty();
    return st.error();
  }
  // The snapshots hold what refused records left out of the logs.
  for (const auto& [key, refused] : refusals) lift_refusal(*wal, key, refused);
  // Logs are cut only once the manifest lists their snapshots: a crash
  // before that must still find every change in the log.
  for (const auto& c : cuts) {
    ov::Status cut = wal->truncate_prefix(c.key, c.offset);
    if (!cut.ok()) ov::log::warn(kTarget, "WAL truncate failed for '{}': {}", c.graph->name, cut.message());
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  ov::stream::checkpoint_duration_seconds_metric().observe(std::chrono::duration<double>(elapsed).count());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  ov::stream::checkpoint_last_success_timestamp_seconds_metric().set(secs);
  ov::log::info(kTarget, "Checkpoint wrote {} graph(s), skipped {} clean, to {}", written, skipped, *dir_text);
  return written;
}

ov::Status checkpoint_one_graph(const fs::path& dir, const CatalogGraph& cg, const std::shared_ptr<WalService>& wal,
                                GraphKeys& keys) {
  if (!cg.graph) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ov::Error(ec.message());
  const std::string key = keys.key_for(cg.name);
  Json manifest = Json::object();
  const fs::path mpath = dir / "manifest.json";
  if (exists_quiet(mpath)) {
    OV_ASSIGN_OR_RETURN(std::string text, read_whole(mpath));
    manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return ov::Error("manifest.json does not hold a JSON object");
  }
  cg.graph->clear_dirty();
  auto cut = consistent_cut(wal, key, *cg.graph);
  ov::Status st = cut.ok() ? ov::Status{} : ov::Status(cut.error());
  if (st.ok()) st = ov::util::replace_file_durably(dir / (key + ".mp"), cut.value().bytes);
  if (st.ok()) {
    manifest[key] = Json{{"graph_type", graph_type_text(cg.type)}, {"name", cg.name}};
    st = ov::util::replace_file_durably(mpath, dump_compact(manifest));
  }
  if (!st.ok()) {
    cg.graph->mark_dirty();
    return st;
  }
  if (cut.value().refused) lift_refusal(*wal, key, *cut.value().refused);
  if (const auto& m = cut.value().mark; m && m->offset != 0) {
    ov::Status cut_st = wal->truncate_prefix(key, m->offset);
    if (!cut_st.ok()) ov::log::warn(kTarget, "WAL truncate failed for '{}': {}", cg.name, cut_st.message());
  }
  return {};
}

// ------------------------------------------------------------- load

namespace {
// Replays the part of a graph's log that its snapshot does not hold: what
// follows the recorded position while the log is still the file the
// position names; all of it once the log was cut there (a cut always puts a
// new file in place) or when the snapshot records no position.
std::uint64_t replay_log_after_snapshot(ov::core::DoxalGraph& g, const fs::path& log,
                                        std::optional<ov::core::SnapshotLogPosition> held, const std::string& name) {
  auto data = read_whole(log);
  if (!data.ok()) return 0;
  std::string_view rest = data.value();
  struct stat st {};
  if (held && ::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == held->file) {
    if (held->offset > rest.size()) {
      ov::log::warn(kTarget, "WAL of graph '{}' is shorter than its snapshot holds ({} of {} bytes); nothing replayed",
                    name, rest.size(), held->offset);
      return 0;
    }
    rest.remove_prefix(held->offset);
  }
  return replay_wal_bytes(g, rest);
}
}  // namespace

void migrate_legacy_bus(const fs::path& dir) {
  bool migrated = false;
  for (const char* ext : {".mp", ".wal"}) {
    fs::path from = dir / (std::string("__bus__") + ext);
    fs::path to = dir / (std::string("__commons__") + ext);
    if (exists_quiet(from) && !exists_quiet(to)) {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (!ec) migrated = true;
    }
  }
  auto text = read_whole(dir / "manifest.json");
  if (text.ok()) {
    Json m = Json::parse(text.value(), nullptr, false);
    if (!m.is_discarded() && m.is_object() && m.contains("__bus__")) {
      Json v = m["__bus__"];
      m.erase("__bus__");
      if (v.is_object()) {
        v["name"] = "__commons__";
        if (v.contains("graph_type") && v["graph_type"] == "Bus") v["graph_type"] = "Commons";
      }
      m["__commons__"] = v;
      (void)ov::util::replace_file_durably(dir / "manifest.json", dump_compact(m));
      migrated = true;
    }
  }
  if (migrated) ov::log::info(kTarget, "Migrated legacy '__bus__' commons graph → '__commons__'");
}

ov::Result<std::uint64_t> load_snapshot(PersistHost& host, GraphKeys& keys) {
  std::optional<std::string> dir_text = host.persist_dir();
  if (!dir_text) return std::uint64_t{0};
  const fs::path dir(*dir_text);
  migrate_legacy_bus(dir);

  Json manifest = Json::object();
  const fs::path mpath = dir / "manifest.json";
  if (exists_quiet(mpath)) {
    OV_ASSIGN_OR_RETURN(std::string text, read_whole(mpath));
    try {
      manifest = Json::parse(text);
    } catch (const std::exception& e) {
      return ov::Error(e.what());
    }
    if (!manifest.is_object()) return ov::Error("manifest.json does not hold a JSON object");
  }

  const std::uint64_t total = manifest.size();
  if (total > 500) ov::log::info(kTarget, "Snapshot load: {} graph(s) to restore from {}", total, *dir_text);
  std::uint64_t processed = 0, restored = 0;
  std::set<std::string> seen;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    seen.insert(key);
    ++processed;
    if (total >= 501 && processed % 500 == 0)
      ov::log::info(kTarget, "Snapshot load progress: {}/{} graph(s) processed ({} restored)", processed, total,
                    restored);
    std::string name = (v.is_object() && v.contains("name") && v["name"].is_string())
                           ? v["name"].get<std::string>()
                           : key;
    GraphType type = GraphType::Global;
    if (v.is_object() && v.contains("graph_type"))
      if (auto t = type_from_json(v["graph_type"])) type = *t;
    const fs::path snap = dir / (key + ".mp");
    if (!exists_quiet(snap)) continue;
    OV_ASSIGN_OR_RETURN(std::string bytes, read_whole(snap));
    keys.bind(key, name);
    auto graph = host.ensure_graph(name, type);
    if (!graph) continue;
    ov::Status st = ov::core::load_graph_snapshot(
        *graph, ov::core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!st.ok()) {
      ov::log::warn(kTarget, "snapshot load skipped for graph '{}': {}", name, st.message());
      continue;
    }
    const fs::path log = wal_path(dir, key);
    if (exists_quiet(log)) {
      std::uint64_t n = replay_log_after_snapshot(
          *graph, log,
          ov::core::snapshot_log_position(
              ov::core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
          name);
      if (n > 0) ov::log::info(kTarget, "WAL replay: {} op(s) recovered for graph '{}'", n, name);
    }
    ++restored;
  }

  std::map<std::string, std::pair<std::string, GraphType>> resident_by_key;
  for (const CatalogGraph& cg : host.list_graphs()) resident_by_key.emplace(keys.key_for(cg.name), std::make_pair(cg.name, cg.type));
  std::error_code ec;
  fs::directory_iterator dit(dir, ec);
  if (!ec) {
    for (; dit != fs::directory_iterator(); dit.increment(ec)) {
      if (ec) break;
      const fs::path p = dit->path();
      if (p.extension() != ".wal") continue;
      std::string stem = p.stem().string();
      if (stem.empty() || !valid_utf8(stem) || seen.count(stem) != 0) continue;
      auto data = read_whole(p);
      if (!data.ok()) continue;
      // A graph that never reached a checkpoint: its log's first record
      // names it, or it is a graph the server holds from the start (the
      // commons graph). Any other log names no graph (a registration that
      // failed leaves one), and a file key is no graph name.
      std::string name;
      GraphType type = GraphType::Global;
      if (auto announced = announced_graph(data.value())) {
        std::tie(name, type) = *announced;
      } else if (auto it = resident_by_key.find(stem); it != resident_by_key.end()) {
        std::tie(name, type) = it->second;
      } else {
        ov::log::warn(kTarget, "WAL file '{}' does not start with its graph's creation; no graph loaded from it",
                      p.filename().string());
        continue;
      }
      keys.bind(stem, name);
      auto graph = host.ensure_graph(name, type);
      if (!graph) continue;
      std::uint64_t n = replay_wal_bytes(*graph, data.value());
      if (n > 0) {
        ov::log::info(kTarget, "WAL-only recovery: {} op(s) for graph '{}' (no prior snapshot)", n, name);
        ++restored;
      }
    }
  }
  ov::log::info(kTarget, "Loaded {} graphs from {}", restored, *dir_text);
  return restored;
}

ov::Status purge_graph_files(const fs::path& dir, const std::string& key) {
  std::error_code ec;
  fs::remove(dir / (key + ".mp"), ec);
  if (ec) return ov::Error(ec.message());
  const fs::path mpath = dir / "manifest.json";
  if (!exists_quiet(mpath)) return {};
  OV_ASSIGN_OR_RETURN(std::string text, read_whole(mpath));
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains(key)) return {};
  m.erase(key);
  return ov::util::replace_file_durably(mpath, dump_compact(m));
}

}  // namespace ov::persist
