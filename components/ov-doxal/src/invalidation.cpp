#include "ov/doxal/invalidation.hpp"
#include "ov/util/text.hpp"

#include <deque>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "ov/codec/engine.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/doxal/doxal_records.hpp"
#include "ov/stream/metrics.hpp"
#include "ov/util/durable_file.hpp"
#include "ov/util/log.hpp"

namespace ov::doxal {
namespace {

using ov::types::Value;

using ov::util::ascii_upper;

struct Provenance {
  std::set<std::string> deps;
  std::optional<std::string> activity;
};

Provenance read_provenance(const ov::core::GraphView& view, const std::string& id) {
  Provenance out;
  if (auto it = view.node_properties.find(id); it != view.node_properties.end() && it->second) {
    if (auto m = ov::core::decode_map(*it->second)) {
      if (auto d = m->find("invalidation_deps"); d != m->end() && d->second.is_array()) {
        for (const auto& e : d->second.as_array())
          if (e.is_string()) out.deps.insert(e.as_string());
      }
    }
  }
  for (const auto& [key, list] : view.edge_properties) {
    if (key.source != id) continue;
    for (const auto& buf : list) {
      if (!buf) continue;
      auto v = ov::core::decode_value(ov::core::view_of(*buf));
      if (!v) continue;
      const Value* rt = v->find("relationship_type");
      if (!rt || !rt->is_string()) continue;
      const std::string u = ascii_upper(rt->as_string());
      if (u == "DERIVED_FROM") {
        out.deps.insert(key.target);
      } else if (u == "GENERATED_BY") {
        out.deps.insert(key.target);
        if (!out.activity) out.activity = key.target;
      }
    }
  }
  return out;
}

}  // namespace

std::string_view materialization_status_name(MaterializationStatus s) {
  switch (s) {
    case MaterializationStatus::Fresh: return "Fresh";
    case MaterializationStatus::Stale: return "Stale";
    case MaterializationStatus::Retracted: return "Retracted";
  }
  return "Fresh";
}

const Materialization& GraphTmsIndex::register_from_provenance(const ov::core::GraphView& view,
                                                              const std::string& derived_id) {
  Provenance p = read_provenance(view, derived_id);
  unregister(derived_id);
  for (const auto& d : p.deps) dependents[d].insert(derived_id);
  Materialization m{derived_id, std::move(p.deps), std::move(p.activity), MaterializationStatus::Fresh};
  return materializations.insert_or_assign(derived_id, std::move(m)).first->second;
}

bool GraphTmsIndex::register_node_provenance(const ov::core::GraphView& view, const std::string& id) {
  Provenance p = read_provenance(view, id);
  if (p.deps.empty() && !p.activity) return false;
  unregister(id);
  for (const auto& d : p.deps) dependents[d].insert(id);
  materializations.insert_or_assign(id, Materialization{id, std::move(p.deps), std::move(p.activity),
                                                        MaterializationStatus::Fresh});
  return true;
}

void GraphTmsIndex::unregister(const std::string& id) {
  auto it = materializations.find(id);
  if (it == materializations.end()) return;
  for (const auto& d : it->second.depends_on)
    if (auto dep = dependents.find(d); dep != dependents.end()) dep->second.erase(id);
  materializations.erase(it);
}

std::set<std::string> GraphTmsIndex::transitive_dependents(const std::string& id) const {
  std::set<std::string> result;
  std::set<std::string> visited;
  std::deque<std::string> queue{id};
  while (!queue.empty()) {
    const std::string x = std::move(queue.front());
    queue.pop_front();
    auto it = dependents.find(x);
    if (it == dependents.end()) continue;
    for (const auto& d : it->second) {
      if (!visited.insert(d).second) continue;
      result.insert(d);
      queue.push_back(d);
    }
  }
  return result;
}

std::set<std::string> GraphTmsIndex::stale_ids() const {
  std::set<std::string> out;
  for (const auto& [id, m] : materializations)
    if (m.status == MaterializationStatus::Stale) out.insert(id);
  return out;
}

std::set<std::string> GraphTmsIndex::on_change(const ChangeEvent& event) {
  std::set<std::string> result;
  auto stale = [&](Materialization& m) {
    if (m.status == MaterializationStatus::Retracted) return;
    if (m.status == MaterializationStatus::Fresh) result.insert(m.id);
    m.status = MaterializationStatus::Stale;
  };
  for (const auto& d : transitive_dependents(event.id))
    if (auto it = materializations.find(d); it != materializations.end()) stale(it->second);
  if (auto it = materializations.find(event.id); it != materializations.end()) {
    if (event.kind == ChangeKind::Updated) {
      stale(it->second);
    } else {
      it->second.status = MaterializationStatus::Retracted;
      result.insert(event.id);
    }
  }
  return result;
}

std::optional<MaterializationStatus> GraphTmsIndex::status_of(const std::string& id) const {
  auto it = materializations.find(id);
  if (it == materializations.end()) return std::nullopt;
  return it->second.status;
}

const GraphTmsIndex* TruthMaintenance::find_graph(const std::string& name) const {
  auto it = graphs.find(name);
  return it == graphs.end() ? nullptr : &it->second;
}

std::size_t TruthMaintenance::stale_count() const {
  std::size_t n = 0;
  for (const auto& [_, g] : graphs) n += g.stale_ids().size();
  return n;
}

ov::codec::Bytes encode_tms_index(const TruthMaintenance& tms) {
  std::map<std::string, records::GraphTmsIndex> graphs;
  for (const auto& [name, g] : tms.graphs) {
    auto& out = graphs[name];
    for (const auto& [id, m] : g.materializations)
      out.materializations.emplace(
          id, records::Materialization{m.id, {m.depends_on.begin(), m.depends_on.end()}, m.generating_activity,
                                       static_cast<records::MaterializationStatus>(m.status)});
    for (const auto& [id, s] : g.dependents) out.dependents.emplace(id, std::vector<std::string>(s.begin(), s.end()));
  }
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::map_type_of<records::GraphTmsIndex>(), &graphs);
  return w.take();
}

