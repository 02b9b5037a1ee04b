// Command line, host probe and environment setting parsers.
#include <gtest/gtest.h>

#include <cmath>

#include "server/config/args.hpp"
#include "server/config/settings.hpp"

using namespace ov::server;

namespace {
ParseOutcome parse(std::vector<std::string> argv) { return parse_args(argv); }
}  // namespace

TEST(Args, DefaultsAndValues) {
  auto po = parse({});
  ASSERT_FALSE(po.exit_status);
  const Args& a = po.args;
  EXPECT_EQ(a.auth_secret, "");
  EXPECT_FALSE(a.allow_insecure);
  EXPECT_TRUE(a.persist_on_shutdown);
  EXPECT_EQ(a.checkpoint_interval, 300u);
  EXPECT_EQ(a.decay_interval, 0u);
  EXPECT_EQ(a.decay_half_life, 604800.0);
  EXPECT_EQ(a.decay_floor, 0.0);
  EXPECT_EQ(a.idle_shutdown_secs, 0u);
  EXPECT_FALSE(a.tcp_addr || a.persist_dir || a.metrics_addr || a.socket_path);

  po = parse({"--checkpoint-interval", "+30", "--decay-floor=1e-3", "--decay-half-life", "-1",
              "--persist-on-shutdown", "--allow-insecure", "--tcp-addr", "127.0.0.1:9", "--auth-secret", ""});
  ASSERT_FALSE(po.exit_status) << po.err;
  EXPECT_EQ(po.args.checkpoint_interval, 30u);
  EXPECT_DOUBLE_EQ(po.args.decay_floor, 0.001);
  EXPECT_EQ(po.args.decay_half_life, -1.0);
  EXPECT_TRUE(po.args.allow_insecure);
  EXPECT_EQ(*po.args.tcp_addr, "127.0.0.1:9");
  EXPECT_EQ(po.args.auth_secret, "");

  po = parse({"--checkpoint-interval", "0", "--idle-shutdown-secs", "18446744073709551615"});
  ASSERT_FALSE(po.exit_status);
  EXPECT_EQ(po.args.checkpoint_interval, 0u);
  EXPECT_EQ(po.args.idle_shutdown_secs, UINT64_MAX);
  po = parse({"--decay-half-life", "inf"});
  ASSERT_FALSE(po.exit_status);
  EXPECT_TRUE(std::isinf(po.args.decay_half_life));
}

TEST(Args, RejectedCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {"--checkpoint-interval", "-5"},
      {"--checkpoint-interval", "18446744073709551616"},
      {"--checkpoint-interval", "0x10"},
      {"--checkpoint-interval", " 5"},
      {"--checkpoint-interval", ""},
      {"--decay-floor", "abc"},
      {"--decay-floor", "0x1p3"},
      {"--persist-on-shutdown=false"},
      {"--allow-insecure=true"},
      {"--version"},
      {"positional"},
      {"--tcp-addr"},
  };
  for (const auto& argv : bad) {
    auto po = parse(argv);
    ASSERT_TRUE(po.exit_status) << argv[0];
    EXPECT_EQ(*po.exit_status, 2) << argv[0];
    EXPECT_FALSE(po.err.empty()) << argv[0];
  }
  auto help = parse({"-h"});
  ASSERT_TRUE(help.exit_status);
  EXPECT_EQ(*help.exit_status, 0);
  EXPECT_NE(help.out.find("orvane-server"), std::string::npos);
  EXPECT_NE(help.out.find("GRAPH_SERVICE_PERSIST_DIR"), std::string::npos);
}

