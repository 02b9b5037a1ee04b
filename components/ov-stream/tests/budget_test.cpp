#include "ov/stream/budget.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ov/stream/metrics.hpp"

namespace ov::stream {
namespace {

TEST(StreamBudget, ParseByteSize) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"512m", 536870912},  {" 2 G ", 2147483648}, {"1024", 1024},       {"4096K", 4194304},
      {"+7", 7},            {"0", 0},              {"1.5g", std::nullopt}, {"10kb", std::nullopt},
      {"-1", std::nullopt}, {"g", std::nullopt},   {"", std::nullopt},   {"  ", std::nullopt},
      {"+", std::nullopt},  {"+g", std::nullopt},  {"2GB", std::nullopt}, {"99999999999g", std::nullopt},
      {"18446744073709551615", UINT64_MAX},        {"18446744073709551616", std::nullopt},
      {"\xc2\xa0" "3k\xe2\x80\x83", 3072},  // Unicode spaces around
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_size(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(StreamBudget, ConfigFromSettingsAndHostMemory) {
  const std::string meminfo = "MemTotal:       16000000 kB\nMemFree:         1000 kB\n";
  struct Case {
    BudgetInputs in;
    BudgetConfig want;
  };
  const Case cases[] = {
      {{"512m", std::nullopt, std::nullopt, meminfo}, {536870912, 536870912, 15}},
      // Explicit but invalid sizes turn budgets off without consulting host memory.
      {{"1.5g", std::nullopt, std::nullopt, meminfo}, {0, 0, 15}},
      {{"", std::nullopt, std::nullopt, meminfo}, {0, 0, 15}},
      {{"99999999999g", std::nullopt, std::nullopt, meminfo}, {0, 0, 15}},
      {{std::nullopt, std::nullopt, std::nullopt, meminfo}, {11468800000, 11468800000, 15}},
      // Not valid Unicode counts as absent.
      {{"\xff", std::nullopt, std::nullopt, meminfo}, {11468800000, 11468800000, 15}},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {0, 0, 15}},
      {{std::nullopt, "1g", std::nullopt, std::nullopt}, {0, 1073741824, 15}},
      {{std::nullopt, std::nullopt, std::nullopt, "MemFree: 5 kB\n"}, {0, 0, 15}},
      {{std::nullopt, std::nullopt, std::nullopt, "MemTotal: lots kB\nMemTotal: 10 kB\n"}, {0, 0, 15}},
      {{"2G", "0", std::nullopt, meminfo}, {2147483648, 2147483648, 15}},
      {{"2G", "bad", std::nullopt, meminfo}, {2147483648, 2147483648, 15}},
      {{"2G", "1m", "+30", meminfo}, {2147483648, 1048576, 30}},
      {{"2G", std::nullopt, "0", meminfo}, {2147483648, 2147483648, 15}},
      {{"2G", std::nullopt, " 30", meminfo}, {2147483648, 2147483648, 15}},
      {{"2G", std::nullopt, "30s", meminfo}, {2147483648, 2147483648, 15}},
      {{"2G", std::nullopt, "abc", meminfo}, {2147483648, 2147483648, 15}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(budget_config_from(cases[i].in), cases[i].want) << i;
}

TEST(StreamBudget, LoadReadsMeminfoOnlyWithoutAMemoryBudget) {
  EXPECT_EQ(load_budget_config({.memory_budget = "512m", .tenant_budget = "1m", .interval = "+30"}),
            (BudgetConfig{536870912, 1048576, 30}));
  std::ifstream f("/proc/meminfo");
  std::string meminfo((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(load_budget_config({}), budget_config_from({.meminfo = meminfo}));
}

TEST(StreamBudget, PeakResidentFromStatus) {
  EXPECT_EQ(peak_resident_bytes_from("Name:\tx\nVmPeak:\t 9 kB\nVmHWM:\t    2048 kB\nVmRSS: 1 kB\n"), 2097152u);
  EXPECT_EQ(peak_resident_bytes_from("VmHWM: 2048 kB\r\n"), 2097152u);
  EXPECT_EQ(peak_resident_bytes_from("VmHWM: x kB\nVmHWM: 3 kB\n"), 3072u);  // an unusable line is passed over
  EXPECT_EQ(peak_resident_bytes_from("VmRSS: 3 kB\n"), 0u);
  EXPECT_EQ(peak_resident_bytes_from(""), 0u);
  EXPECT_GT(peak_resident_bytes(), 0u);  // this process has a resident size
}

TEST(StreamBudget, HibernationRecordCountsAndGauge) {
  const std::string g = "budget-hib-graph";
  auto base = budget_hibernations_total();
  mark_graph_hibernated(g, true);
  mark_graph_hibernated(g, true);
  EXPECT_EQ(budget_hibernations_total(), base + 2);
  EXPECT_TRUE(is_graph_hibernated(g));
  EXPECT_FALSE(is_graph_hibernated("Budget-Hib-Graph"));
  EXPECT_EQ(graph_hibernated_metric().value(g), 1);
  mark_graph_hibernated(g, false);
  EXPECT_FALSE(is_graph_hibernated(g));
  EXPECT_EQ(graph_hibernated_metric().value(g), 0);
  EXPECT_EQ(budget_hibernations_total(), base + 2);

  auto ev = budget_evictions_total();
  add_budget_evictions(7);
  EXPECT_EQ(budget_evictions_total(), ev + 7);
}

}  // namespace
}  // namespace ov::stream
