// The server's metric catalogue: every metric is created on its first use.
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "ov/stream/metrics.hpp"
#include "shard_locks.hpp"

namespace ov::stream {
namespace {

const std::vector<double>& request_duration_bounds() {
  static const std::vector<double> b{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30};
  return b;
}
const std::vector<double>& checkpoint_bounds() {
  static const std::vector<double> b{0.01, 0.05, 0.1, 0.5, 1, 5, 15, 60};
  return b;
}
const std::vector<double>& loop_tick_bounds() {
  static const std::vector<double> b{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 15, 60, 300};
  return b;
}

ov::Result<std::shared_ptr<HistogramVec>> write_lock_histogram(std::string_view name, std::string_view help) {
  auto bounds = exponential_buckets(0.0001, 2.5, 16);
  if (!bounds.ok()) return bounds.error();
  return make_histogram_by_label(name, help, "graph", std::move(bounds).value());
}

}  // namespace

#define OV_METRIC(Type, fn, ...)                    \
  namespace {                                       \
  LazyMetric<Type> fn##_handle;                     \
  }                                                 \
  Type& fn() {                                      \
    return fn##_handle.get([] { return __VA_ARGS__; }); \
  }
#define OV_COUNTER(fn, name, help) OV_METRIC(CounterMetric, fn, make_counter(name, help))
#define OV_GAUGE(fn, name, help) OV_METRIC(GaugeMetric, fn, make_gauge(name, help))
#define OV_COUNTER_VEC(fn, name, help, label) OV_METRIC(CounterVec, fn, make_counter_by_label(name, help, label))
#define OV_GAUGE_VEC(fn, name, help, label) OV_METRIC(GaugeVec, fn, make_gauge_by_label(name, help, label))

OV_COUNTER_VEC(requests_total_metric, "orvane_requests_total", "Requests dispatched, by protocol operation", "op")
OV_COUNTER(slow_query_total_metric, "orvane_slow_query_total",
           "Queries whose end-to-end execution met/exceeded ORVANE_SLOW_QUERY_MS "
           "(CONCEPT:OV-OS.observability.slow-query-descriptor). Zero unless the slow-query threshold is configured")
OV_COUNTER(access_denied_total_metric, "orvane_access_denied_total", "Graph operations denied by the isolation ACL")
OV_COUNTER(auth_failures_total_metric, "orvane_auth_failures_total", "Requests rejected by HMAC authentication")
OV_COUNTER(busy_rejections_total_metric, "orvane_busy_rejections_total",
           "Requests shed with BUSY because the admission semaphore was exhausted")
OV_COUNTER(read_reserved_admitted_total_metric, "orvane_read_reserved_admitted_total",
           "Read/query requests admitted via the RESERVED read lane (CONCEPT:OV-KG.coordination.reserved-read-lane) "
           "after the global pool / per-graph cap was saturated by writes \u2014 each is an interactive read that "
           "would otherwise have been shed BUSY behind ingestion")
OV_GAUGE(in_flight_requests_metric, "orvane_in_flight_requests",
         "Connection requests currently holding an admission permit")
OV_GAUGE(inflight_permits_available_metric, "orvane_inflight_permits_available",
         "Admission-semaphore permits still available (ORVANE_MAX_INFLIGHT minus in-flight; admission is "
         "try-acquire, so nothing ever queues \u2014 excess load is shed as BUSY)")
OV_COUNTER_VEC(graph_ops_total_metric, "orvane_graph_ops_total",
               "Graph-targeted operations admitted past the ACL, by graph (bounded cardinality)", "graph")
OV_GAUGE_VEC(graph_nodes_metric, "orvane_graph_nodes", "Node count per graph, updated on mutation", "graph")
OV_GAUGE_VEC(graph_edges_metric, "orvane_graph_edges", "Edge count per graph, updated on mutation", "graph")
OV_GAUGE_VEC(graph_memory_bytes_metric, "orvane_graph_memory_bytes",
             "Approximate resident RAM per graph (node/edge property blobs + topology overhead + embedding "
             "vectors), updated by the budget sweep",
             "graph")
OV_GAUGE_VEC(graph_hibernated_metric, "orvane_graph_hibernated",
             "1 if the graph is hibernated (in-RAM state dropped, durable in kvs), 0 if resident \u2014 by graph",
             "graph")
OV_COUNTER_VEC(write_batches_total_metric, "orvane_write_batches_total",
               "Coalesced write batches committed (= topology-lock acquisitions on the coalesced path), by graph",
               "graph")
OV_COUNTER_VEC(write_batched_ops_total_metric, "orvane_write_batched_ops_total",
               "Single-op writes applied via the coalescer, by graph. Divide by write_batches_total for the "
               "average batch size (ops per lock acquisition)",
               "graph")
OV_COUNTER(wal_append_dropped_total_metric, "orvane_wal_append_dropped_total",
           "Durable mutations whose WAL append was dropped because the off-reactor WAL writer channel was "
           "saturated (data is still in memory + checkpointed; the crash-recovery window widened \u2014 "
           "investigate disk/throughput)")
OV_GAUGE(checkpoint_last_success_timestamp_seconds_metric, "orvane_checkpoint_last_success_timestamp_seconds",
         "Unix timestamp of the last successful checkpoint")
OV_COUNTER(budget_evictions_total_metric, "orvane_budget_evictions_total",
           "LRU nodes evicted by the per-tenant memory-budget enforcer (the eviction rate an autoscaler watches: "
           "sustained eviction = memory pressure)")
OV_COUNTER(budget_hibernations_total_metric, "orvane_budget_hibernations_total",
           "Cold graphs hibernated (in-RAM state dropped) by the budget enforcer to keep a tenant under its "
           "memory budget")
OV_COUNTER_VEC(background_loop_ticks_total_metric, "orvane_background_loop_ticks_total",
               "Ticks completed by an engine-native background interval loop, by loop name "
               "(CONCEPT:OV-OS.observability.background-loop-telemetry)",
               "loop")
OV_GAUGE_VEC(background_loop_last_run_timestamp_seconds_metric, "orvane_background_loop_last_run_timestamp_seconds",
             "Unix timestamp of the last completed tick, by loop name", "loop")
OV_GAUGE(doxal_materializations_stale_metric, "orvane_doxal_materializations_stale",
         "Current count of TruthMaintenance materializations in the Stale status "
         "(CONCEPT:OV-KG.doxal.truth-maintenance)")
OV_COUNTER(doxal_materializations_staled_total_metric, "orvane_doxal_materializations_staled_total",
           "Cumulative count of materialization-id staling events fed through the TruthMaintenance index's "
           "on_change (a ChangeEvent may stale several ids at once; each staled id counts once per event)")

OV_METRIC(HistogramVec, request_duration_seconds_metric,
          make_histogram_by_label("orvane_request_duration_seconds", "Dispatch latency, by protocol operation", "op",
                                  request_duration_bounds()))
OV_METRIC(HistogramMetric, checkpoint_duration_seconds_metric,
          make_histogram("orvane_checkpoint_duration_seconds", "Wall-clock duration of a full registry checkpoint",
                         checkpoint_bounds()))
OV_METRIC(HistogramVec, write_lock_wait_seconds_metric,
          write_lock_histogram("orvane_write_lock_wait_seconds",
                               "Time a coalesced write waited from enqueue to acquiring the per-graph topology "
                               "write lock (the starvation cost), by graph"))
OV_METRIC(HistogramVec, write_lock_hold_seconds_metric,
          write_lock_histogram("orvane_write_lock_hold_seconds",
                               "Time the per-graph topology write lock was held to apply one coalesced batch (the "
                               "contention cost \u2014 readers/other writers block for this), by graph"))
OV_METRIC(HistogramVec, background_loop_tick_duration_seconds_metric,
          make_histogram_by_label("orvane_background_loop_tick_duration_seconds",
                                  "Wall-clock duration of one background interval-loop tick's own work (excludes "
                                  "the sleep between ticks), by loop name",
                                  "loop", loop_tick_bounds()))

namespace {
// Graph label set: which graphs have their own label value. A leaf lock:
// lookups hold only the caller's shard (shared), so recording threads do not
// contend; inserting or removing a name holds every shard.
struct GraphLabelSet {
  detail::ShardLocks locks{detail::shard_count()};
  std::unordered_set<std::string> names;
};
GraphLabelSet& graph_labels() {
  static GraphLabelSet* s = new GraphLabelSet();
  return *s;
}

struct AllShards {
  explicit AllShards(detail::ShardLocks& l) : l(l) { l.lock_all(); }
  ~AllShards() { l.unlock_all(); }
  detail::ShardLocks& l;
};

}  // namespace

std::string graph_metric_label(std::string_view graph) {
  GraphLabelSet& set = graph_labels();
  std::string name(graph);
  {
    std::shared_lock g(set.locks.mine());
    if (set.names.count(name)) return name;
  }
  AllShards g(set.locks);
  if (set.names.count(name)) return name;
  if (set.names.size() >= kGraphLabelSlots) return std::string(kOverflowGraphLabel);
  set.names.insert(name);
  return name;
}

void forget_graph_metrics(std::string_view graph) {
  // Only metrics that exist can hold a series; never create one here.
  if (auto* m = graph_nodes_metric_handle.peek()) m->remove(graph);
  if (auto* m = graph_edges_metric_handle.peek()) m->remove(graph);
  if (auto* m = graph_ops_total_metric_handle.peek()) m->remove(graph);
  if (auto* m = graph_memory_bytes_metric_handle.peek()) m->remove(graph);
  if (auto* m = graph_hibernated_metric_handle.peek()) m->remove(graph);
  GraphLabelSet& set = graph_labels();
  AllShards g(set.locks);
  set.names.erase(std::string(graph));
}

}  // namespace ov::stream
