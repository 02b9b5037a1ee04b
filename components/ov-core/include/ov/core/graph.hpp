// DoxalGraph: the in-memory record of one named graph — topology with
// stable indexes, shared immutable property buffers in sharded concurrent
// maps, the text mutation ledger, the embedding store, the change counter,
// listeners, read caches, index hooks and the read-through source.
//
// Lock order inside one graph: topology lock; one read-cache lock; one
// shard lock of a property map at a time; the ledger mutex; the semantic
// store lock. The read-through slot, the result-cache mutex and the
// notifier mutex are taken with no other lock of the graph held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/hash.hpp"
#include "ov/core/pose.hpp"
#include "ov/core/result_cache.hpp"
#include "ov/core/rw_lock.hpp"
#include "ov/core/semantic_store.hpp"
#include "ov/core/sharded_map.hpp"
#include "ov/core/topology.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/types/property_filter.hpp"
#include "ov/util/result.hpp"

namespace ov::core {

class DoxalGraph;
struct GraphView;
struct GraphSnapshot;
struct OntologyTermMatch;

// Point reads of node properties are the hottest shared path, so their
// shards use reader-slot locks: readers on different cores do not write to
// one shared lock word.
using NodeShardLock = BasicReadMostlyLock<16>;
inline constexpr std::size_t kNodeMapShards = 32;
using NodePropertyMap = ShardedMap<std::string, PropBuf, SeededStringHash, StringEq, NodeShardLock>;
using EdgePropList = std::vector<PropBuf>;
using EdgePropertyMap = ShardedMap<EdgeKey, EdgePropList, SeededEdgeHash, EdgeKeyEq>;

// ------------------------------------------------------------------ ledger

inline constexpr std::size_t kLedgerMaxLines = 100000;
inline constexpr std::size_t kLedgerDropLines = 50000;

struct MutationLedger {
  std::deque<std::string> lines;
};

// Appends; when 100,000 or more lines were there before, then drops the
// oldest 50,000.
void ledger_append(MutationLedger& ledger, std::string line);

// Ids are written into '|'-separated ledger lines unescaped, so the write
// primitives refuse ids holding '|' or a line break.
bool is_ledger_safe_id(std::string_view id);
std::string unsafe_id_message(std::string_view id);

// ------------------------------------------------------------ write bundle

// The parts of a graph that a locked write primitive changes. Lives only
// while its builder holds the topology write lock.
struct GraphWriteCtx {
  GraphTopology& topology;
  NodePropertyMap& node_properties;
  EdgePropertyMap& edge_properties;
  std::mutex& ledger_mutex;
  MutationLedger& ledger;
};

ov::Status add_node_locked(GraphWriteCtx& ctx, std::string id, PropBuf buf);
ov::Status add_edge_locked(GraphWriteCtx& ctx, std::string source, std::string target, PropBuf buf);
// True when the node was there and is removed.
bool remove_node_locked(GraphWriteCtx& ctx, std::string_view id);
// True when both ids were nodes (a line was written, even with no edge).
bool remove_edge_locked(GraphWriteCtx& ctx, std::string_view source, std::string_view target);
bool cas_node_fields_locked(GraphWriteCtx& ctx, std::string_view id, const Object& conditions,
                            const Object& updates);

std::optional<Object> node_properties_map(const NodePropertyMap& m, std::string_view id);
std::optional<Object> node_properties_with_id(const NodePropertyMap& m, std::string_view id);
bool remove_node_if_matches(GraphWriteCtx& ctx, std::string_view id, const ov::types::PropertyFilter& filter);
bool forget_or_remove_node_locked(GraphWriteCtx& ctx, std::string_view id, bool hard);
bool has_edge_with_relationship_in(const EdgePropertyMap& m, std::string_view source,
                                   std::string_view target, std::string_view relationship);

// The relationship type of an edge map: "relationship" when present, else "type".
const Value* relationship_of(const Object& m);

// Ends the validity of every matching parallel entry; returns how many.
std::uint64_t invalidate_edge_locked(GraphWriteCtx& ctx, std::string_view source, std::string_view target,
                                     std::string_view relationship, std::uint64_t invalid_at,
                                     std::uint64_t tx_now);

// Importance steps, under the topology write lock.
bool apply_importance_decay(GraphWriteCtx& ctx, std::string_view id, std::uint64_t now_ms,
                            std::uint64_t half_life_ms);
bool reinforce_node_locked(GraphWriteCtx& ctx, std::string_view id, std::uint64_t now_ms, double weight);
std::vector<std::string> evict_below_locked(GraphWriteCtx& ctx, const std::vector<std::string>& ids,
                                            double threshold, bool hard_delete);

// Rewrites one node's buffer from its decoded map without the topology
// write lock: the new buffer replaces the old one only while the old one is
// still in place (compare-and-swap of the shared pointer); otherwise the
// change is redone on the newer buffer, so concurrent rewrites never drop
// each other's changes. `change` returns false to leave the node as it is.
enum class RewriteResult : std::uint8_t { Written, NoEntry, NotMap, Unchanged, EncodeFailed };
RewriteResult rewrite_node_properties(NodePropertyMap& props, const std::string& id,
                                      const std::function<bool(Object&)>& change);

// Confidence decay of one decoded map: (decayed, resulting confidence).
std::pair<bool, double> apply_confidence_decay(Object& m, std::uint64_t now, double default_half_life);

// ------------------------------------------------------ change tracking

class GraphChangeListener {
 public:
  virtual ~GraphChangeListener() = default;
  virtual void on_graph_changed(std::uint64_t counter) = 0;
};

class ChangeNotifier {
 public:
  void notify(std::uint64_t value);
  void register_listener(const std::shared_ptr<GraphChangeListener>& l);
  bool enabled() const { return enabled_.load(); }
  std::size_t listener_count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<GraphChangeListener>> listeners_;
  std::atomic<bool> enabled_{false};
};

class ReadThroughSource {
 public:
  virtual ~ReadThroughSource() = default;
  virtual std::optional<Bytes> read_node_properties(std::string_view id) = 0;
};

// ------------------------------------------------------------ index hooks

// The record of one committed batch.
struct ChangeSet {
  std::vector<std::string> nodes_upserted;
  std::vector<EdgeKey> edges_added;
  std::vector<std::string> nodes_removed;
  std::vector<EdgeKey> edges_removed;
  std::vector<std::string> nodes_updated;
  bool empty() const {
    return nodes_upserted.empty() && edges_added.empty() && nodes_removed.empty() &&
           edges_removed.empty() && nodes_updated.empty();
  }
};

struct IndexQuery {
  enum class Kind : std::uint8_t { Label, Property };
  Kind kind = Kind::Label;
  std::string name;        // the label, or the property name
  std::string value_text;  // property queries only
};

struct BatchOutcome {
  enum class Kind : std::uint8_t { Applied, NotIncremental, Failed };
  Kind kind = Kind::NotIncremental;
  std::string message;
};

class SecondaryIndexHook {
 public:
  virtual ~SecondaryIndexHook() = default;
  virtual bool wants_change_sets() const { return false; }
  virtual BatchOutcome apply_batch(DoxalGraph& g, const ChangeSet& cs) { return {}; }
  virtual ov::Status rebuild(DoxalGraph& g) { return {}; }
  virtual bool can_answer(const IndexQuery& q) const { return false; }
  virtual std::optional<std::vector<std::string>> lookup(DoxalGraph& g, const IndexQuery& q) {
    return std::nullopt;
  }
};

struct IndexHookSet {
  std::vector<std::unique_ptr<SecondaryIndexHook>> builtin_hooks;
  mutable std::shared_mutex registered_lock;
  std::vector<std::unique_ptr<SecondaryIndexHook>> registered_hooks;
  std::atomic<bool> wants_change_sets{false};
};

// id lists sorted by id bytes, no duplicates
struct LabelIndex {
  std::unordered_map<std::string, std::vector<std::string>> by_label;
};
struct PropertyIndex {
  std::vector<std::string> names;  // in the order they were added
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> by_name;
};

// Value text of a decoded property for the property index; nullopt for
// null, arrays and maps.
std::optional<std::string> index_value_text(const Value& v);
// The incremental_index option (ov/core/options.hpp).
bool incremental_index_enabled();

struct DecaySweepReport {
  std::uint64_t nodes_decayed = 0;
  std::uint64_t edges_decayed = 0;
  std::uint64_t nodes_pruned = 0;
  std::uint64_t edges_pruned = 0;
  bool operator==(const DecaySweepReport&) const = default;
};

// ------------------------------------------------------------------- graph

class DoxalGraph {
 public:
  DoxalGraph();
  DoxalGraph(const DoxalGraph&) = delete;
  DoxalGraph& operator=(const DoxalGraph&) = delete;
  static std::shared_ptr<DoxalGraph> create() { return std::make_shared<DoxalGraph>(); }

