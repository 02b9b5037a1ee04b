#include "ov/stream/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ov/stream/recording.hpp"
#include "test_util.hpp"

namespace ov::stream {
namespace {

using testing::read_file;

// A small registry exercising every kind, escaping and bucket placement.
std::string small_registry_text() {
  Registry reg;
  auto requests = std::make_shared<CounterVec>("demo_requests_total", "Requests by op", "op");
  auto inflight = std::make_shared<GaugeMetric>("demo_in_flight", "In flight \\ now\nsecond line");
  auto drops = std::make_shared<CounterMetric>("demo_dropped_total", "Dropped appends");
  auto latency = std::make_shared<HistogramVec>("demo_latency_seconds", "Latency by graph", "graph",
                                                std::vector<double>{0.0001, 0.5, 1, 2.5});
  auto unused = std::make_shared<GaugeVec>("demo_unused", "Never updated", "graph");
  for (auto f : std::vector<std::shared_ptr<MetricFamily>>{requests, inflight, drops, latency, unused})
    EXPECT_TRUE(register_in(reg, f).ok());
  requests->inc("AddNode");
  requests->inc("AddNode", 2);
  requests->inc("Sql");
  inflight->set(-3);
  drops->inc(0);
  latency->observe("team \"a\"\\b\nc", 0.5);    // equal to a bound: that bound's bucket
  latency->observe("team \"a\"\\b\nc", 0.00005);
  latency->observe("team \"a\"\\b\nc", 1000);   // above every bound: +Inf only
  latency->observe("plain", 2.5);
  return reg.render();
}

TEST(StreamExposition, SmallRegistryMatchesGoldenFile) {
  std::string text = small_registry_text();
  std::string golden = read_file(std::string(OV_STREAM_TEST_DIR) + "/golden/exposition.prom");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(text, golden);
}

TEST(StreamExposition, PromtoolAcceptsSmallRegistry) {
  if (testing::promtool_path().empty()) GTEST_SKIP() << "promtool not installed";
  std::string out;
  EXPECT_EQ(testing::promtool_check(small_registry_text(), out), 0) << out;
}

TEST(StreamExposition, EmptyFamiliesAndRegistryRenderNothing) {
  Registry reg;
  EXPECT_EQ(reg.render(), "");
  auto vec = std::make_shared<CounterVec>("x_total", "h", "graph");
  ASSERT_TRUE(register_in(reg, vec).ok());
  EXPECT_EQ(reg.render(), "");
  vec->inc("a");
  EXPECT_NE(reg.render().find("x_total{graph=\"a\"} 1\n"), std::string::npos);
  EXPECT_TRUE(vec->remove("a"));
  EXPECT_FALSE(vec->remove("a"));
  EXPECT_EQ(reg.render(), "");
}

TEST(StreamHistogram, BucketsAreCumulativeAndBoundsInclusive) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 5}));
  for (double v : {0.5, 1.0, 1.5, 2.0, 5.0, 7.0, -1.0}) h.observe(v);
  h.observe(std::nan(""));
  auto s = h.snapshot();
  ASSERT_EQ(s.cumulative.size(), 4u);
  EXPECT_EQ(s.cumulative[0], 3u);  // -1, 0.5, 1
  EXPECT_EQ(s.cumulative[1], 5u);  // + 1.5, 2
  EXPECT_EQ(s.cumulative[2], 6u);  // + 5
  EXPECT_EQ(s.cumulative[3], 8u);  // + 7, NaN
  EXPECT_EQ(s.count, 8u);
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(StreamHistogram, WriteLockBoundsAreTheExponentialSeries) {
  auto b = exponential_buckets(0.0001, 2.5, 16);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 16u);
  EXPECT_EQ((*b)[0], 0.0001);
  EXPECT_EQ((*b)[1], 0.0001 * 2.5);
  EXPECT_NEAR(b->back(), 0.0001 * std::pow(2.5, 15), 1e-9);
  EXPECT_NEAR(b->back(), 93.13, 0.01);

  auto& m = write_lock_wait_seconds_metric();
  EXPECT_EQ(m.bounds(), *b);
  m.observe("bounds-check", 1000.0);
  auto snap = m.snapshot("bounds-check");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->cumulative[15], 0u);
  EXPECT_EQ(snap->cumulative[16], 1u);
  EXPECT_EQ(snap->sum, 1000.0);

  for (auto [start, factor, count] : {std::tuple{0.0, 2.0, 3}, {-1.0, 2.0, 3}, {1.0, 1.0, 3}, {1.0, 2.0, 0}}) {
    auto bad = exponential_buckets(start, factor, count);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), "valid bucket spec");
  }
}

