// The start-up reconciliation: points that the shard files hold durably but
// the served time-series store lacks (a crash between the two commits of a
// measurement write) are appended to the served store, once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "ov/core/graph.hpp"
#include "ov/tsdb/store.hpp"
#include "server/dispatch/graphs.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/runtime/graph_loading.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pr = ov::server::persistence;
using ov::tsdb::SeriesPoint;

namespace {

class StartupReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (backend_) backend_->shutdown_shard_writers();
    backend_.reset();
    served_.reset();
  }
  void open(std::uint64_t shards) {
    auto b = pr::KvsBackend::open((dir_ / "db").string(), {}, 1024, shards);
    ASSERT_TRUE(b.ok()) << b.message();
    backend_ = std::move(b).value();
    auto s = ov::tsdb::open_series_store((dir_ / "served.kvs").string());
    ASSERT_TRUE(s.ok()) << s.error().text();
    served_ = std::make_unique<ov::tsdb::TsdbStore>(std::move(s).value());
  }
  // The first of the two commits: the shard file only.
  void durable(const std::string& graph, const std::string& series, std::vector<SeriesPoint> pts,
               std::uint64_t n_fields = 1) {
    pr::CrossmodalMeasurement m;
    m.series_id = series;
    m.n_fields = n_fields;
    m.bucket_ns = 1000;
    m.field_names = n_fields == 1 ? std::vector<std::string>{"v"} : std::vector<std::string>{"x", "y"};
    m.points = std::move(pts);
    auto st = backend_->commit_crossmodal(graph, {}, {}, {}, {m});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // The second commit, as far as it got.
  void served(const std::string& series, const std::vector<SeriesPoint>& pts, std::uint64_t n_fields = 1) {
    std::vector<std::string> names(n_fields, "v");
    auto st = ov::tsdb::append_batch(*served_, series, n_fields, 1000, names, pts);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  std::vector<SeriesPoint> served_points(const std::string& series) {
    auto r = ov::tsdb::ts_query_range(*served_, series, INT64_MIN, INT64_MAX);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<SeriesPoint>{};
  }

  ov::util::testing::TempDir tmp_{"ov-reconcile"};
  const fs::path dir_ = tmp_.path;
  std::shared_ptr<pr::KvsBackend> backend_;
  std::unique_ptr<ov::tsdb::TsdbStore> served_;
};

SeriesPoint pt(std::int64_t ts, double v) { return SeriesPoint{ts, {v}}; }
std::vector<SeriesPoint> pts(std::int64_t from, int n) {
  std::vector<SeriesPoint> out;
  for (int i = 0; i < n; ++i) out.push_back(pt(from + i, double(from + i) / 2));
  return out;
}

}  // namespace

TEST_F(StartupReconcile, ReplaysOnlyWhatTheServedStoreLacks) {
  open(3);
  // Graphs spread over the shards; one series per case.
  durable("g1", "s.missing", pts(0, 5));
  durable("g2", "s.partial", pts(100, 4));
  served("s.partial", {pt(100, 50)});
  durable("g3", "s.equal_count", pts(200, 2));
  served("s.equal_count", {pt(7, 1), pt(8, 1)});  // other points, same count: left alone
  durable("g1", "s.superset", pts(300, 2));
  served("s.superset", {pt(300, 150), pt(301, 150.5), pt(999, 1)});
  durable("g2", "s.dup", {pt(400, 1), pt(400, 1)});
  served("s.dup", {pt(400, 1)});
  // -0.0 and 0.0 differ bit for bit, so the durable point is missing.
  durable("g3", "s.bits", {pt(500, -0.0)});
  served("s.bits", {pt(500, 0.0), pt(501, 0.0)});

  auto r = ov::server::reconcile_series_at_startup(*backend_, *served_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->series_replayed, 4u);  // missing 5, partial 3, dup 1, bits 1
  EXPECT_EQ(r->points_replayed, 10u);

  EXPECT_EQ(served_points("s.missing"), pts(0, 5));
  auto meta = ov::tsdb::get_series_meta(*served_, "s.missing");
  ASSERT_TRUE(meta.ok() && meta.value());
  EXPECT_EQ((*meta.value()).field_names, std::vector<std::string>{"v"});
  EXPECT_EQ((*meta.value()).bucket_ns, 1000u);
  EXPECT_EQ(served_points("s.partial").size(), 4u);
  EXPECT_EQ(served_points("s.equal_count"), (std::vector<SeriesPoint>{pt(7, 1), pt(8, 1)}));
  EXPECT_EQ(served_points("s.superset").size(), 3u);
  EXPECT_EQ(served_points("s.dup").size(), 2u);
  EXPECT_EQ(served_points("s.bits").size(), 3u);

  // A second start finds everything in place.
  auto again = ov::server::reconcile_series_at_startup(*backend_, *served_);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->series_replayed, 0u);
  EXPECT_EQ(again->points_replayed, 0u);
}

