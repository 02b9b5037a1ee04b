#include "ov/tsdb/traces.hpp"

#include <gtest/gtest.h>

using namespace ov::tsdb;

namespace {

Span sp(std::string trace, std::string id, std::string parent, std::string svc, std::string op, std::int64_t start,
        std::int64_t dur, std::map<std::string, std::string> attrs = {}) {
  Span s;
  s.trace_id = std::move(trace);
  s.span_id = std::move(id);
  s.parent_span_id = std::move(parent);
  s.service = std::move(svc);
  s.operation = std::move(op);
  s.start_time = start;
  s.duration = dur;
  s.attributes = std::move(attrs);
  return s;
}

// "id(child,child)" form of a tree.
std::string tree(const std::vector<SpanNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.span.span_id;
    if (!n.children.empty()) out += "(" + tree(n.children) + ")";
  }
  return out;
}

std::vector<std::string> ids(const std::vector<TraceView>& v) {
  std::vector<std::string> out;
  for (auto& t : v) out.push_back(t.trace_id);
  return out;
}

}  // namespace

TEST(SpanStore, TraceViewBuildsTheTree) {
  SpanStore st;
  EXPECT_EQ(st.insert_spans({sp("t", "c2", "r", "api", "q", 30, 5), sp("t", "r", "", "web", "GET", 10, 50),
                             sp("t", "c1", "r", "api", "q", 20, 5), sp("t", "g", "c1", "db", "sel", 21, 100),
                             sp("t", "orphan", "missing", "web", "x", 5, 1), sp("t", "self", "self", "web", "y", 1, 1),
                             sp("t", "c1", "r", "api", "q", 20, 5)}),
            7u);
  auto v = st.trace_view("t");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->span_count, 7u);  // the duplicate and the self-parented span count
  EXPECT_EQ(v->start_time, 1);
  EXPECT_EQ(v->duration, 120);  // the latest end is g's (21 + 100)
  EXPECT_EQ(v->services, (std::vector<std::string>{"api", "db", "web"}));
  // Roots by start; children by start; duplicate ids: the first node built takes the children.
  EXPECT_EQ(tree(v->roots), "orphan r(c1(g) c1 c2)");
  EXPECT_FALSE(st.trace_view("nope"));
  EXPECT_TRUE(st.get_trace("nope").empty());

  SpanStore sat;
  sat.insert_span(sp("s", "a", "", "x", "o", INT64_MAX - 1, 100));
  EXPECT_EQ(sat.trace_view("s")->duration, 1);  // end saturates at the limit
}

TEST(SpanStore, FindTracesFiltersAndOrders) {
  SpanStore st;
  st.insert_span(sp("t1", "a", "", "A", "B", 100, 10, {{"k", "v"}}));
  st.insert_span(sp("t2", "a", "", "A", "X", 200, 50));
  st.insert_span(sp("t2", "b", "a", "Y", "B", 210, 5));
  st.insert_span(sp("t3", "a", "", "C", "B", 300, 20, {{"k", "w"}}));
  auto q = [&](TraceQuery tq) { return ids(st.find_traces(tq)); };
  using V = std::vector<std::string>;
  TraceQuery all;
  EXPECT_EQ(q(all), (V{"t3", "t2", "t1"}));  // newest first
  TraceQuery ab;
  ab.service = "A";
  ab.operation = "B";
  EXPECT_EQ(q(ab), V{"t1"});  // t2 has A and B only on different spans
  TraceQuery a;
  a.service = "A";
  EXPECT_EQ(q(a), (V{"t2", "t1"}));
  TraceQuery tag;
  tag.tags = {{"k", "v"}};
  EXPECT_EQ(q(tag), V{"t1"});
  TraceQuery tag_missing;
  tag_missing.tags = {{"nokey", ""}};
  EXPECT_TRUE(q(tag_missing).empty());
  TraceQuery window;
  window.start = 100;
  window.end = 200;
  window.min_duration = 10;
  window.max_duration = 50;
  EXPECT_EQ(q(window), (V{"t2", "t1"}));  // bounds inclusive
  TraceQuery none;
  none.service = "nobody";
  EXPECT_TRUE(q(none).empty());

  SpanStore many;
  for (int i = 0; i < 30; ++i) many.insert_span(sp("t" + std::to_string(i), "a", "", "s", "o", i, 1));
  auto top = many.find_traces(TraceQuery{});
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top.front().trace_id, "t29");
}

TEST(SpanStore, ServiceDependencies) {
  SpanStore st;
  st.insert_span(sp("t1", "a", "", "web", "o", 0, 1));
  st.insert_span(sp("t1", "b", "a", "api", "o", 0, 1));
  st.insert_span(sp("t1", "c", "b", "api", "o", 0, 1));  // same service: not counted
  st.insert_span(sp("t1", "d", "b", "db", "o", 0, 1));
  st.insert_span(sp("t2", "a", "", "web", "o", 0, 1));
  st.insert_span(sp("t2", "b", "a", "api", "o", 0, 1));
  st.insert_span(sp("t2", "x", "gone", "db", "o", 0, 1));  // parent not in trace
  EXPECT_EQ(st.service_dependencies(),
            (std::vector<ServiceDependency>{{"api", "db", 1}, {"web", "api", 2}}));
  EXPECT_TRUE(SpanStore().service_dependencies().empty());
  EXPECT_EQ(span_evidence_anchor(sp("t", "s", "", "", "", 0, 0)), (TraceSpanAnchor{"t", "s"}));
}

TEST(SpanStore, EvictsOldestSpansPastItsBound) {
  SpanStore st(3);
  st.insert_span(sp("t1", "a", "", "old", "o1", 0, 1));
  st.insert_span(sp("t2", "a", "", "keep", "o2", 1, 1));
  st.insert_span(sp("t2", "b", "a", "keep", "o2", 2, 1));
  st.insert_span(sp("t3", "a", "", "new", "o3", 3, 1));
  EXPECT_EQ(st.span_count(), 3u);
  EXPECT_TRUE(st.get_trace("t1").empty());
  TraceQuery q;
  q.service = "old";
  EXPECT_TRUE(st.find_traces(q).empty());  // indexes follow the eviction
  st.insert_span(sp("t3", "b", "a", "new", "o3", 4, 1));
  EXPECT_EQ(st.get_trace("t2").size(), 1u);  // t2's older span went first
  q.service = "keep";
  EXPECT_EQ(st.find_traces(q).size(), 1u);

  // A deep parent chain does not exhaust the stack.
  SpanStore deep(200000);
  for (int i = 0; i < 100000; ++i)
    deep.insert_span(sp("d", std::to_string(i), i ? std::to_string(i - 1) : "", "s", "o", i, 1));
  auto v = deep.trace_view("d");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->span_count, 100000u);
}
