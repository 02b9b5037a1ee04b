#include "ov/stream/budget.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "ov/stream/recording.hpp"
#include "ov/util/text.hpp"
#include "text.hpp"

namespace ov::stream {
namespace {

// The /proc files read here are a few kilobytes; never read more than this.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxProcFileBytes && f.read(buf, sizeof buf).gcount() > 0) out.append(buf, f.gcount());
  if (f.bad()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first white-space-delimited field of a line's remainder.
std::string_view first_field(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ascii_ws(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_ascii_ws(s[j])) ++j;
  return s.substr(i, j - i);
}

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::uint64_t ceiling_from_meminfo(std::string_view meminfo) {
  std::uint64_t ceiling = 0;
  for_each_line(meminfo, [&](std::string_view line) {
    constexpr std::string_view kKey = "MemTotal:";
    if (line.substr(0, kKey.size()) != kKey) return false;
    auto kib = ov::util::parse_unsigned_decimal(first_field(line.substr(kKey.size())));
    if (kib) {
      if (auto bytes = checked_mul(*kib, 1024)) ceiling = *bytes / 10 * 7;
    }
    return true;  // only the first MemTotal line counts
  });
  return ceiling;
}

struct BudgetState {
  std::mutex mu;
  std::unordered_set<std::string> hibernated;
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::uint64_t> hibernations{0};
};
BudgetState& budget_state() {
  static BudgetState* s = new BudgetState();
  return *s;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view t) {
  t = text::trim_unicode_ws(t);
  if (t.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (t.back()) {
    case 'k': case 'K': unit = 1024; break;
    case 'm': case 'M': unit = 1048576; break;
    case 'g': case 'G': unit = 1073741824; break;
    default: break;
  }
  if (unit != 1) {
    t.remove_suffix(1);
    t = text::trim_unicode_ws(t);
  }
  auto n = ov::util::parse_unsigned_decimal(t);
  if (!n) return std::nullopt;
  return checked_mul(*n, unit);
}

BudgetConfig budget_config_from(const BudgetInputs& in) {
  BudgetConfig c;
  if (in.memory_budget && text::valid_utf8(*in.memory_budget)) {
    // An explicit but invalid size turns budgets off rather than guessing.
    c.global_ceiling_bytes = parse_byte_size(*in.memory_budget).value_or(0);
  } else {
    c.global_ceiling_bytes = in.meminfo ? ceiling_from_meminfo(*in.meminfo) : 0;
  }
  c.tenant_budget_bytes = c.global_ceiling_bytes;
  if (in.tenant_budget && text::valid_utf8(*in.tenant_budget)) {
    auto t = parse_byte_size(*in.tenant_budget);
    if (t && *t != 0) c.tenant_budget_bytes = *t;
  }
  c.interval_secs = 15;
  if (in.interval && text::valid_utf8(*in.interval)) {
    auto v = ov::util::parse_unsigned_decimal(*in.interval);
    if (v && *v != 0) c.interval_secs = *v;
  }
  return c;
}

BudgetConfig load_budget_config(BudgetInputs in) {
  if (!in.memory_budget || !text::valid_utf8(*in.memory_budget)) in.meminfo = read_small_file("/proc/meminfo");
  return budget_config_from(in);
}

std::uint64_t peak_resident_bytes_from(std::string_view status) {
  std::uint64_t result = 0;
  for_each_line(status, [&](std::string_view line) {
    constexpr std::string_view kKey = "VmHWM:";
    if (line.substr(0, kKey.size()) != kKey) return false;
    auto kib = ov::util::parse_unsigned_decimal(first_field(line.substr(kKey.size())));
    if (!kib) return false;
    auto bytes = checked_mul(*kib, 1024);
    if (!bytes) return false;
    result = *bytes;
    return true;
  });
  return result;
}

std::uint64_t peak_resident_bytes() {
  auto status = read_small_file("/proc/self/status");
  return peak_resident_bytes_from(status ? std::string_view(*status) : std::string_view());
}

bool is_graph_hibernated(std::string_view graph) {
  BudgetState& s = budget_state();
  std::lock_guard g(s.mu);
  return s.hibernated.count(std::string(graph)) != 0;
}

void mark_graph_hibernated(std::string_view graph, bool hibernated) {
  BudgetState& s = budget_state();
  std::lock_guard g(s.mu);
  if (hibernated) {
    s.hibernated.insert(std::string(graph));
    s.hibernations.fetch_add(1, std::memory_order_relaxed);
  } else {
    s.hibernated.erase(std::string(graph));
  }
  // The gauge follows the set; the graph-label mutex is a leaf lock.
  set_graph_hibernated_gauge(graph, hibernated);
}

void add_budget_evictions(std::uint64_t nodes) {
  budget_state().evictions.fetch_add(nodes, std::memory_order_relaxed);
}
std::uint64_t budget_evictions_total() { return budget_state().evictions.load(std::memory_order_relaxed); }
std::uint64_t budget_hibernations_total() { return budget_state().hibernations.load(std::memory_order_relaxed); }

}  // namespace ov::stream