TEST(StreamRegistration, RejectsInvalidAndDuplicateMetrics) {
  EXPECT_EQ(make_counter("bad name", "h").message(), "valid metric");
  EXPECT_EQ(make_counter("9starts_with_digit", "h").message(), "valid metric");
  EXPECT_EQ(make_counter_by_label("reg_test_a_total", "h", "__reserved").message(), "valid metric");
  EXPECT_EQ(make_histogram_by_label("reg_test_b", "h", "le", {1.0}).message(), "valid metric");
  EXPECT_EQ(make_histogram("reg_test_c", "h", {2.0, 1.0}).message(), "valid metric");
  EXPECT_EQ(make_histogram("reg_test_c", "h", {}).message(), "valid metric");
  ASSERT_TRUE(make_gauge("reg_test_dup", "h").ok());
  EXPECT_EQ(make_counter("reg_test_dup", "other").message(), "unique metric");
}

TEST(StreamLazyMetric, FailedCreationStaysFailed) {
  LazyMetric<CounterMetric> h;
  int calls = 0;
  auto create = [&]() -> ov::Result<std::shared_ptr<CounterMetric>> {
    ++calls;
    return ov::Error("valid metric");
  };
  EXPECT_THROW(h.get(create), std::logic_error);
  try {
    h.get(create);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "valid metric");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.peek(), nullptr);
}

TEST(StreamLazyMetric, ConcurrentFirstUseCreatesOnce) {
  Registry reg;
  LazyMetric<CounterMetric> h;
  std::atomic<int> creations{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  std::vector<CounterMetric*> seen(16);
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) {
      }
      CounterMetric& m = h.get([&]() -> ov::Result<std::shared_ptr<CounterMetric>> {
        creations.fetch_add(1);
        auto c = std::make_shared<CounterMetric>("lazy_total", "h");
        OV_TRY(register_in(reg, c));
        return c;
      });
      for (int i = 0; i < 1000; ++i) m.inc();
      seen[t] = &m;
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(creations.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->value(), 16000u);
  EXPECT_EQ(reg.size(), 1u);
}

TEST(StreamVecMetrics, ConcurrentRecordingCreationAndRemovalStayConsistent) {
  CounterVec vec("conc_total", "h", "graph");
  HistogramVec hist("conc_seconds", "h", "graph", {0.1, 1});
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      vec.inc("churn");
      vec.remove("churn");
      (void)vec.label_values();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        vec.inc(i % 2 ? "odd" : "even");
        hist.observe("g" + std::to_string(t % 2), 0.5);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(vec.value("odd"), 20000u);
  EXPECT_EQ(vec.value("even"), 20000u);
  EXPECT_EQ(hist.snapshot("g0")->count, 20000u);
  EXPECT_EQ(hist.snapshot("g1")->cumulative[1], 20000u);
  EXPECT_EQ(hist.snapshot("g1")->sum, 10000.0);
}

TEST(StreamGraphLabels, BoundedToSlotsWithOverflowAndFreedOnForget) {
  // Other tests in this process may hold slots; fill the rest and check the rules.
  std::vector<std::string> own;
  std::string first_overflowed;
  for (int i = 0; i < 300; ++i) {
    std::string name = "label-test-" + std::to_string(i);
    std::string label = graph_metric_label(name);
    if (label == name) {
      ASSERT_TRUE(first_overflowed.empty()) << "a graph got a slot after the set was full";
      own.push_back(name);
    } else {
      EXPECT_EQ(label, "__overflow__");
      if (first_overflowed.empty()) first_overflowed = name;
    }
  }
  ASSERT_FALSE(first_overflowed.empty());
  ASSERT_FALSE(own.empty());
  EXPECT_LE(own.size(), kGraphLabelSlots);
  // Earlier graphs keep their slot however many follow.
  EXPECT_EQ(graph_metric_label(own.front()), own.front());
  EXPECT_EQ(graph_metric_label(first_overflowed), "__overflow__");
  // Updates of an overflowed graph land in the shared series.
  count_graph_op(first_overflowed);
  EXPECT_GE(graph_ops_total_metric().value("__overflow__").value_or(0), 1u);
  EXPECT_FALSE(graph_ops_total_metric().value(first_overflowed).has_value());

  // Deleting a labelled graph frees its slot and drops its series.
  set_graph_size_gauges(own.front(), 5, 7);
  count_graph_op(own.front());
  forget_graph_metrics(own.front());
  EXPECT_FALSE(graph_nodes_metric().value(own.front()).has_value());
  EXPECT_FALSE(graph_edges_metric().value(own.front()).has_value());
  EXPECT_FALSE(graph_ops_total_metric().value(own.front()).has_value());
  EXPECT_EQ(graph_metric_label("label-test-newcomer"), "label-test-newcomer");
  EXPECT_EQ(graph_metric_label("label-test-newcomer-2"), "__overflow__");

  // Free the slots again for the other tests of this process.
  for (const auto& n : own) forget_graph_metrics(n);
  forget_graph_metrics("label-test-newcomer");
}

