#include "ov/stream/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "shard_locks.hpp"
#include "text.hpp"

namespace ov::stream {
namespace detail {

std::size_t shard_count() {
  static const std::size_t n = [] {
    std::size_t hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 8;
    return std::clamp<std::size_t>(std::bit_ceil(hw), 4, 64);
  }();
  return n;
}

std::size_t my_shard() {
  static std::atomic<std::size_t> next{0};
  // Threads take consecutive shards, so up to shard_count() threads never share one.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) & (shard_count() - 1);
  return mine;
}

}  // namespace detail

namespace {
void append_escaped_label(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

void append_escaped_help(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

// name{label="value",le="bound"} or name{le="bound"} or name.
void append_series_name(std::string& out, std::string_view name, std::string_view suffix, std::string_view label,
                        std::string_view value, std::string_view le) {
  out += name;
  out += suffix;
  bool has_label = !label.empty();
  bool has_le = !le.empty();
  if (!has_label && !has_le) return;
  out.push_back('{');
  if (has_label) {
    out += label;
    out += "=\"";
    append_escaped_label(out, value);
    out.push_back('"');
  }
  if (has_le) {
    if (has_label) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

void append_histogram(std::string& out, std::string_view name, std::string_view label, std::string_view value,
                      const std::vector<double>& bounds, const HistogramSnapshot& s) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    std::string le = i < bounds.size() ? text::format_prom_float(bounds[i]) : "+Inf";
    append_series_name(out, name, "_bucket", label, value, le);
    out += fmt::format(" {}\n", s.cumulative[i]);
  }
  append_series_name(out, name, "_sum", label, value, {});
  out += ' ';
  out += text::format_prom_float(s.sum);
  out.push_back('\n');
  append_series_name(out, name, "_count", label, value, {});
  out += fmt::format(" {}\n", s.count);
}

bool valid_metric_name(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool valid_label_name(std::string_view n) {
  if (n.empty() || n.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool valid_bounds(const std::vector<double>& b) {
  if (b.empty()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!std::isfinite(b[i])) return false;
    if (i > 0 && !(b[i - 1] < b[i])) return false;
  }
  return true;
}

std::size_t bucket_index(const std::vector<double>& bounds, double v) {
  if (std::isnan(v)) return bounds.size();
  // First bound >= v; a value equal to a bound falls in that bound's bucket.
  return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
}

void add_double(std::atomic<std::uint64_t>& bits, double d) {
  std::uint64_t cur = bits.load(std::memory_order_relaxed);
  for (;;) {
    double next = std::bit_cast<double>(cur) + d;
    if (bits.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(next), std::memory_order_relaxed)) return;
  }
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// ---- Counter ----
Counter::Counter() : cells_(new detail::CellLine[detail::shard_count()]()) {}
Counter::~Counter() = default;
void Counter::inc(std::uint64_t n) { cells_[detail::my_shard()].v[0].fetch_add(n, std::memory_order_relaxed); }
std::uint64_t Counter::value() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < detail::shard_count(); ++i) sum += cells_[i].v[0].load(std::memory_order_relaxed);
  return sum;
}

// ---- Histogram ----
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((bounds_->size() + 2 + 7) / 8),
      lines_(new detail::CellLine[detail::shard_count() * lines_per_shard_]()) {}
Histogram::~Histogram() = default;

void Histogram::observe(double v) {
  std::size_t s = detail::my_shard();
  slot(s, bucket_index(*bounds_, v)).fetch_add(1, std::memory_order_relaxed);
  add_double(slot(s, bounds_->size() + 1), v);
}

HistogramSnapshot Histogram::snapshot() const {
  std::size_t nb = bounds_->size() + 1;
  HistogramSnapshot snap;
  snap.cumulative.assign(nb, 0);
  for (std::size_t s = 0; s < detail::shard_count(); ++s) {
    for (std::size_t i = 0; i < nb; ++i) snap.cumulative[i] += slot(s, i).load(std::memory_order_relaxed);
    snap.sum += std::bit_cast<double>(slot(s, nb).load(std::memory_order_relaxed));
  }
  for (std::size_t i = 1; i < nb; ++i) snap.cumulative[i] += snap.cumulative[i - 1];
  // The count is the infinite bucket, so the two always agree in one rendering.
  snap.count = snap.cumulative.back();
  return snap;
}

// ---- Plain families ----
CounterMetric::CounterMetric(std::string name, std::string help)
    : MetricFamily(std::move(name), std::move(help), MetricKind::Counter, "") {}
bool CounterMetric::render_samples(std::string& out) const {
  out += fmt::format("{} {}\n", name(), value());
  return true;
}

GaugeMetric::GaugeMetric(std::string name, std::string help)
    : MetricFamily(std::move(name), std::move(help), MetricKind::Gauge, "") {}
bool GaugeMetric::render_samples(std::string& out) const {
  out += fmt::format("{} {}\n", name(), value());
  return true;
}

HistogramMetric::HistogramMetric(std::string name, std::string help, std::vector<double> bounds)
    : MetricFamily(std::move(name), std::move(help), MetricKind::Histogram, ""),
      h_(std::make_shared<const std::vector<double>>(std::move(bounds))) {}
bool HistogramMetric::render_samples(std::string& out) const {
  append_histogram(out, name(), "", "", h_.bounds(), h_.snapshot());
  return true;
}

// ---- Vectors ----
struct VecBase::Map {
  std::unordered_map<std::string, std::unique_ptr<Series>, StringHash, std::equal_to<>> m;
};

namespace {
struct CounterSeries : detail::SeriesBase {
  Counter c;
};
struct GaugeSeries : detail::SeriesBase {
  Gauge g;
};
struct HistogramSeries : detail::SeriesBase {
  explicit HistogramSeries(std::shared_ptr<const std::vector<double>> b) : h(std::move(b)) {}
  Histogram h;
};
}  // namespace

VecBase::VecBase(std::string name, std::string help, MetricKind kind, std::string label)
    : MetricFamily(std::move(name), std::move(help), kind, std::move(label)),
      locks_(std::make_unique<detail::ShardLocks>(detail::shard_count())),
      map_(std::make_unique<Map>()) {}
VecBase::~VecBase() = default;

VecBase::Series* VecBase::find_locked(std::string_view label_value) const {
  auto it = map_->m.find(label_value);
  return it == map_->m.end() ? nullptr : it->second.get();
}

template <class Fn>
void VecBase::with_series(std::string_view label_value, Fn&& fn) {
  {
    std::shared_lock g(locks_->mine());
    if (Series* s = find_locked(label_value)) {
      fn(*s);
      return;
    }
  }
  locks_->lock_all();
  Series* s = find_locked(label_value);
  if (!s) {
    auto made = make_series();
    s = made.get();
    map_->m.emplace(std::string(label_value), std::move(made));
  }
  fn(*s);
  locks_->unlock_all();
}

bool VecBase::remove(std::string_view label_value) {
  locks_->lock_all();
  bool removed = false;
  auto it = map_->m.find(label_value);
  if (it != map_->m.end()) {
    map_->m.erase(it);
    removed = true;
  }
  locks_->unlock_all();
  return removed;
}

std::vector<std::string> VecBase::label_values() const {
  std::vector<std::string> out;
  {
    std::shared_lock g(locks_->any());
    out.reserve(map_->m.size());
    for (const auto& [k, v] : map_->m) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

CounterVec::CounterVec(std::string name, std::string help, std::string label)
    : VecBase(std::move(name), std::move(help), MetricKind::Counter, std::move(label)) {}
std::unique_ptr<VecBase::Series> CounterVec::make_series() const { return std::make_unique<CounterSeries>(); }
void CounterVec::inc(std::string_view lv, std::uint64_t n) {
  with_series(lv, [n](Series& s) { static_cast<CounterSeries&>(s).c.inc(n); });
}
std::optional<std::uint64_t> CounterVec::value(std::string_view lv) const {
  std::shared_lock g(locks_->any());
  Series* s = find_locked(lv);
  if (!s) return std::nullopt;
  return static_cast<CounterSeries*>(s)->c.value();
}
bool CounterVec::render_samples(std::string& out) const {
  std::shared_lock g(locks_->any());
  if (map_->m.empty()) return false;
  std::vector<std::pair<std::string_view, const CounterSeries*>> rows;
  for (const auto& [k, v] : map_->m) rows.emplace_back(k, static_cast<const CounterSeries*>(v.get()));
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, s] : rows) {
    append_series_name(out, name(), "", label(), k, {});
    out += fmt::format(" {}\n", s->c.value());
  }
  return true;
}

GaugeVec::GaugeVec(std::string name, std::string help, std::string label)
    : VecBase(std::move(name), std::move(help), MetricKind::Gauge, std::move(label)) {}
std::unique_ptr<VecBase::Series> GaugeVec::make_series() const { return std::make_unique<GaugeSeries>(); }
void GaugeVec::set(std::string_view lv, std::int64_t v) {
  with_series(lv, [v](Series& s) { static_cast<GaugeSeries&>(s).g.set(v); });
}
void GaugeVec::add(std::string_view lv, std::int64_t d) {
  with_series(lv, [d](Series& s) { static_cast<GaugeSeries&>(s).g.add(d); });
}
std::optional<std::int64_t> GaugeVec::value(std::string_view lv) const {
  std::shared_lock g(locks_->any());
  Series* s = find_locked(lv);
  if (!s) return std::nullopt;
  return static_cast<GaugeSeries*>(s)->g.value();
}
bool GaugeVec::render_samples(std::string& out) const {
  std::shared_lock g(locks_->any());
  if (map_->m.empty()) return false;
  std::vector<std::pair<std::string_view, const GaugeSeries*>> rows;
  for (const auto& [k, v] : map_->m) rows.emplace_back(k, static_cast<const GaugeSeries*>(v.get()));
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, s] : rows) {
    append_series_name(out, name(), "", label(), k, {});
    out += fmt::format(" {}\n", s->g.value());
  }
  return true;
}

HistogramVec::HistogramVec(std::string name, std::string help, std::string label, std::vector<double> bounds)
    : VecBase(std::move(name), std::move(help), MetricKind::Histogram, std::move(label)),
      bounds_(std::make_shared<const std::vector<double>>(std::move(bounds))) {}
std::unique_ptr<VecBase::Series> HistogramVec::make_series() const {
  return std::make_unique<HistogramSeries>(bounds_);
}
void HistogramVec::observe(std::string_view lv, double v) {
  with_series(lv, [v](Series& s) { static_cast<HistogramSeries&>(s).h.observe(v); });
}
std::optional<HistogramSnapshot> HistogramVec::snapshot(std::string_view lv) const {
  std::shared_lock g(locks_->any());
  Series* s = find_locked(lv);
  if (!s) return std::nullopt;
  return static_cast<HistogramSeries*>(s)->h.snapshot();
}
bool HistogramVec::render_samples(std::string& out) const {
  std::shared_lock g(locks_->any());
  if (map_->m.empty()) return false;
  std::vector<std::pair<std::string_view, const HistogramSeries*>> rows;
  for (const auto& [k, v] : map_->m) rows.emplace_back(k, static_cast<const HistogramSeries*>(v.get()));
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, s] : rows) append_histogram(out, name(), label(), k, *bounds_, s->h.snapshot());
  return true;
}