TEST(Args, EnvironmentFallBackLosesToCommandLine) {
  ::setenv("GRAPH_SERVICE_PERSIST_DIR", "/data", 1);
  ::setenv("GRAPH_SERVICE_DECAY_INTERVAL", "12", 1);
  auto po = parse({"--persist-dir", "/other"});
  EXPECT_EQ(*po.args.persist_dir, "/other");
  EXPECT_EQ(po.args.decay_interval, 12u);
  po = parse({});
  EXPECT_EQ(*po.args.persist_dir, "/data");
  ::setenv("GRAPH_SERVICE_DECAY_INTERVAL", "-1", 1);
  po = parse({});
  ASSERT_TRUE(po.exit_status);
  EXPECT_EQ(*po.exit_status, 2);
  ::unsetenv("GRAPH_SERVICE_PERSIST_DIR");
  ::unsetenv("GRAPH_SERVICE_DECAY_INTERVAL");
}

TEST(HostResources, MemInfoAndTiers) {
  struct Case { const char* text; std::optional<uint64_t> want; };
  const Case cases[] = {
      {"MemTotal:       16777216 kB\nMemFree: 1 kB\n", 17179869184ull},
      {"MemFree: 5 kB\nMemTotal: 2097152 kB\n", 2147483648ull},
      {"MemTotal:\nMemTotal: 5 kB\n", std::nullopt},
      {"MemTotal: lots kB\nMemTotal: 5 kB\n", std::nullopt},
      {"MemTotalX: 5 kB\n", std::nullopt},
      {"MemTotal: 0 kB\n", 0ull},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mem_total_from_meminfo(c.text), c.want) << c.text;
  EXPECT_EQ(tier_for_memory(0), HostTier::Node);
  EXPECT_EQ(tier_for_memory(2147483648ull), HostTier::Pi);
  EXPECT_EQ(tier_for_memory(2147483648ull + 1024), HostTier::Node);
  EXPECT_EQ(tier_for_memory(34359738368ull), HostTier::Node);
  EXPECT_EQ(tier_for_memory(34359738368ull + 1024), HostTier::BigBox);
  EXPECT_GE(host_resources().cpus, 1u);
}

TEST(Settings, FlagAndNumberRules) {
  using S = std::optional<std::string>;
  EXPECT_TRUE(flag_strict(S("TRUE")));
  EXPECT_TRUE(flag_strict(S("1")));
  for (const char* v : {"yes", "on", " 1", "0", ""}) EXPECT_FALSE(flag_strict(S(v))) << v;
  EXPECT_FALSE(flag_strict(std::nullopt));
  EXPECT_TRUE(flag_loose(S("  Yes ")));
  EXPECT_TRUE(flag_loose(S("ON")));
  EXPECT_FALSE(flag_loose(S("enabled")));
  EXPECT_EQ(unsigned_setting(S("+60"), false), 60u);
  EXPECT_EQ(unsigned_setting(S(" 60"), false), std::nullopt);
  EXPECT_EQ(unsigned_setting(S(" 250 "), true), 250u);
  EXPECT_EQ(unsigned_setting(S("-3"), true), std::nullopt);
  EXPECT_EQ(unsigned_setting(S("abc"), true), std::nullopt);
}

TEST(Settings, QosSizing) {
  struct Case { const char* cap; unsigned cpus; uint64_t c, q, r; };
  const Case cases[] = {
      {nullptr, 2, 256, 64, 32},   {nullptr, 64, 4096, 1024, 512}, {nullptr, 256, 8192, 2048, 1024},
      {"3", 8, 3, 1, 1},           {"0", 0, 256, 64, 32},          {"x", 4, 256, 64, 32},
  };
  for (const auto& k : cases) {
    auto cfg = qos_config_from(k.cap ? std::optional<std::string>(k.cap) : std::nullopt, std::nullopt, k.cpus);
    EXPECT_EQ(cfg.capacity, k.c);
    EXPECT_EQ(cfg.tenant_quota, k.q);
    EXPECT_EQ(cfg.reserve_top, k.r);
    EXPECT_EQ(cfg.reserve_upper, k.r);
  }
  EXPECT_EQ(qos_config_from(std::nullopt, std::string("7"), 2).tenant_quota, 7u);
}
