// Process-wide metrics registry: counters, gauges and histograms, plain or
// as a vector over one label, rendered as Prometheus text exposition 0.0.4.
//
// Recording never takes a global lock: counters and histograms keep one
// cache-line cell per shard (a thread writes the shard of its own index) and
// a vector finds its series under the reader lock of its own shard only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::stream {

enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram };

namespace detail {
// Number of cells of every sharded value; a power of two.
std::size_t shard_count();
// The calling thread's shard, in [0, shard_count()).
std::size_t my_shard();
struct ShardLocks;  // one reader-writer lock per shard
struct SeriesBase {
  virtual ~SeriesBase() = default;
};
struct alignas(64) CellLine {
  std::atomic<std::uint64_t> v[8];
};
}  // namespace detail

// Unsigned counter that only grows.
class Counter {
 public:
  Counter();
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  void inc(std::uint64_t n = 1);
  std::uint64_t value() const;

 private:
  std::unique_ptr<detail::CellLine[]> cells_;  // one line per shard, slot 0 used
};

// Signed gauge.
class Gauge {
 public:
  void set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { add(-1); }
  std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

struct HistogramSnapshot {
  std::vector<std::uint64_t> cumulative;  // one per finite bound, then +Inf
  double sum = 0;
  std::uint64_t count = 0;  // equals cumulative.back()
};

// Histogram of float observations over fixed ascending upper bounds.
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;
  void observe(double v);
  HistogramSnapshot snapshot() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::size_t lines_per_shard_;  // buckets, infinite bucket, then the sum's bits
  std::unique_ptr<detail::CellLine[]> lines_;
  std::atomic<std::uint64_t>& slot(std::size_t shard, std::size_t i) const {
    return lines_[shard * lines_per_shard_ + i / 8].v[i % 8];
  }
};

// Base of every metric family kept by a registry.
class MetricFamily {
 public:
  MetricFamily(std::string name, std::string help, MetricKind kind, std::string label)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), label_(std::move(label)) {}
  virtual ~MetricFamily() = default;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricKind kind() const { return kind_; }
  const std::string& label() const { return label_; }  // empty for a plain metric
  // Appends the family's sample lines (no HELP/TYPE); false when it has no series.
  virtual bool render_samples(std::string& out) const = 0;

 private:
  std::string name_, help_;
  MetricKind kind_;
  std::string label_;
};

class CounterMetric : public MetricFamily {
 public:
  CounterMetric(std::string name, std::string help);
  void inc(std::uint64_t n = 1) { c_.inc(n); }
  std::uint64_t value() const { return c_.value(); }
  bool render_samples(std::string& out) const override;

 private:
  Counter c_;
};

class GaugeMetric : public MetricFamily {
 public:
  GaugeMetric(std::string name, std::string help);
  void set(std::int64_t v) { g_.set(v); }
  void add(std::int64_t d) { g_.add(d); }
  void inc() { g_.inc(); }
  void dec() { g_.dec(); }
  std::int64_t value() const { return g_.value(); }
  bool render_samples(std::string& out) const override;

 private:
  Gauge g_;
};

class HistogramMetric : public MetricFamily {
 public:
  HistogramMetric(std::string name, std::string help, std::vector<double> bounds);
  void observe(double v) { h_.observe(v); }
  HistogramSnapshot snapshot() const { return h_.snapshot(); }
  bool render_samples(std::string& out) const override;

 private:
  Histogram h_;
};

// A family of series keyed by the value of one label. Series are created on
// first use of a label value. Updates happen under the caller's shard lock
// (shared), so a removal (exclusive on all shards) can free a series at once.
class VecBase : public MetricFamily {
 public:
  VecBase(std::string name, std::string help, MetricKind kind, std::string label);
  ~VecBase() override;
  // Removes the series of a label value; false when there was none.
  bool remove(std::string_view label_value);
  std::vector<std::string> label_values() const;  // sorted