  // Holds the topology write lock and the bundle for the primitives.
  struct WriteGuard {
    std::unique_lock<ReadMostlyLock> lock;
    GraphWriteCtx ctx;
  };
  WriteGuard lock_write();
  std::shared_lock<ReadMostlyLock> lock_read() const { return std::shared_lock(topology_lock_); }

  // One-step writes (topology write lock; no change signal).
  ov::Status add_node(std::string id, Bytes properties);
  ov::Status add_edge(std::string source, std::string target, Bytes properties);
  void remove_node(std::string_view id);
  void remove_edge(std::string_view source, std::string_view target);
  bool compare_and_set_node_fields(std::string_view id, const Object& conditions, const Object& updates);
  bool has_node(std::string_view id) const;
  bool has_edge(std::string_view source, std::string_view target) const;
  bool has_edge_with_relationship(std::string_view source, std::string_view target,
                                  std::string_view relationship) const;

  // Edge validity.
  std::uint64_t invalidate_edge(std::string_view source, std::string_view target,
                                std::string_view relationship, std::uint64_t invalid_at, std::uint64_t tx_now);
  ov::Status supersede_edge(std::string source, std::string target, Bytes properties,
                            std::string_view prior_source, std::string_view prior_target,
                            std::string_view prior_relationship, std::uint64_t valid_at, std::uint64_t tx_now);

