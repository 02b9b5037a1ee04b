#include "ov/stream/recording.hpp"

#include <gtest/gtest.h>

#include "ov/stream/metrics.hpp"

namespace ov::stream {
namespace {

TEST(StreamRecording, DurationsNeverNegative) {
  auto t0 = std::chrono::steady_clock::now();
  auto t1 = t0 + std::chrono::milliseconds(1500);
  EXPECT_DOUBLE_EQ(elapsed_seconds(t0, t1), 1.5);
  EXPECT_EQ(elapsed_seconds(t1, t0), 0.0);
  EXPECT_EQ(elapsed_seconds(t0, t0), 0.0);
}

TEST(StreamRecording, RequestCountsAndObservesEveryDispatch) {
  auto before = requests_total_metric().value("RecTestOp").value_or(0);
  record_request("RecTestOp", 0.003);  // a request whose reply is an error is recorded the same way
  record_request("RecTestOp", 0.0);
  EXPECT_EQ(requests_total_metric().value("RecTestOp"), before + 2);
  auto snap = request_duration_seconds_metric().snapshot("RecTestOp");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->count, before + 2);
  EXPECT_EQ(snap->cumulative[0], 1u);  // 0 s falls in the smallest bucket
}

TEST(StreamRecording, CoalescedBatchUpdatesAllFourWriteMetricsUnderOneLabel) {
  const std::string g = "rec-batch-graph";
  for (int i = 0; i < 5; ++i) observe_write_lock_wait(g, 0.0002 * i);
  observe_write_lock_hold(g, 0.01);
  record_write_batch(g, 5);
  EXPECT_EQ(write_lock_wait_seconds_metric().snapshot(g)->count, 5u);
  EXPECT_EQ(write_lock_hold_seconds_metric().snapshot(g)->count, 1u);
  EXPECT_EQ(write_batches_total_metric().value(g), 1u);
  EXPECT_EQ(write_batched_ops_total_metric().value(g), 5u);
}

TEST(StreamRecording, GraphGauges) {
  set_graph_size_gauges("rec-gauges", 10, 20);
  set_graph_memory_gauge("rec-gauges", 1u << 20);
  set_graph_hibernated_gauge("rec-gauges", true);
  EXPECT_EQ(graph_nodes_metric().value("rec-gauges"), 10);
  EXPECT_EQ(graph_edges_metric().value("rec-gauges"), 20);
  EXPECT_EQ(graph_memory_bytes_metric().value("rec-gauges"), 1 << 20);
  EXPECT_EQ(graph_hibernated_metric().value("rec-gauges"), 1);
  set_graph_hibernated_gauge("rec-gauges", false);
  EXPECT_EQ(graph_hibernated_metric().value("rec-gauges"), 0);
}

TEST(StreamRecording, LoopTickSetsWholeSecondTimestamp) {
  auto before = unix_timestamp_seconds();
  record_background_loop_tick("decay_sweep", 0.02);
  record_background_loop_tick("decay_sweep", 0.03);
  auto after = unix_timestamp_seconds();
  EXPECT_EQ(background_loop_ticks_total_metric().value("decay_sweep"), 2u);
  EXPECT_EQ(background_loop_tick_duration_seconds_metric().snapshot("decay_sweep")->count, 2u);
  auto ts = background_loop_last_run_timestamp_seconds_metric().value("decay_sweep");
  ASSERT_TRUE(ts);
  EXPECT_GE(*ts, before);
  EXPECT_LE(*ts, after);
}

TEST(StreamExposition, InvalidUtf8RendersEmpty) {
  const std::string bad = "bad\xff\xfe";
  count_graph_op("utf8-good");
  count_graph_op(bad);
  EXPECT_EQ(render_metrics(), "");
  forget_graph_metrics(bad);
  EXPECT_NE(render_metrics(), "");
}

TEST(StreamFileNames, SemanticIndexPathSanitizesEachCharacter) {
  struct Case {
    std::string graph, file;
  };
  const Case cases[] = {
      {"team:alpha/\xce\xbb", "team_alpha__.annidx"},  // lambda: two bytes, one '_'
      {"A-z.0_9", "A-z.0_9.annidx"},
      {"\xf0\x9f\x98\x80x", "_x.annidx"},  // one four-byte character
      {"a b", "a_b.annidx"},
      {"", ".annidx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semantic_index_path("/data/idx", c.graph), std::filesystem::path("/data/idx") / c.file) << c.graph;
  }
}

}  // namespace
}  // namespace ov::stream
