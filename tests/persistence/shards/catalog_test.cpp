// Tenant catalogue encoding, persistence and routing; rebalance planning.
#include <gtest/gtest.h>

#include "ov/util/hex.hpp"
#include "server/persistence/shards/admin.hpp"
#include "server/persistence/shards/rebalance.hpp"
#include "server/persistence/shards/shard_migrate.hpp"
#include "server/persistence/shards/tenant_catalog.hpp"
#include "support.hpp"

using namespace ov::server::shards;
using shards_test::ShardsTest;
namespace fs = std::filesystem;

namespace {
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
}  // namespace

TEST(ShardAssignmentCodec, ExactBytesAndAcceptedForms) {
  // The catalogue file's bytes, as the catalogue has always written them:
  // {"shard": n, "node": n or nil}, integers in their shortest forms.
  struct Golden {
    ShardAssignment a;
    const char* hex;
  } const golden[] = {
      {{3, std::nullopt}, "82a5736861726403a46e6f6465c0"},
      {{0, 200}, "82a5736861726400a46e6f6465ccc8"},
      {{200, 1}, "82a57368617264ccc8a46e6f646501"},
      {{127, 128}, "82a573686172647fa46e6f6465cc80"},
      {{300, 65535}, "82a57368617264cd012ca46e6f6465cdffff"},
      {{65536, UINT32_MAX}, "82a57368617264ce00010000a46e6f6465ceffffffff"},
  };
  for (const auto& g : golden) {
    EXPECT_EQ(ov::util::to_hex(encode_shard_assignment(g.a)), g.hex);
    EXPECT_EQ(decode_shard_assignment(*ov::util::from_hex(g.hex)), g.a) << g.hex;
  }

  struct Case {
    std::string in;
    std::optional<ShardAssignment> want;
  };
  const Case cases[] = {
      // node first, and an extra key with a nested value
      {bytes({0x83, 0xA4, 'n', 'o', 'd', 'e', 0x05, 0xA1, 'x', 0x91, 0x01, 0xA5, 's', 'h', 'a', 'r', 'd', 0x02}),
       ShardAssignment{2, 5}},
      {bytes({0x81, 0xA5, 's', 'h', 'a', 'r', 'd', 0x04}), ShardAssignment{4, std::nullopt}},  // node absent
      {bytes({0x92, 0x07, 0xC0}), ShardAssignment{7, std::nullopt}},                          // array form
      {bytes({0x81, 0xA4, 'n', 'o', 'd', 'e', 0x01}), std::nullopt},                          // no shard
      {bytes({0x82, 0xA5, 's', 'h', 'a', 'r', 'd', 0x01, 0xA5, 's', 'h', 'a', 'r', 'd', 0x02}), std::nullopt},  // repeat
      {bytes({0x81, 0xA5, 's', 'h', 'a', 'r', 'd', 0xCF, 0, 0, 0, 1, 0, 0, 0, 0}), std::nullopt},  // > u32
      {bytes({0x81, 0xA5, 's', 'h', 'a', 'r', 'd', 0xFF}), std::nullopt},                          // negative
      {bytes({0x05}), std::nullopt},
      {bytes({0x81, 0xA5, 's', 'h', 'a', 'r', 'd', 0x01, 0x00}), std::nullopt},  // trailing bytes
  };
  for (const auto& c : cases) EXPECT_EQ(decode_shard_assignment(c.in), c.want) << ov::util::to_hex(c.in);
}

TEST(TenantCatalogSetting, Values) {
  for (auto on : {"1", "on", " YES ", "True"}) EXPECT_TRUE(tenant_catalog_setting_on(on)) << on;
  for (auto off : {"0", "off", "", "2", "enabled"}) EXPECT_FALSE(tenant_catalog_setting_on(off)) << off;
  EXPECT_FALSE(tenant_catalog_setting_on(std::nullopt));
}

TEST_F(ShardsTest, CatalogPersistsAcrossReopenAndSkipsUndecodableEntries) {
  {
    auto c = *TenantCatalog::open(persist_.string());
    EXPECT_TRUE(c->is_empty());
    EXPECT_TRUE(fs::exists(persist_ / "catalog.kvs"));
    ASSERT_TRUE(c->assign("a", 3, 9).ok());
    ASSERT_TRUE(c->assign("b", 1, std::nullopt).ok());
    ASSERT_TRUE(c->assign("b", 2, 4).ok());  // replaces both fields
    ASSERT_TRUE(c->assign("gone", 1, std::nullopt).ok());
    ASSERT_TRUE(c->remove("gone").ok());
    ASSERT_TRUE(c->remove("never-placed").ok());
    EXPECT_EQ(c->lookup("b"), (ShardAssignment{2, 4}));
    EXPECT_EQ(c->len(), 2u);
  }
  // A damaged value is skipped; the other entries still load.
  {
    auto st = *ov::kvs::Store::open((persist_ / "catalog.kvs").string());
    ASSERT_TRUE(st.update([](ov::kvs::WriteTxn& t) -> ov::Status {
                    auto tab = t.open_table("tenant_catalog");
                    if (!tab.ok()) return tab.error();
                    return t.put(*tab, "bad", "\x81\xA4node\x01");
                  }).ok());
  }
  auto c = *TenantCatalog::open(persist_.string());
  EXPECT_EQ(c->lookup("a"), (ShardAssignment{3, 9}));
  EXPECT_EQ(c->lookup("b"), (ShardAssignment{2, 4}));
  EXPECT_FALSE(c->lookup("gone"));
  EXPECT_FALSE(c->lookup("bad"));
  EXPECT_EQ(c->list().size(), 2u);

  EXPECT_EQ(route_graph(c.get(), "a", 4), 3u);
  EXPECT_EQ(route_graph(c.get(), "a", 2), 1u);  // placement 3 modulo 2
  EXPECT_EQ(route_graph(c.get(), "a", 1), 0u);
  EXPECT_EQ(route_graph(c.get(), "zzz", 4), ov::server::persistence::shard_index_for_name("zzz", 4));
  EXPECT_EQ(route_graph(nullptr, "a", 1), 0u);
}

