#include "persist/refused_graphs.hpp"

#include "ov/util/log.hpp"

namespace ov::persist {
namespace {
constexpr std::string_view kTarget = "orvane::persist";
}  // namespace

void RefusedGraphs::refuse(const std::string& graph_key, const std::string& why) {
  {
    std::lock_guard g(m_);
    if (!why_.emplace(graph_key, why).second) return;
    count_.fetch_add(1, std::memory_order_release);
  }
  ov::log::warn(kTarget,
                "durable commit of graph '{}' failed: {}; its writes are refused until a checkpoint has stored it",
                graph_key, why);
}

void RefusedGraphs::lift(const std::string& graph_key) {
  {
    std::lock_guard g(m_);
    if (why_.erase(graph_key) == 0) return;
    count_.fetch_sub(1, std::memory_order_release);
  }
  ov::log::info(kTarget, "graph '{}' is stored whole again; its writes are accepted", graph_key);
}

void RefusedGraphs::forget(const std::string& graph_key) {
  std::lock_guard g(m_);
  if (why_.erase(graph_key) != 0) count_.fetch_sub(1, std::memory_order_release);
}

std::optional<std::string> RefusedGraphs::reason(std::string_view graph_key) const {
  if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard g(m_);
  auto it = why_.find(graph_key);
  if (it == why_.end()) return std::nullopt;
  return it->second;
}

std::string refused_record_error(std::string_view why) {
  std::string out = "an earlier durable commit of the graph failed and no checkpoint has stored it since: ";
  out += why;
  return out;
}

}  // namespace ov::persist