  // Point reads and listings (owned copies).
  std::optional<Bytes> get_node_properties(std::string_view id) const;
  std::vector<Bytes> get_edge_properties(std::string_view source, std::string_view target) const;
  std::vector<std::pair<std::string, Bytes>> list_nodes() const;
  std::vector<std::tuple<std::string, std::string, Bytes>> list_edges() const;
  std::vector<std::string> node_ids() const;
  std::uint64_t node_count() const;
  std::uint64_t edge_count() const;
  ov::Result<std::vector<std::string>> outgoing_neighbors(std::string_view id) const;
  ov::Result<std::vector<std::string>> incoming_neighbors(std::string_view id) const;
  ov::Result<std::uint64_t> out_degree(std::string_view id) const;
  ov::Result<std::uint64_t> in_degree(std::string_view id) const;
  ov::Result<std::vector<std::string>> neighbors(std::string_view id) const;
  // Empties the ledger; nodes, edges and properties stay.
  void clear_ledger();
  std::vector<std::string> get_ledger() const;

  // Ledger replay and touch.
  ov::Status apply_ledger(std::vector<std::string> lines);
  std::uint64_t touch_nodes(const std::vector<std::string>& ids, std::uint64_t now);

  // Confidence decay.
  DecaySweepReport decay_sweep(std::uint64_t now, double half_life_secs, double floor, bool prune);

  // Importance decay, reinforcement and forgetting.
  bool decay_node(std::string_view id, std::uint64_t now_ms, std::uint64_t half_life_ms);
  std::uint64_t decay_memories(std::uint64_t now_ms, std::uint64_t half_life_ms, const std::vector<std::string>& ids);
  bool reinforce_node(std::string_view id, std::uint64_t now_ms, double weight);
  std::vector<std::string> evict_below(const std::vector<std::string>& ids, double threshold, bool hard_delete);
  std::pair<std::uint64_t, std::vector<std::string>> maintain_memories(const std::vector<std::string>& ids,
                                                                       std::uint64_t now_ms,
                                                                       std::uint64_t half_life_ms,
                                                                       double evict_threshold, bool hard_delete);

  // Label and property indexes.
  std::vector<std::pair<std::string, Bytes>> nodes_with_label(std::string_view label, std::uint64_t limit) const;
  std::optional<std::vector<std::string>> nodes_with_property_value(std::string_view name,
                                                                    std::string_view value_text) const;

  // Repository indexing: file, class and function nodes of a source tree.
  // The tree must lie inside `base_dir` (symbolic links are resolved first).
  ov::Status parse_repository(std::string_view root_path, const std::string& base_dir);

  // Summary nodes.
  std::string create_summary_node(std::uint32_t level, const std::vector<std::string>& child_ids,
                                  const Object& properties);
  std::vector<std::string> summary_children(std::string_view id) const;
  std::vector<std::string> summaries_at_level(std::uint32_t level) const;
  std::vector<std::string> compact_nodes_by_type(std::string_view node_type, std::uint64_t threshold);

  // Consolidation of episodes into one semantic node.
  std::string consolidate_episodes(const std::vector<std::string>& episodic_ids, const Object& properties);

