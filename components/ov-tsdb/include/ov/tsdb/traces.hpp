// In-memory span store of traced requests: trace trees, trace search and
// the call counts between services. Bounded: past `max_spans` the oldest
// spans are evicted first.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::tsdb {

struct SpanEvent {
  std::int64_t ts = 0;
  std::string name;
  std::map<std::string, std::string> attrs;
  bool operator==(const SpanEvent&) const = default;
};

struct Span {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string service;
  std::string operation;
  std::int64_t start_time = 0;
  std::int64_t duration = 0;
  std::string status;
  std::map<std::string, std::string> attributes;
  std::vector<SpanEvent> events;
  bool operator==(const Span&) const = default;
};

struct SpanNode {
  Span span;
  std::vector<SpanNode> children;
};

struct TraceView {
  std::string trace_id;
  std::vector<SpanNode> roots;
  std::vector<std::string> services;
  std::uint64_t span_count = 0;
  std::int64_t start_time = 0;
  std::int64_t duration = 0;
};

struct ServiceDependency {
  std::string parent;
  std::string child;
  std::uint64_t call_count = 0;
  bool operator==(const ServiceDependency&) const = default;
};

struct TraceQuery {
  std::optional<std::int64_t> min_duration, max_duration;
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<std::string> service, operation;
  std::int64_t start = INT64_MIN;
  std::int64_t end = INT64_MAX;
  std::uint64_t limit = 0;  // 0 = 20
};

// Evidence anchor of kind TraceSpan.
struct TraceSpanAnchor {
  std::string trace_id;
  std::string span_id;
  bool operator==(const TraceSpanAnchor&) const = default;
};

inline constexpr std::size_t kDefaultMaxSpans = 500'000;

class SpanStore {
 public:
  explicit SpanStore(std::size_t max_spans = kDefaultMaxSpans) : max_spans_(max_spans ? max_spans : 1) {}

  void insert_span(Span span);
  std::size_t insert_spans(std::vector<Span> spans);
  std::vector<Span> get_trace(const std::string& trace_id) const;
  std::optional<TraceView> trace_view(const std::string& trace_id) const;
  std::vector<TraceView> find_traces(const TraceQuery& q) const;
  std::vector<ServiceDependency> service_dependencies() const;

  std::size_t span_count() const;
  std::size_t max_spans() const { return max_spans_; }

 private:
  struct Trace {
    std::deque<Span> spans;  // arrival order
    std::unordered_map<std::string, std::size_t> services, operations;  // span counts per name
  };
  void evict_oldest();  // lock held

  const std::size_t max_spans_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Trace> traces_;
  std::unordered_map<std::string, std::set<std::string>> by_service_;
  std::unordered_map<std::string, std::set<std::string>> by_operation_;
  std::deque<std::string> arrival_;  // trace id of every stored span, oldest first
};

inline TraceSpanAnchor span_evidence_anchor(const Span& s) { return {s.trace_id, s.span_id}; }

}  // namespace ov::tsdb
