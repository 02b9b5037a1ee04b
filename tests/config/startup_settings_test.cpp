// Start-up setting rules as case tables.
#include <gtest/gtest.h>

#include <fstream>

#include "server/config/startup_settings.hpp"
#include <filesystem>
#include <random>
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::server;
using opt = std::optional<std::string>;

namespace {
using ov::util::testing::TempDir;
}  // namespace

TEST(StartupSettings, AdmissionLimits) {
  struct Case {
    opt max, per, read;
    unsigned cpus;
    AdmissionLimits want;
  };
  const Case cases[] = {
      {{}, {}, {}, 1, {256, 64, 32}},
      {{}, {}, {}, 4, {256, 64, 32}},
      {{}, {}, {}, 8, {512, 128, 64}},
      {{}, {}, {}, 128, {8192, 2048, 1024}},
      {{}, {}, {}, 500, {8192, 2048, 1024}},
      {"100", {}, {}, 8, {100, 25, 64}},  // the read lane ignores a configured maximum
      {"2", {}, {}, 8, {2, 1, 64}},
      {"3", {}, {}, 8, {3, 1, 64}},
      {"+512", {}, {}, 1, {512, 128, 32}},
      {"0", {}, {}, 1, {256, 64, 32}},
      {"", {}, {}, 1, {256, 64, 32}},
      {" 512", {}, {}, 1, {256, 64, 32}},
      {"512 ", {}, {}, 1, {256, 64, 32}},
      {"-5", {}, {}, 1, {256, 64, 32}},
      {"5k", {}, {}, 1, {256, 64, 32}},
      {"+", {}, {}, 1, {256, 64, 32}},
      {{}, "7", "9", 1, {256, 7, 9}},
      {"18446744073709551615", {}, {}, 1, {kMaxPermits, kMaxPermits / 4, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission_limits_from(c.max, c.per, c.read, c.cpus), c.want)
        << c.max.value_or("<unset>") << " cpus=" << c.cpus;
  }
}

TEST(StartupSettings, CoalescerSettings) {
  EXPECT_EQ(coalescer_settings_for(0).max_batch, 32u);
  EXPECT_EQ(coalescer_settings_for(0).queue_capacity, 256u);
  EXPECT_EQ(coalescer_settings_for(1).max_batch, 16u);
  EXPECT_EQ(coalescer_settings_for(1).queue_capacity, 256u);
  EXPECT_EQ(coalescer_settings_for(3).max_batch, 24u);
  EXPECT_EQ(coalescer_settings_for(64).max_batch, 256u);
  EXPECT_EQ(coalescer_settings_for(64).queue_capacity, 1024u);
  EXPECT_EQ(coalescer_settings_for(64).linger.count(), 200);
}

TEST(StartupSettings, BackendChoice) {
  struct Case {
    opt backend, auth;
    std::string name;
    bool authoritative;
  };
  const Case cases[] = {
      {{}, {}, "kvs", true},
      {" Snapshot ", {}, "snapshot", false},
      {"snapshot", "yes", "snapshot", false},
      {"rocks", {}, "rocks", false},
      {"", {}, "", false},
      {{}, "TRUE", "kvs", true},
      {{}, " on ", "kvs", true},
      {{}, "2", "kvs", false},
      {{}, "enabled", "kvs", false},
      {{}, "y", "kvs", false},
      {{}, "", "kvs", false},
      {{}, "0", "kvs", false},
  };
  for (const auto& c : cases) {
    BackendChoice b = backend_choice_from(c.backend, c.auth);
    EXPECT_EQ(b.name, c.name);
    EXPECT_EQ(b.authoritative(), c.authoritative) << c.backend.value_or("-") << "/" << c.auth.value_or("-");
  }
  // An explicit request with another backend is remembered (for the warning) but not in force.
  BackendChoice b = backend_choice_from("snapshot", "yes");
  EXPECT_TRUE(b.authoritative_requested);
  EXPECT_TRUE(b.name_set);
}

TEST(StartupSettings, WalSettings) {
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy({})), "Interval(100ms)");
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy(" OFF ")), "Off");
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy("each")), "Each");
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy("250")), "Interval(250ms)");
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy("0")), "Interval(100ms)");
  EXPECT_EQ(wal_fsync_policy_text(parse_wal_fsync_policy("soon")), "Interval(100ms)");
  EXPECT_EQ(wal_queue_bound_from({}, 1), 1024u);
  EXPECT_EQ(wal_queue_bound_from({}, 8), 2048u);
  EXPECT_EQ(wal_queue_bound_from({}, 1000), 65536u);
  EXPECT_EQ(wal_queue_bound_from("0", 8), 2048u);
  EXPECT_EQ(wal_queue_bound_from("1e3", 8), 2048u);
  EXPECT_EQ(wal_queue_bound_from("+4096", 8), 4096u);
}

