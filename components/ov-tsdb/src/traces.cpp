#include "ov/tsdb/traces.hpp"

#include <algorithm>
#include <unordered_set>

namespace ov::tsdb {

namespace {

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

void unindex(std::unordered_map<std::string, std::set<std::string>>& idx,
             std::unordered_map<std::string, std::size_t>& counts, const std::string& name,
             const std::string& trace_id) {
  auto c = counts.find(name);
  if (c == counts.end() || --c->second > 0) return;
  counts.erase(c);
  auto it = idx.find(name);
  if (it == idx.end()) return;
  it->second.erase(trace_id);
  if (it->second.empty()) idx.erase(it);
}

}  // namespace

void SpanStore::evict_oldest() {
  std::string tid = std::move(arrival_.front());
  arrival_.pop_front();
  auto it = traces_.find(tid);
  if (it == traces_.end() || it->second.spans.empty()) return;
  Trace& t = it->second;
  Span old = std::move(t.spans.front());
  t.spans.pop_front();
  unindex(by_service_, t.services, old.service, tid);
  unindex(by_operation_, t.operations, old.operation, tid);
  if (t.spans.empty()) traces_.erase(it);
}

void SpanStore::insert_span(Span span) {
  std::lock_guard l(mu_);
  by_service_[span.service].insert(span.trace_id);
  by_operation_[span.operation].insert(span.trace_id);
  Trace& t = traces_[span.trace_id];
  ++t.services[span.service];
  ++t.operations[span.operation];
  arrival_.push_back(span.trace_id);
  t.spans.push_back(std::move(span));
  while (arrival_.size() > max_spans_) evict_oldest();
}

std::size_t SpanStore::insert_spans(std::vector<Span> spans) {
  const std::size_t n = spans.size();
  for (auto& s : spans) insert_span(std::move(s));
  return n;
}

std::size_t SpanStore::span_count() const {
  std::lock_guard l(mu_);
  return arrival_.size();
}

std::vector<Span> SpanStore::get_trace(const std::string& trace_id) const {
  std::lock_guard l(mu_);
  auto it = traces_.find(trace_id);
  if (it == traces_.end()) return {};
  return std::vector<Span>(it->second.spans.begin(), it->second.spans.end());
}

namespace {

// Trees deeper than this keep their deeper spans out of the tree (they still
// count in span_count), so hostile parent chains cannot exhaust the stack.
constexpr unsigned kMaxTreeDepth = 512;

SpanNode build_span_node(Span span, std::unordered_map<std::string, std::vector<Span>>& children, unsigned depth) {
  SpanNode node;
  std::vector<Span> kids;
  if (depth >= kMaxTreeDepth) {
    node.span = std::move(span);
    return node;
  }
  if (auto it = children.find(span.span_id); it != children.end()) {
    kids = std::move(it->second);
    children.erase(it);
  }
  node.span = std::move(span);
  std::stable_sort(kids.begin(), kids.end(), [](const Span& a, const Span& b) { return a.start_time < b.start_time; });
  for (auto& k : kids) node.children.push_back(build_span_node(std::move(k), children, depth + 1));
  return node;
}

}  // namespace

std::optional<TraceView> SpanStore::trace_view(const std::string& trace_id) const {
  std::vector<Span> spans = get_trace(trace_id);
  if (spans.empty()) return std::nullopt;
  TraceView v;
  v.trace_id = trace_id;
  v.span_count = spans.size();
  std::int64_t start = INT64_MAX, end = INT64_MIN;
  std::set<std::string> services;
  std::unordered_set<std::string> ids;
  for (const auto& s : spans) {
    start = std::min(start, s.start_time);
    end = std::max(end, sat_add(s.start_time, s.duration));
    services.insert(s.service);
    ids.insert(s.span_id);
  }
  v.start_time = start;
  v.duration = sat_sub(end, start);
  v.services.assign(services.begin(), services.end());
  std::vector<Span> roots;
  std::unordered_map<std::string, std::vector<Span>> children;
  for (auto& s : spans) {
    if (s.parent_span_id.empty() || !ids.count(s.parent_span_id)) roots.push_back(std::move(s));
    else children[s.parent_span_id].push_back(std::move(s));
  }
  std::stable_sort(roots.begin(), roots.end(), [](const Span& a, const Span& b) { return a.start_time < b.start_time; });
  for (auto& r : roots) v.roots.push_back(build_span_node(std::move(r), children, 1));
  return v;
}

std::vector<TraceView> SpanStore::find_traces(const TraceQuery& q) const {
  std::vector<std::string> candidates;
  {
    std::lock_guard l(mu_);
    auto set_of = [](const auto& idx, const std::string& k) -> const std::set<std::string>* {
      auto it = idx.find(k);
      return it == idx.end() ? nullptr : &it->second;
    };
    if (q.service && q.operation) {
      auto a = set_of(by_service_, *q.service), b = set_of(by_operation_, *q.operation);
      if (a && b) std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(candidates));
    } else if (q.service || q.operation) {
      auto a = q.service ? set_of(by_service_, *q.service) : set_of(by_operation_, *q.operation);
      if (a) candidates.assign(a->begin(), a->end());
    } else {
      for (const auto& [id, t] : traces_) candidates.push_back(id);
    }
  }
  const bool check_spans = q.operation.has_value() || !q.tags.empty();
  std::vector<TraceView> kept;
  for (const auto& id : candidates) {
    auto view = trace_view(id);
    if (!view) continue;
    if (view->start_time < q.start || view->start_time > q.end) continue;
    if (q.min_duration && view->duration < *q.min_duration) continue;
    if (q.max_duration && view->duration > *q.max_duration) continue;
    if (check_spans) {
      bool any = false;
      for (const auto& s : get_trace(id)) {
        if (q.operation && s.operation != *q.operation) continue;
        if (q.service && s.service != *q.service) continue;
        bool tags_ok = true;
        for (const auto& [k, v] : q.tags) {
          auto it = s.attributes.find(k);
          if (it == s.attributes.end() || it->second != v) {
            tags_ok = false;
            break;
          }
        }
        if (tags_ok) {
          any = true;
          break;
        }
      }
      if (!any) continue;
    }
    kept.push_back(std::move(*view));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TraceView& a, const TraceView& b) { return a.start_time > b.start_time; });
  const std::uint64_t limit = q.limit ? q.limit : 20;
  if (kept.size() > limit) kept.resize(static_cast<std::size_t>(limit));
  return kept;
}

std::vector<ServiceDependency> SpanStore::service_dependencies() const {
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
  {
    std::lock_guard l(mu_);
    for (const auto& [tid, t] : traces_) {
      std::unordered_map<std::string, const std::string*> svc;
      for (const auto& s : t.spans) svc[s.span_id] = &s.service;
      for (const auto& s : t.spans) {
        if (s.parent_span_id.empty()) continue;
        auto it = svc.find(s.parent_span_id);
        if (it == svc.end() || *it->second == s.service) continue;
        ++counts[{*it->second, s.service}];
      }
    }
  }
  std::vector<ServiceDependency> out;
  for (auto& [k, c] : counts) out.push_back({k.first, k.second, c});
  return out;
}

}  // namespace ov::tsdb