ov::Result<TruthMaintenance> decode_tms_index(ov::codec::ByteView bytes) {
  ov::codec::Reader r(bytes);
  std::map<std::string, records::GraphTmsIndex> graphs;
  if (auto st = ov::codec::decode(r, ov::codec::map_type_of<records::GraphTmsIndex>(), &graphs); !st)
    return ov::Error{"tms index: " + st.message()};
  if (!r.at_end()) return ov::Error{"tms index: trailing bytes after the index"};
  TruthMaintenance tms;
  for (auto& [name, g] : graphs) {
    auto& out = tms.graphs[name];
    for (auto& [id, m] : g.materializations)
      out.materializations.emplace(
          id, Materialization{std::move(m.id), {m.depends_on.begin(), m.depends_on.end()},
                              std::move(m.generating_activity), static_cast<MaterializationStatus>(m.status)});
    for (auto& [id, s] : g.dependents) out.dependents.emplace(id, std::set<std::string>(s.begin(), s.end()));
  }
  return tms;
}

namespace {
std::optional<std::filesystem::path>& tms_index_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}
}  // namespace

void set_tms_index_dir(std::optional<std::filesystem::path> dir) { tms_index_dir() = std::move(dir); }

ov::Status save_tms_index(const TruthMaintenance& tms, const std::filesystem::path& path) {
  const ov::codec::Bytes bytes = encode_tms_index(tms);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ov::Error{fmt::format("create {}: {}", path.parent_path().string(), ec.message())};
  }
  return ov::util::replace_file_durably(path, bytes);
}

TruthMaintenance load_tms_index(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  ov::codec::Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto t = decode_tms_index(ov::codec::ByteView(bytes.data(), bytes.size()));
  if (!t) {
    ov::log::warn("ov_doxal::tms", "tms index at {} does not decode ({}); starting empty", path.string(),
                  t.message());
    return {};
  }
  return std::move(*t);
}

TruthMaintenanceHook::TruthMaintenanceHook(std::optional<std::filesystem::path> path,
                                           std::shared_ptr<ov::stream::CounterMetric> staled_total,
                                           std::shared_ptr<ov::stream::GaugeMetric> stale_gauge)
    : path_(std::move(path)), staled_total_(std::move(staled_total)), stale_gauge_(std::move(stale_gauge)) {
  if (path_) tms_ = load_tms_index(*path_);
  if (stale_gauge_) stale_gauge_->set(static_cast<std::int64_t>(tms_.stale_count()));
}

void TruthMaintenanceHook::changed_locked() {
  if (stale_gauge_) stale_gauge_->set(static_cast<std::int64_t>(tms_.stale_count()));
  if (!path_) return;
  if (auto st = save_tms_index(tms_, *path_); !st)
    ov::log::warn("ov_doxal::tms", "saving the tms index failed: {}", st.message());
}