 protected:
  using Series = detail::SeriesBase;
  virtual std::unique_ptr<Series> make_series() const = 0;
  // Runs fn on the series of the label value, creating it when missing.
  template <class Fn>
  void with_series(std::string_view label_value, Fn&& fn);
  Series* find_locked(std::string_view label_value) const;
  std::unique_ptr<detail::ShardLocks> locks_;
  struct Map;
  std::unique_ptr<Map> map_;
};

class CounterVec : public VecBase {
 public:
  CounterVec(std::string name, std::string help, std::string label);
  void inc(std::string_view label_value, std::uint64_t n = 1);
  std::optional<std::uint64_t> value(std::string_view label_value) const;
  bool render_samples(std::string& out) const override;

 protected:
  std::unique_ptr<Series> make_series() const override;
};

class GaugeVec : public VecBase {
 public:
  GaugeVec(std::string name, std::string help, std::string label);
  void set(std::string_view label_value, std::int64_t v);
  void add(std::string_view label_value, std::int64_t d);
  std::optional<std::int64_t> value(std::string_view label_value) const;
  bool render_samples(std::string& out) const override;

 protected:
  std::unique_ptr<Series> make_series() const override;
};

class HistogramVec : public VecBase {
 public:
  HistogramVec(std::string name, std::string help, std::string label, std::vector<double> bounds);
  void observe(std::string_view label_value, double v);
  std::optional<HistogramSnapshot> snapshot(std::string_view label_value) const;
  const std::vector<double>& bounds() const { return *bounds_; }
  bool render_samples(std::string& out) const override;

 protected:
  std::unique_ptr<Series> make_series() const override;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

// A set of metric families keyed by name.
class Registry {
 public:
  // Fails with "unique metric" when a family of that name is registered.
  ov::Status register_family(std::shared_ptr<MetricFamily> family);
  // Text exposition 0.0.4 of every family that has at least one series,
  // families in name order, series in label-value order.
  std::string render() const;
  std::size_t size() const;
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MetricFamily>, std::less<>> families_;
};

// The process-wide registry, created empty on first use, never dropped.
Registry& metrics_registry();

// Registration in the process-wide registry. Invalid name, label or bounds:
// "valid metric"; a name already registered: "unique metric".
ov::Result<std::shared_ptr<CounterMetric>> make_counter(std::string_view name, std::string_view help);
ov::Result<std::shared_ptr<CounterVec>> make_counter_by_label(std::string_view name, std::string_view help,
                                                              std::string_view label);
ov::Result<std::shared_ptr<GaugeMetric>> make_gauge(std::string_view name, std::string_view help);
ov::Result<std::shared_ptr<GaugeVec>> make_gauge_by_label(std::string_view name, std::string_view help,
                                                          std::string_view label);
ov::Result<std::shared_ptr<HistogramMetric>> make_histogram(std::string_view name, std::string_view help,
                                                            std::vector<double> bounds);
ov::Result<std::shared_ptr<HistogramVec>> make_histogram_by_label(std::string_view name, std::string_view help,
                                                                  std::string_view label,
                                                                  std::vector<double> bounds);
// Same checks, against a given registry (used for private registries).
ov::Status register_in(Registry& reg, const std::shared_ptr<MetricFamily>& family);

// start, start*factor, ... (count bounds). "valid bucket spec" when count is 0,
// start is not positive or factor is not above 1.
ov::Result<std::vector<double>> exponential_buckets(double start, double factor, std::size_t count);

// Lazily created handle: the first caller builds the metric, concurrent first
// callers spin until it is ready; a failed creation stays failed and every use
// throws std::logic_error with the creation's message.
template <class T>
class LazyMetric {
 public:
  template <class Create>
  T& get(Create&& create) {
    std::uint8_t s = state_.load(std::memory_order_acquire);
    if (s == kReady) return *ptr_;
    return slow(create);
  }
  // The metric when it has been created, else nullptr; never creates.
  T* peek() const { return state_.load(std::memory_order_acquire) == kReady ? ptr_ : nullptr; }