TEST_F(StartupReconcile, FirstErrorStopsAndKeepsEarlierRepairs) {
  open(1);
  durable("g", "a.ok", pts(0, 3));
  durable("g", "b.bad", {SeriesPoint{10, {1, 2}}, SeriesPoint{11, {3, 4}}}, 2);  // two fields durably...
  served("b.bad", {pt(10, 1)});          // ...one in the served copy: the append is refused
  durable("g", "c.later", pts(20, 2));
  auto r = ov::server::reconcile_series_at_startup(*backend_, *served_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("field-count mismatch"), std::string::npos) << r.message();
  EXPECT_EQ(served_points("a.ok").size(), 3u);
  EXPECT_TRUE(served_points("c.later").empty());

  // Shards whose writer has ended are skipped.
  backend_->shutdown_shard_writers();
  auto after = ov::server::reconcile_series_at_startup(*backend_, *served_);
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(after->series_replayed, 0u);
}

namespace {
class CountingListener final : public ov::core::GraphChangeListener {
 public:
  void on_graph_changed(std::uint64_t) override {}
};
}  // namespace

// The index factory reaches every graph, present and future, with the
// configuration start-up derives; without a provider nothing is attached.
TEST(StartupSecondaryIndexes, FactoryReachesEveryGraphWithItsConfiguration) {
  for (bool with_dir : {true, false}) {
    ov::server::ServerState s;
    s.registry = ov::server::dispatch::make_graph_registry();
    if (with_dir) s.persist_dir = "/nonexistent/ov-persist";
    auto state = ov::server::make_state_handle(std::move(s));
    auto reg = ov::server::dispatch::registry_of(state);
    ASSERT_TRUE(reg);
    ASSERT_TRUE(reg->create("before", ov::core::registry::GraphType::Global, std::nullopt).ok());

    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    std::vector<std::shared_ptr<ov::core::GraphChangeListener>> keep;  // the graph holds listeners weakly
    ov::server::install_secondary_indexes(state, [&](const std::string& graph, const ov::server::SecondaryIndexConfig& c) {
      seen.emplace_back(graph, c.text_dir);
      auto l = std::make_shared<CountingListener>();
      keep.push_back(l);
      return std::vector<std::shared_ptr<ov::core::GraphChangeListener>>{l};
    });
    ASSERT_TRUE(reg->create("after", ov::core::registry::GraphType::Global, std::nullopt).ok());
    std::set<std::string> graphs;
    for (auto& [g, dir] : seen) {
      graphs.insert(g);
      EXPECT_EQ(dir, with_dir ? std::optional<std::string>("/nonexistent/ov-persist/text") : std::nullopt);
    }
    EXPECT_TRUE(graphs.count("before") && graphs.count("after") && graphs.count("__commons__"));
    for (const char* name : {"before", "after"})
      EXPECT_EQ(reg->find(name)->graph->change_notifier().listener_count(), 1u) << name;
  }
  // No provider: nothing attached.
  ov::server::ServerState s;
  s.registry = ov::server::dispatch::make_graph_registry();
  auto state = ov::server::make_state_handle(std::move(s));
  ov::server::install_secondary_indexes(state, nullptr);
  auto reg = ov::server::dispatch::registry_of(state);
  ASSERT_TRUE(reg->create("g", ov::core::registry::GraphType::Global, std::nullopt).ok());
  EXPECT_EQ(reg->find("g")->graph->change_notifier().listener_count(), 0u);
}
