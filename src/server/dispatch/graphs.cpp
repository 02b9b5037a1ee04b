#include "server/dispatch/graphs.hpp"

#include <mutex>

#include "server/dispatch/metrics.hpp"
#include "server/persistence/read_through/read_through.hpp"

namespace ov::server::dispatch {

std::string graph_not_found(std::string_view graph) { return "Graph '" + std::string(graph) + "' not found"; }

std::vector<GraphEntryRef> DispatchRegistry::collect_graph_entries() const {
  std::shared_lock g(mu_);
  std::vector<GraphEntryRef> out;
  for (const auto* e : reg_.collect_graph_entries()) out.push_back(GraphEntryRef{e->name, e->graph});
  return out;
}

bool DispatchRegistry::unload_to_store(const std::string& name) {
  std::unique_lock g(mu_);
  if (!lazy_ || !lazy_->authoritative) return false;
  return reg_.unload_graph(name);
}

void DispatchRegistry::set_lazy_open(LazyOpenContext c) {
  std::unique_lock g(mu_);
  lazy_ = std::move(c);
}

std::optional<ResolvedGraph> DispatchRegistry::find(std::string_view name) {
  {
    std::shared_lock g(mu_);
    if (const auto* e = reg_.get_graph_entry(name); e && e->graph)
      return ResolvedGraph{e->name, e->owner, e->graph_type, e->graph};
    if (!reg_.is_known_graph(name)) return std::nullopt;
  }
  // Catalogued but not resident: open it from the store under the
  // exclusive lock (looking again, another request may have opened it).
  std::optional<ResolvedGraph> out;
  persistence::LazyOpenResult opened;
  std::function<void(std::function<void()>)> spawn;
  {
    std::unique_lock g(mu_);
    if (lazy_ && lazy_->residency) {
      opened = persistence::open_catalogued_graph(reg_, *lazy_->residency, name, lazy_->authoritative);
      spawn = lazy_->spawn;
    } else if (reg_.lazy_open) {
      reg_.materialize_graph(std::string(name));
    }
    // With nothing to open it from, the graph is not made resident: an
    // empty stand-in would hide its stored data.
    if (const auto* e = reg_.get_graph_entry(name); e && e->graph)
      out = ResolvedGraph{e->name, e->owner, e->graph_type, e->graph};
  }
  if (opened.next && opened.graph) {
    auto load = [self = weak_from_this(), name = std::string(name), graph = opened.graph, cursor = *opened.next,
                 page_size = opened.page_size] {
      auto me = self.lock();
      if (!me) return;
      persistence::load_remaining_pages(
          [&me](const std::function<void(ov::core::registry::GraphRegistry&)>& f) { me->with_registry_write(f); },
          name, graph, cursor, page_size);
    };
    if (spawn)
      spawn(std::move(load));
    else
      load();
  }
  return out;
}

ov::Status DispatchRegistry::create(const std::string& name, ov::core::registry::GraphType type,
                                    std::optional<std::string> owner) {
  std::unique_lock g(mu_);
  // A new graph counts against the bound on resident graphs like an opened one.
  if (lazy_ && lazy_->residency && !reg_.is_known_graph(name))
    persistence::enforce_resident_limit(reg_, *lazy_->residency, name, persistence::max_resident_graphs(),
                                        lazy_->authoritative);
  return reg_.create_graph(name, type, std::move(owner));
}

ov::Status DispatchRegistry::remove(const std::string& name) {
  std::unique_lock g(mu_);
  return reg_.delete_graph(name);
}

std::string DispatchRegistry::list_json() const {
  std::shared_lock g(mu_);
  return reg_.list_graphs_json();
}

bool policy_has_identities(const StateHandle& state) {
  return state->read([](const ServerState& s) { return !s.rbac.identities.empty(); });
}

ov::Status require_graph_access(const StateHandle& state, const std::optional<std::string>& agent,
                                const ResolvedGraph& gr, bool write) {
  const std::string a = agent.value_or("");
  bool allowed = state->read([&](const ServerState& s) {
    return s.rbac.identities.empty() || s.rbac.check_graph_access(a, gr.name, gr.type, gr.owner, write);
  });
  if (allowed) return {};
  access_denied_total().inc();
  return ov::Error("ACCESS_DENIED: agent '" + (a.empty() ? std::string("<anonymous>") : a) + "' lacks " +
                   (write ? "Write" : "Read") + " access to graph '" + gr.name + "'");
}

ov::Status require_admin(const StateHandle& state, const std::optional<std::string>& agent,
                         std::string_view capability) {
  const std::string a = agent.value_or("");
  bool allowed =
      state->read([&](const ServerState& s) { return s.rbac.identities.empty() || s.rbac.is_admin(a); });
  if (allowed) return {};
  access_denied_total().inc();
  return ov::Error(ov::core::registry::admin_denied_text(a, capability));
}

std::shared_ptr<GraphRegistryView> make_graph_registry() { return std::make_shared<DispatchRegistry>(); }

std::shared_ptr<DispatchRegistry> registry_of(const StateHandle& state) {
  auto view = state->read([](const ServerState& s) { return s.registry; });
  return std::dynamic_pointer_cast<DispatchRegistry>(view);
}

}  // namespace ov::server::dispatch
