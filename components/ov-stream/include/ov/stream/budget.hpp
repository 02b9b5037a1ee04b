// Memory-budget settings, host memory readings and the record of graphs the
// budget enforcer has hibernated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::stream {

struct BudgetConfig {
  std::uint64_t global_ceiling_bytes = 0;  // 0: budgets off
  std::uint64_t tenant_budget_bytes = 0;
  std::uint64_t interval_secs = 15;  // never 0
  bool operator==(const BudgetConfig&) const = default;
};

// "512m", " 2 G ", "1024", "4096K": a decimal count with an optional "+",
// optionally followed by k, m or g (either case; powers of 1024).
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// Raw inputs of load_budget_config, for callers and tests that supply them.
struct BudgetInputs {
  std::optional<std::string> memory_budget;  // ORVANE_MEMORY_BUDGET
  std::optional<std::string> tenant_budget;  // ORVANE_TENANT_BUDGET
  std::optional<std::string> interval;       // ORVANE_BUDGET_INTERVAL
  std::optional<std::string> meminfo;        // contents of /proc/meminfo; nullopt when unreadable
};
BudgetConfig budget_config_from(const BudgetInputs& in);
// The settings' texts in `in` (meminfo ignored), with /proc/meminfo read
// afresh when the memory budget is unset or not UTF-8.
BudgetConfig load_budget_config(BudgetInputs in);

// Peak resident size from the text of /proc/self/status (VmHWM), 0 when absent.
std::uint64_t peak_resident_bytes_from(std::string_view status_text);
std::uint64_t peak_resident_bytes();

bool is_graph_hibernated(std::string_view graph);
// Records (on) or clears (off) a graph's hibernation and sets its
// orvane_graph_hibernated gauge to match, under the set's lock.
void mark_graph_hibernated(std::string_view graph, bool hibernated);
// Nodes evicted by the budget enforcer; only the enforcer adds to it.
void add_budget_evictions(std::uint64_t nodes);
std::uint64_t budget_evictions_total();
// Calls of mark_graph_hibernated with the flag on.
std::uint64_t budget_hibernations_total();

}  // namespace ov::stream