TEST(StartupSettings, StoreAndPostureSettings) {
  for (const char* v : {"0", "abc", " 60"}) EXPECT_EQ(blob_cursor_ttl_secs_from(opt(v)), 300u) << v;
  EXPECT_EQ(blob_cursor_ttl_secs_from(opt("+60")), 60u);
  EXPECT_EQ(blob_cursor_ttl_secs_from({}), 300u);
  EXPECT_TRUE(rls_default_deny_from({}));
  for (const char* v : {"", "   ", "1", "true", "disabled", "0x0"}) EXPECT_TRUE(rls_default_deny_from(opt(v))) << v;
  for (const char* v : {"0", " OFF ", "No", "FALSE"}) EXPECT_FALSE(rls_default_deny_from(opt(v))) << v;
  EXPECT_EQ(txn_ttl_secs_from({}), 300u);
  EXPECT_EQ(txn_ttl_secs_from(opt("0")), 300u);
  EXPECT_EQ(txn_ttl_secs_from(opt("12")), 12u);
  const std::pair<uint64_t, uint64_t> periods[] = {{1, 5}, {5, 5}, {6, 6}, {29, 29}, {30, 30}, {300, 30}};
  for (auto [ttl, want] : periods) EXPECT_EQ(txn_ttl_sweep_period(ttl), want) << ttl;
}

TEST(StartupSettings, LoopSettings) {
  const uint64_t GiB = uint64_t{1} << 30;
  EXPECT_EQ(memcap_nodes_from({}, 0), 0u);
  EXPECT_EQ(memcap_nodes_from({}, 16 * GiB), 4'194'304u);
  EXPECT_EQ(memcap_nodes_from({}, 100'000'000), 50'000u);
  EXPECT_EQ(memcap_nodes_from({}, 1024 * GiB), 100'000'000u);
  EXPECT_EQ(memcap_nodes_from(opt(" 500 "), 0), 500u);
  EXPECT_EQ(memcap_nodes_from(opt("0"), 16 * GiB), 0u);
  for (const char* v : {"abc", "-5", "+"}) EXPECT_EQ(memcap_nodes_from(opt(v), 16 * GiB), 4'194'304u) << v;
  for (const char* v : {"0", " 5", "x"}) EXPECT_EQ(memcap_interval_from(opt(v)), 10u) << v;
  EXPECT_EQ(memcap_interval_from(opt("+7")), 7u);
  for (const char* v : {"0", "", "  ", "x", "-1"}) EXPECT_EQ(cold_offload_secs_from(opt(v)), 0u) << v;
  EXPECT_EQ(cold_offload_secs_from(opt(" 600 ")), 600u);
  EXPECT_EQ(cold_offload_secs_from({}), 0u);
  EXPECT_TRUE(lazy_startup_from(opt("TRUE")));
  EXPECT_TRUE(lazy_startup_from(opt("1")));
  for (const char* v : {"yes", "2", " 1", "on", "0"}) EXPECT_FALSE(lazy_startup_from(opt(v))) << v;
}

TEST(StartupSettings, ListenerAddressRule) {
  const char* d = "127.0.0.1:9101";
  struct Case {
    opt value;
    opt want;
  };
  const Case cases[] = {
      {{}, {}},
      {"", {}},
      {"   ", {}},
      {"0", {}},
      {"OFF", {}},
      {"Disabled", {}},
      {"no", {}},
      {"false", {}},
      {"on", d},
      {" TRUE ", d},
      {"Enabled", d},
      {"yes", d},
      {"1", d},
      {" 6380 ", "127.0.0.1:6380"},
      {"99999", "127.0.0.1:99999"},
      {"0.0.0.0:6379", "0.0.0.0:6379"},
      {"LocalHost:9101", "LocalHost:9101"},
      {"\xc2\xa0" "7000\xe3\x80\x80", "127.0.0.1:7000"},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_listener_addr(c.value, d), c.want) << c.value.value_or("<unset>");
  EXPECT_EQ(obs_flush_records_from({}), 1024u);
  for (const char* v : {"0", "-5", "abc", " 42"}) EXPECT_EQ(obs_flush_records_from(opt(v)), 1024u) << v;
  EXPECT_EQ(obs_flush_records_from(opt("+42")), 42u);
  EXPECT_EQ(native_tcp_addr({}, {}), "127.0.0.1:8765");
  EXPECT_EQ(native_tcp_addr({}, opt("   ")), "127.0.0.1:8765");
  EXPECT_EQ(native_tcp_addr({}, opt(" 127.0.0.1:1")), " 127.0.0.1:1");
  EXPECT_EQ(native_tcp_addr(opt("0.0.0.0:9100"), opt("127.0.0.1:1")), "0.0.0.0:9100");
}

TEST(StartupSettings, LegacySnapshotFiles) {
  TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.path / name) << "x"; };
  EXPECT_FALSE(has_legacy_snapshot_files(dir.path / "missing"));
  touch("manifest.json");
  touch(".wal");
  touch("mp");
  EXPECT_FALSE(has_legacy_snapshot_files(dir.path));
  touch("g.wal");
  EXPECT_TRUE(has_legacy_snapshot_files(dir.path));
  TempDir dir2;
  std::ofstream(dir2.path / "a.b.mp") << "x";
  EXPECT_TRUE(has_legacy_snapshot_files(dir2.path));
}