 private:
  static constexpr std::uint8_t kNone = 0, kBusy = 1, kReady = 2, kFailed = 3;
  template <class Create>
  T& slow(Create& create) {
    for (;;) {
      std::uint8_t s = state_.load(std::memory_order_acquire);
      if (s == kReady) return *ptr_;
      if (s == kFailed) throw std::logic_error(error_);
      if (s == kNone && state_.compare_exchange_strong(s, kBusy, std::memory_order_acq_rel)) {
        ov::Result<std::shared_ptr<T>> r = create();
        if (!r.ok()) {
          error_ = r.message();
          state_.store(kFailed, std::memory_order_release);
          throw std::logic_error(error_);
        }
        owner_ = std::move(r).value();
        ptr_ = owner_.get();
        state_.store(kReady, std::memory_order_release);
        return *ptr_;
      }
      while (state_.load(std::memory_order_acquire) == kBusy) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  std::atomic<std::uint8_t> state_{kNone};
  T* ptr_ = nullptr;
  std::shared_ptr<T> owner_;
  std::string error_;
};

// ---- Catalogue: one accessor per metric, creating it on first call. ----
CounterVec& requests_total_metric();                      // orvane_requests_total{op}
HistogramVec& request_duration_seconds_metric();          // orvane_request_duration_seconds{op}
CounterMetric& slow_query_total_metric();                 // orvane_slow_query_total
CounterMetric& access_denied_total_metric();              // orvane_access_denied_total
CounterMetric& auth_failures_total_metric();              // orvane_auth_failures_total
CounterMetric& busy_rejections_total_metric();            // orvane_busy_rejections_total
CounterMetric& read_reserved_admitted_total_metric();     // orvane_read_reserved_admitted_total
GaugeMetric& in_flight_requests_metric();                 // orvane_in_flight_requests
GaugeMetric& inflight_permits_available_metric();         // orvane_inflight_permits_available
CounterVec& graph_ops_total_metric();                     // orvane_graph_ops_total{graph}
GaugeVec& graph_nodes_metric();                           // orvane_graph_nodes{graph}
GaugeVec& graph_edges_metric();                           // orvane_graph_edges{graph}
GaugeVec& graph_memory_bytes_metric();                    // orvane_graph_memory_bytes{graph}
GaugeVec& graph_hibernated_metric();                      // orvane_graph_hibernated{graph}
CounterVec& write_batches_total_metric();                 // orvane_write_batches_total{graph}
CounterVec& write_batched_ops_total_metric();             // orvane_write_batched_ops_total{graph}
HistogramVec& write_lock_wait_seconds_metric();           // orvane_write_lock_wait_seconds{graph}
HistogramVec& write_lock_hold_seconds_metric();           // orvane_write_lock_hold_seconds{graph}
CounterMetric& wal_append_dropped_total_metric();         // orvane_wal_append_dropped_total
HistogramMetric& checkpoint_duration_seconds_metric();    // orvane_checkpoint_duration_seconds
GaugeMetric& checkpoint_last_success_timestamp_seconds_metric();
CounterMetric& budget_evictions_total_metric();           // orvane_budget_evictions_total
CounterMetric& budget_hibernations_total_metric();        // orvane_budget_hibernations_total
CounterVec& background_loop_ticks_total_metric();         // orvane_background_loop_ticks_total{loop}
HistogramVec& background_loop_tick_duration_seconds_metric();
GaugeVec& background_loop_last_run_timestamp_seconds_metric();
GaugeMetric& doxal_materializations_stale_metric();       // orvane_doxal_materializations_stale
CounterMetric& doxal_materializations_staled_total_metric();

// Label value of a graph: its own name while it holds (or can take) one of
// the 128 slots of the graph label set, else "__overflow__".
std::string graph_metric_label(std::string_view graph);
inline constexpr std::size_t kGraphLabelSlots = 128;
inline constexpr std::string_view kOverflowGraphLabel = "__overflow__";

// After a graph is deleted: drops its series of the per-graph size, ops,
// memory and hibernation metrics and frees its label slot.
void forget_graph_metrics(std::string_view graph);

}  // namespace ov::stream
