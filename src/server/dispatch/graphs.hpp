// The graph registry as the dispatcher reaches it: the core registry behind
// one reader-writer lock, exposed to the rest of the server through
// GraphRegistryView. Start-up installs it with make_graph_registry().
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/registry/access.hpp"
#include "ov/core/registry/registry.hpp"
#include "server/dispatch/channels.hpp"
#include "server/state/server_state.hpp"

namespace ov::stream {
class GraphResidency;
}

namespace ov::server::dispatch {

// The error of graph operations when the server holds no graph registry.
inline constexpr const char* kNoRegistry = "graph registry not available in this server build";
// "Graph '<name>' not found".
std::string graph_not_found(std::string_view graph);

struct ResolvedGraph {
  std::string name;
  std::optional<std::string> owner;
  ov::core::registry::GraphType type = ov::core::registry::GraphType::Global;
  std::shared_ptr<ov::core::DoxalGraph> graph;
};

// How graphs known only from the durable store's catalogue are opened on
// first use. Set once at start-up, in authoritative mode only (there every
// acknowledged write is stored, so a graph may be opened from the store).
struct LazyOpenContext {
  std::shared_ptr<ov::stream::GraphResidency> residency;
  bool authoritative = false;
  // Runs the page-in of a graph's remaining pages in the background.
  std::function<void(std::function<void()>)> spawn;
};

// Thread-safe: every call takes mu_, shared to read and exclusive to change
// the registry or open a catalogued graph. What it hands out are copies
// (names, shared graph handles), never pointers into the core registry.
class DispatchRegistry final : public GraphRegistryView, public std::enable_shared_from_this<DispatchRegistry> {
 public:
  std::vector<GraphEntryRef> collect_graph_entries() const override;

  void set_lazy_open(LazyOpenContext c);
  // Takes a resident graph out of memory whole; it stays registered and is
  // opened from the store on its next use. False when graphs are not opened
  // from the store here, or the graph is not resident ("__commons__" never
  // leaves).
  bool unload_to_store(const std::string& name);

  // The resident graph of that name (opened from the catalogue when only
  // catalogued), or none.
  std::optional<ResolvedGraph> find(std::string_view name);
  ov::Status create(const std::string& name, ov::core::registry::GraphType type, std::optional<std::string> owner);
  ov::Status remove(const std::string& name);
  std::string list_json() const;

  // The core registry under this object's lock, for start-up and the
  // persistence backend (e.g. the kvs backend's registry bridge).
  void with_registry_read(const std::function<void(const ov::core::registry::GraphRegistry&)>& f) const {
    std::shared_lock g(mu_);
    f(reg_);
  }
  void with_registry_write(const std::function<void(ov::core::registry::GraphRegistry&)>& f) {
    std::unique_lock g(mu_);
    f(reg_);
  }

  // The agent channels of this server.
  ChannelStore& channels() { return channels_; }

 private:
  mutable std::shared_mutex mu_;
  ov::core::registry::GraphRegistry reg_;
  ChannelStore channels_;
  std::optional<LazyOpenContext> lazy_;  // under mu_
  // reg_ is under mu_ too; channels_ keeps its own lock.
};

// The registry the graph dispatcher works on (holds "__commons__").
std::shared_ptr<GraphRegistryView> make_graph_registry();

// The dispatcher's registry of a server state, or null when the state holds
// none (or one of another kind).
std::shared_ptr<DispatchRegistry> registry_of(const StateHandle& state);

// Access checks against the server state's policy (under its read guard):
// nothing while the policy holds no identity; else the denial text
// ("ACCESS_DENIED: ...", counted in orvane_access_denied_total).
bool policy_has_identities(const StateHandle& state);
ov::Status require_graph_access(const StateHandle& state, const std::optional<std::string>& agent,
                                const ResolvedGraph& g, bool write);
ov::Status require_admin(const StateHandle& state, const std::optional<std::string>& agent,
                         std::string_view capability);

}  // namespace ov::server::dispatch