std::set<std::string> TruthMaintenanceHook::stale_dependents(const std::string& graph, const ChangeEvent& event) {
  std::lock_guard g(mu_);
  auto it = tms_.graphs.find(graph);
  if (it == tms_.graphs.end()) return {};
  auto out = it->second.on_change(event);
  if (staled_total_) staled_total_->inc(out.size());
  changed_locked();
  return out;
}

bool TruthMaintenanceHook::register_node_provenance(const std::string& graph, const ov::core::GraphView& view,
                                                    const std::string& id) {
  std::lock_guard g(mu_);
  // Probe without creating an empty graph entry for nodes without provenance.
  GraphTmsIndex probe;
  auto it = tms_.graphs.find(graph);
  GraphTmsIndex& idx = it == tms_.graphs.end() ? probe : it->second;
  if (!idx.register_node_provenance(view, id)) return false;
  if (&idx == &probe) tms_.graphs.emplace(graph, std::move(probe));
  changed_locked();
  return true;
}

namespace {
// The node and its outgoing edges, read from the live graph.
void add_provenance_view(const ov::core::DoxalGraph& g, const std::string& id, ov::core::GraphView& view) {
  if (auto props = g.get_node_properties(id)) view.node_properties.emplace(id, ov::core::make_buf(std::move(*props)));
  if (auto out = g.outgoing_neighbors(id); out.ok()) {
    std::set<std::string> targets(out->begin(), out->end());
    for (const auto& t : targets) {
      auto& list = view.edge_properties[ov::core::EdgeKey{id, t}];
      for (auto& b : g.get_edge_properties(id, t)) list.push_back(ov::core::make_buf(std::move(b)));
    }
  }
}
}  // namespace

bool TruthMaintenanceHook::register_node_provenance(const std::string& graph, const ov::core::DoxalGraph& g,
                                                    const std::string& id) {
  ov::core::GraphView view;
  add_provenance_view(g, id, view);
  return register_node_provenance(graph, view, id);
}

std::size_t TruthMaintenanceHook::register_node_provenances(const std::string& graph, const ov::core::DoxalGraph& g,
                                                            const std::vector<std::string>& ids) {
  // One small view a node, read before the index's lock is taken.
  std::vector<ov::core::GraphView> views(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) add_provenance_view(g, ids[i], views[i]);
  std::lock_guard lock(mu_);
  GraphTmsIndex probe;
  auto it = tms_.graphs.find(graph);
  GraphTmsIndex& idx = it == tms_.graphs.end() ? probe : it->second;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) n += idx.register_node_provenance(views[i], ids[i]);
  if (n == 0) return 0;
  if (&idx == &probe) tms_.graphs.emplace(graph, std::move(probe));
  changed_locked();
  return n;
}

Materialization TruthMaintenanceHook::register_materialization(const std::string& graph,
                                                               const ov::core::GraphView& view,
                                                               const std::string& derived_id) {
  std::lock_guard g(mu_);
  Materialization m = tms_.graph(graph).register_from_provenance(view, derived_id);
  changed_locked();
  return m;
}

std::optional<MaterializationStatus> TruthMaintenanceHook::materialization_status(const std::string& graph,
                                                                                  const std::string& id) const {
  std::lock_guard g(mu_);
  const GraphTmsIndex* idx = tms_.find_graph(graph);
  return idx ? idx->status_of(id) : std::nullopt;
}

std::set<std::string> TruthMaintenanceHook::stale_materializations(const std::string& graph) const {
  std::lock_guard g(mu_);
  const GraphTmsIndex* idx = tms_.find_graph(graph);
  return idx ? idx->stale_ids() : std::set<std::string>{};
}

TruthMaintenance TruthMaintenanceHook::snapshot() const {
  std::lock_guard g(mu_);
  return tms_;
}

TruthMaintenanceHook& truth_maintenance() {
  static TruthMaintenanceHook hook = [] {
    auto counter = ov::stream::make_counter("orvane_doxal_materializations_staled_total",
                                            "Materializations marked stale by dependency changes");
    auto gauge = ov::stream::make_gauge("orvane_doxal_materializations_stale", "Materializations currently stale");
    std::optional<std::filesystem::path> path;
    if (tms_index_dir()) path = *tms_index_dir() / "tms_index.msgpack";
    return TruthMaintenanceHook(std::move(path), counter.ok() ? *counter : nullptr,
                                gauge.ok() ? *gauge : nullptr);
  }();
  return hook;
}

}  // namespace ov::doxal