  // Compact JSON text of the node and pair differences against `other`.
  std::string diff_against(const GraphView& other) const;

  // Scene hierarchy and poses.
  std::string add_scene_object(const Pose& pose, const std::optional<std::string>& parent);
  bool set_pose(std::string_view id, const Pose& pose);
  bool reparent_node(std::string_view id, const std::optional<std::string>& new_parent);
  std::optional<Pose> world_transform(std::string_view id) const;
  std::vector<std::string> scene_children(std::string_view id) const;
  std::optional<Pose> node_pose(std::string_view id) const;
  std::optional<std::string> scene_parent(std::string_view id) const;

  // Trajectories.
  std::string start_trajectory(const Object& properties);
  std::optional<std::string> append_trajectory_step(std::string_view traj_id, const Value& action, double reward,
                                                    const std::optional<std::string>& state_ref,
                                                    const std::optional<std::string>& next_state_ref,
                                                    std::uint64_t t);
  double discounted_return(std::string_view traj_id, double gamma) const;
  std::optional<std::string> best_trajectory(const std::vector<std::string>& traj_ids, double gamma) const;

  // Broker records. Numbers stop at 2^63 - 1: a queue whose sequence is
  // used up gets no message, and the others answer an error.
  std::uint64_t broker_enqueue_message(const std::vector<std::string>& queues, std::string_view exchange,
                                       std::string_view routing_key, std::string_view payload,
                                       const Object& extra);
  ov::Result<std::uint64_t> broker_stream_append(std::string_view stream, std::string_view payload,
                                                 std::uint64_t ts_ms);
  ov::Result<std::uint64_t> bump_node_counter(std::string_view counter_id, std::string_view node_type);
  bool advance_producer_seq(std::string_view producer_id, std::int64_t seq);

  // Capacity eviction, bulk removal and the memory estimate. Broker
  // bookkeeping nodes (see is_broker_bookkeeping_id) are never evicted.
  std::uint64_t evict_lru_nodes(std::uint64_t max_nodes);
  std::vector<std::string> lru_eviction_candidates(std::uint64_t max_nodes) const;
  std::uint64_t estimated_memory_bytes() const;
  std::uint64_t remove_nodes_batch(const std::vector<std::string>& ids);

  // Claiming and filtered compare-and-set.
  std::optional<std::pair<std::string, Value>> claim_next(std::string_view label, const Object& updates);
  bool cas_node_fields_where(std::string_view id, const ov::types::PropertyFilter& filter,
                             const Object& conditions, const Object& updates);

  // ---- change tracking
  // Moves with every change of the content, so a value read before a read
  // stands for the content that read saw.
  std::uint64_t change_count() const { return change_counter_.load(); }
  // Unique for the life of the process: a graph dropped and created again
  // under the same name (possibly at the same address) is another instance.
  std::uint64_t instance_id() const { return instance_id_; }
  // Set by every change; cleared once a checkpoint has stored the graph.
  bool is_dirty() const { return dirty_.load(); }
  void mark_dirty() { dirty_.store(true); }
  void clear_dirty() { dirty_.store(false); }
  // Clears the flag; whether it was set.
  bool take_dirty() { return dirty_.exchange(false); }

  // Query results keyed on the change count (thread-safe by itself).
  ResultCache& result_cache() { return result_cache_; }
  const ResultCache& result_cache() const { return result_cache_; }

  // The source of the nodes that are not in memory; null when the graph is
  // whole.
  std::shared_ptr<ReadThroughSource> read_through_source() const;
  // Runs `edit` on the source slot under the slot's lock. A source it moves
  // out should be released by the caller after the call, outside the lock.
  void edit_read_through_source(const std::function<void(std::shared_ptr<ReadThroughSource>&)>& edit);

  // ---- embeddings
  // The embedding store under its lock, held while the returned value lives:
  // shared to read, exclusive to change.
  template <class T, class Lock>
  struct Guarded {
    Lock lock;
    T& value;
  };
  Guarded<const SemanticStore, std::shared_lock<std::shared_mutex>> embeddings() const {
    return {std::shared_lock(semantic_store_lock_), semantic_store_};
  }
  Guarded<SemanticStore, std::unique_lock<std::shared_mutex>> embeddings_for_write() {
    return {std::unique_lock(semantic_store_lock_), semantic_store_};
  }

  // The listeners told of every change (thread-safe by itself).
  ChangeNotifier& change_notifier() { return change_notifier_; }
  const ChangeNotifier& change_notifier() const { return change_notifier_; }