// ---- Registry ----
ov::Status Registry::register_family(std::shared_ptr<MetricFamily> family) {
  std::lock_guard g(mu_);
  if (families_.count(family->name())) return ov::Error("unique metric");
  families_.emplace(family->name(), std::move(family));
  return {};
}

std::string Registry::render() const {
  std::string out;
  std::lock_guard g(mu_);
  for (const auto& [name, fam] : families_) {
    std::string samples;
    if (!fam->render_samples(samples)) continue;
    out += "# HELP ";
    out += fam->name();
    out += ' ';
    append_escaped_help(out, fam->help());
    out += "\n# TYPE ";
    out += fam->name();
    switch (fam->kind()) {
      case MetricKind::Counter: out += " counter\n"; break;
      case MetricKind::Gauge: out += " gauge\n"; break;
      case MetricKind::Histogram: out += " histogram\n"; break;
    }
    out += samples;
  }
  return out;
}

std::size_t Registry::size() const {
  std::lock_guard g(mu_);
  return families_.size();
}

bool Registry::contains(std::string_view name) const {
  std::lock_guard g(mu_);
  return families_.find(name) != families_.end();
}

Registry& metrics_registry() {
  // Never destroyed: metrics may be updated by threads still running at exit.
  static Registry* reg = new Registry();
  return *reg;
}