// Touches every catalogue metric once.
void touch_catalogue() {
  record_request("AddNode", 0.002);
  slow_query_total_metric().inc();
  access_denied_total_metric().inc();
  auth_failures_total_metric().inc();
  busy_rejections_total_metric().inc();
  read_reserved_admitted_total_metric().inc();
  in_flight_requests_metric().inc();
  inflight_permits_available_metric().set(31);
  count_graph_op("g");
  set_graph_size_gauges("g", 3, 2);
  set_graph_memory_gauge("g", 4096);
  set_graph_hibernated_gauge("g", false);
  record_write_batch("g", 4);
  observe_write_lock_wait("g", 0.001);
  observe_write_lock_hold("g", 0.002);
  wal_append_dropped_total_metric().inc();
  checkpoint_duration_seconds_metric().observe(0.3);
  checkpoint_last_success_timestamp_seconds_metric().set(unix_timestamp_seconds());
  budget_evictions_total_metric().inc(10);
  budget_hibernations_total_metric().inc();
  record_background_loop_tick("checkpoint", 0.01);
  doxal_materializations_stale_metric().set(2);
  doxal_materializations_staled_total_metric().inc(3);
}

TEST(StreamCatalogue, AllMetricsRenderWithTheirKindsAndHelp) {
  touch_catalogue();
  std::string text = render_metrics();
  struct Row {
    const char* name;
    const char* type;
  };
  const Row rows[] = {
      {"orvane_requests_total", "counter"},
      {"orvane_request_duration_seconds", "histogram"},
      {"orvane_slow_query_total", "counter"},
      {"orvane_access_denied_total", "counter"},
      {"orvane_auth_failures_total", "counter"},
      {"orvane_busy_rejections_total", "counter"},
      {"orvane_read_reserved_admitted_total", "counter"},
      {"orvane_in_flight_requests", "gauge"},
      {"orvane_inflight_permits_available", "gauge"},
      {"orvane_graph_ops_total", "counter"},
      {"orvane_graph_nodes", "gauge"},
      {"orvane_graph_edges", "gauge"},
      {"orvane_graph_memory_bytes", "gauge"},
      {"orvane_graph_hibernated", "gauge"},
      {"orvane_write_batches_total", "counter"},
      {"orvane_write_batched_ops_total", "counter"},
      {"orvane_write_lock_wait_seconds", "histogram"},
      {"orvane_write_lock_hold_seconds", "histogram"},
      {"orvane_wal_append_dropped_total", "counter"},
      {"orvane_checkpoint_duration_seconds", "histogram"},
      {"orvane_checkpoint_last_success_timestamp_seconds", "gauge"},
      {"orvane_budget_evictions_total", "counter"},
      {"orvane_budget_hibernations_total", "counter"},
      {"orvane_background_loop_ticks_total", "counter"},
      {"orvane_background_loop_tick_duration_seconds", "histogram"},
      {"orvane_background_loop_last_run_timestamp_seconds", "gauge"},
      {"orvane_doxal_materializations_stale", "gauge"},
      {"orvane_doxal_materializations_staled_total", "counter"},
  };
  for (const auto& r : rows) {
    std::string type_line = std::string("# TYPE ") + r.name + " " + r.type + "\n";
    EXPECT_NE(text.find(type_line), std::string::npos) << r.name;
  }
  EXPECT_NE(text.find("# HELP orvane_requests_total Requests dispatched, by protocol operation\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP orvane_graph_hibernated 1 if the graph is hibernated (in-RAM state dropped, durable in "
                      "kvs), 0 if resident \u2014 by graph\n"),
            std::string::npos);
  EXPECT_NE(text.find("orvane_request_duration_seconds_bucket{op=\"AddNode\",le=\"0.0025\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_request_duration_seconds_bucket{op=\"AddNode\",le=\"30\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_checkpoint_duration_seconds_bucket{le=\"60\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_background_loop_tick_duration_seconds_bucket{loop=\"checkpoint\",le=\"300\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("orvane_write_batched_ops_total{graph=\"g\"} 4\n"), std::string::npos);

  if (!testing::promtool_path().empty()) {
    std::string out;
    EXPECT_EQ(testing::promtool_check(text, out), 0) << out;
  }
}

TEST(StreamCatalogue, MetricsAppearOnlyAfterFirstUse) {
  // Needs a process in which no metric has been touched (ctest runs each test alone).
  if (metrics_registry().size() != 0) GTEST_SKIP() << "registry already used in this process";
  EXPECT_EQ(render_metrics(), "");
  // Reaching a handle registers the metric; a vector shows nothing until a label is used.
  (void)requests_total_metric();
  (void)graph_nodes_metric();
  EXPECT_EQ(render_metrics(), "");
  slow_query_total_metric();
  EXPECT_EQ(render_metrics().find("orvane_requests_total"), std::string::npos);
  EXPECT_NE(render_metrics().find("orvane_slow_query_total 0\n"), std::string::npos);
  set_graph_size_gauges("only-this", 1, 1);
  std::string text = render_metrics();
  EXPECT_NE(text.find("orvane_graph_nodes{graph=\"only-this\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("orvane_graph_ops_total"), std::string::npos);
}

}  // namespace
}  // namespace ov::stream