  // ---- content
  // Nodes and edges by stable index, and their property buffers. Readers
  // hold lock_read(), writers lock_write().
  GraphTopology& topology() { return topology_; }
  const GraphTopology& topology() const { return topology_; }
  NodePropertyMap& node_properties() { return node_properties_; }
  const NodePropertyMap& node_properties() const { return node_properties_; }
  EdgePropertyMap& edge_properties() { return edge_properties_; }
  const EdgePropertyMap& edge_properties() const { return edge_properties_; }

  // Secondary indexes kept in step with committed change sets.
  IndexHookSet& index_hooks() { return index_hooks_; }
  const IndexHookSet& index_hooks() const { return index_hooks_; }

  // Copies of the cached label and property indexes, taken under their
  // locks; empty until a read has built one.
  std::optional<LabelIndex> label_index_cache() const;
  std::optional<PropertyIndex> property_index_cache() const;

 private:
  friend void invalidate_read_caches(const DoxalGraph& g);
  friend void mark_graph_changed(DoxalGraph& g);
  friend void set_read_through_source(DoxalGraph& g, std::shared_ptr<ReadThroughSource> source);
  friend ov::Status load_graph_snapshot(DoxalGraph& g, ByteView input);
  friend GraphSnapshot snapshot_graph(const DoxalGraph& g);
  friend std::shared_ptr<DoxalGraph> fork_graph(const DoxalGraph& g);
  friend void clear_content_locked(DoxalGraph& g, const WriteGuard& held);
  friend std::vector<OntologyTermMatch> match_ontology_terms(DoxalGraph& g, std::string_view query);

  IndexHookSet index_hooks_;
  NodePropertyMap node_properties_;
  EdgePropertyMap edge_properties_;
  GraphTopology topology_;
  mutable std::shared_mutex label_index_lock_;
  mutable std::optional<LabelIndex> label_index_cache_;  // under label_index_lock_
  mutable std::shared_mutex property_index_lock_;
  mutable std::optional<PropertyIndex> property_index_cache_;  // under property_index_lock_

  mutable ReadMostlyLock topology_lock_;  // guards topology_ (lock_read, lock_write)
  mutable std::shared_mutex ontology_matcher_lock_;
  std::shared_ptr<void> ontology_matcher_cache_;  // under ontology_matcher_lock_

  mutable std::mutex ledger_mutex_;
  MutationLedger ledger_;  // under ledger_mutex_

  std::atomic<std::uint64_t> change_counter_{0};
  const std::uint64_t instance_id_;
  mutable std::shared_mutex semantic_store_lock_;
  SemanticStore semantic_store_;  // under semantic_store_lock_
  ChangeNotifier change_notifier_;
  std::atomic<bool> dirty_{true};
  ResultCache result_cache_;
  mutable std::shared_mutex read_through_lock_;
  std::shared_ptr<ReadThroughSource> read_through_;  // under read_through_lock_

  void walk_neighbors(std::uint32_t n, Direction d, std::vector<std::string>& out) const;
  std::uint64_t count_edges(std::uint32_t n, Direction d) const;
};

// Deep copy for Fork: same indexes, vacancies and edge-list order; shared
// property buffers; fresh counter, caches, listeners and hooks.
std::shared_ptr<DoxalGraph> fork_graph(const DoxalGraph& g);
// Empties topology, property maps, ledger, embedding store and result cache.
void clear_graph(DoxalGraph& g);
// Empties topology, property maps and ledger; the caller holds the topology
// write lock (`held`).
void clear_content_locked(DoxalGraph& g, const DoxalGraph::WriteGuard& held);

void mark_graph_changed(DoxalGraph& g);
// Counters, sequences and producer records of the broker: removing one
// would restart a numbering and overwrite live messages.
bool is_broker_bookkeeping_id(std::string_view id);
void invalidate_read_caches(const DoxalGraph& g);
void register_change_listener(ChangeNotifier& n, const std::shared_ptr<GraphChangeListener>& l);
void register_index_hook(DoxalGraph& g, std::unique_ptr<SecondaryIndexHook> hook);
void set_read_through_source(DoxalGraph& g, std::shared_ptr<ReadThroughSource> source);
// Hands a committed batch to every hook: (applied, not applied).
std::pair<std::uint64_t, std::uint64_t> run_index_hooks(DoxalGraph& g, const ChangeSet& cs);

}  // namespace ov::core