ov::Status register_in(Registry& reg, const std::shared_ptr<MetricFamily>& family) {
  if (!valid_metric_name(family->name())) return ov::Error("valid metric");
  bool is_vec = dynamic_cast<const VecBase*>(family.get()) != nullptr;
  if (is_vec && (!valid_label_name(family->label()) ||
                 (family->kind() == MetricKind::Histogram && family->label() == "le")))
    return ov::Error("valid metric");
  return reg.register_family(family);
}

namespace {
template <class T>
ov::Result<std::shared_ptr<T>> finish(std::shared_ptr<T> m) {
  ov::Status st = register_in(metrics_registry(), m);
  if (!st.ok()) return st.error();
  return m;
}
}  // namespace

ov::Result<std::shared_ptr<CounterMetric>> make_counter(std::string_view name, std::string_view help) {
  return finish(std::make_shared<CounterMetric>(std::string(name), std::string(help)));
}
ov::Result<std::shared_ptr<CounterVec>> make_counter_by_label(std::string_view name, std::string_view help,
                                                              std::string_view label) {
  if (!valid_label_name(label)) return ov::Error("valid metric");
  return finish(std::make_shared<CounterVec>(std::string(name), std::string(help), std::string(label)));
}
ov::Result<std::shared_ptr<GaugeMetric>> make_gauge(std::string_view name, std::string_view help) {
  return finish(std::make_shared<GaugeMetric>(std::string(name), std::string(help)));
}
ov::Result<std::shared_ptr<GaugeVec>> make_gauge_by_label(std::string_view name, std::string_view help,
                                                          std::string_view label) {
  if (!valid_label_name(label)) return ov::Error("valid metric");
  return finish(std::make_shared<GaugeVec>(std::string(name), std::string(help), std::string(label)));
}
ov::Result<std::shared_ptr<HistogramMetric>> make_histogram(std::string_view name, std::string_view help,
                                                            std::vector<double> bounds) {
  if (!valid_bounds(bounds)) return ov::Error("valid metric");
  return finish(std::make_shared<HistogramMetric>(std::string(name), std::string(help), std::move(bounds)));
}
ov::Result<std::shared_ptr<HistogramVec>> make_histogram_by_label(std::string_view name, std::string_view help,
                                                                  std::string_view label,
                                                                  std::vector<double> bounds) {
  if (!valid_label_name(label) || label == "le" || !valid_bounds(bounds)) return ov::Error("valid metric");
  return finish(
      std::make_shared<HistogramVec>(std::string(name), std::string(help), std::string(label), std::move(bounds)));
}

ov::Result<std::vector<double>> exponential_buckets(double start, double factor, std::size_t count) {
  if (count == 0 || !(start > 0) || !(factor > 1)) return ov::Error("valid bucket spec");
  std::vector<double> out;
  out.reserve(count);
  double b = start;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(b);
    b *= factor;
  }
  return out;
}

}  // namespace ov::stream