TEST_F(ShardsTest, CatalogAttachFollowsSettingOrExistingFile) {
  open(2, false);
  EXPECT_FALSE(attach_tenant_catalog(*b_, "0"));
  EXPECT_FALSE(tenant_catalog_of(*b_));
  auto c = attach_tenant_catalog(*b_, "on");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->assign("x", 1, std::nullopt).ok());
  EXPECT_EQ(b_->shard_index_for_graph("x"), 1u);
  // Later starts attach the existing file whatever the setting says.
  open(2, false);
  auto again = attach_tenant_catalog(*b_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lookup("x"), (ShardAssignment{1, std::nullopt}));
  EXPECT_EQ(b_->shard_index_for_graph("x"), 1u);
}

TEST(Rebalance, GroupingAndPlans) {
  // Grouping: every shard present, canonical order (weight desc, then name).
  auto g = group_graphs_by_shard({{"b", 0, 5}, {"a", 0, 5}, {"c", 5, 9}, {"ab", 0, 7}}, 2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].graphs, (std::vector<std::pair<std::string, std::uint64_t>>{{"ab", 7}, {"a", 5}, {"b", 5}}));
  EXPECT_EQ(g[1].graphs, (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 9}}));  // 5 mod 2
  EXPECT_EQ(group_graphs_by_shard({}, 0).size(), 1u);

  auto loads = [](std::vector<std::vector<std::pair<std::string, std::uint64_t>>> per) {
    std::vector<ShardLoad> out;
    for (std::size_t i = 0; i < per.size(); ++i) out.push_back({static_cast<std::uint32_t>(i), per[i]});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<ShardLoad> in;
    double tol;
    std::uint64_t max;
    std::vector<RebalanceMove> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"one shard", loads({{{"a", 10}}}), 0, 256, {}},
      {"6 and 4 against empty", loads({{{"x", 4}, {"y", 6}}, {}}), 0, 256, {{"y", 0, 1}}},
      {"equal loads", loads({{{"a", 3}}, {{"b", 3}}}), 0, 256, {}},
      {"weight zero never moves", loads({{{"z", 0}, {"a", 0}}, {}}), 0, 256, {}},
      {"gap of one", loads({{{"a", 1}}, {}}), nan, 256, {}},
      {"max_moves zero", loads({{{"x", 4}, {"y", 6}}, {}}), 0, 0, {}},
      {"tolerance keeps it", loads({{{"a", 6}, {"b", 4}}, {}}), 2.0, 256, {}},  // threshold 10 >= gap 10
      {"three shards", loads({{{"a", 8}, {"b", 4}}, {{"c", 2}}, {}}), 0, 256,
       {{"a", 0, 2}}},  // equal d: the earlier graph (weight 8) wins; then no candidate
  };
  for (const auto& c : cases) EXPECT_EQ(plan_rebalance(c.in, c.tol, c.max), c.want) << c.what;
}

TEST(Rebalance, PlanReplyShape) {
  std::vector<ShardLoad> l{{0, {{"a", 6}, {"b", 4}}}, {1, {}}};
  auto j = rebalance_plan_json({{"a", 0, 1}}, l);
  const auto& o = j.as_object();
  ASSERT_EQ(o.at("moves").as_array().size(), 1u);
  const auto& mv = o.at("moves").as_array()[0].as_object();
  std::vector<std::string> keys;
  for (auto& [k, v] : mv) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from_shard", "graph", "to_shard"}));
  const auto& s1 = o.at("shards").as_array()[1].as_object();
  EXPECT_EQ(s1.at("total").as_uint(), 0u);
  EXPECT_EQ(s1.at("graphs").as_uint(), 0u);
  EXPECT_EQ(o.at("shards").as_array()[0].as_object().at("total").as_uint(), 10u);
}

TEST_F(ShardsTest, StartupOpenAttachesPerSettingAndMarksLiveFiles) {
  ::setenv("ORVANE_KVS_SHARDS", "2", 1);
  ::setenv("ORVANE_TENANT_CATALOG", " yes", 1);
  auto b = open_kvs_backend_with_catalog_from_env(persist_.string(), {}, 64);
  ::unsetenv("ORVANE_KVS_SHARDS");
  ::unsetenv("ORVANE_TENANT_CATALOG");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_TRUE(tenant_catalog_of(**b));
  EXPECT_TRUE(is_live_shard_file((persist_ / "graph-1.kvs").string()));
  (*b)->shutdown_shard_writers();
}
