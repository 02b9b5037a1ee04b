// Helpers shared by the operator sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/plan/exec.hpp"
#include "ov/types/value.hpp"

namespace ov::plan {
namespace detail {

std::optional<ov::types::Value> node_value(const ov::core::GraphView& g, std::string_view id);
std::optional<ov::types::Object> node_object(const ov::core::GraphView& g, std::string_view id);
bool has_text(const ov::types::Object& o, std::string_view key, std::string_view want);
void sort_by_score_then_id(std::vector<std::pair<std::string, float>>& v);

// A JSON path: "$" followed by `.name`, `['name']`, `[n]`, `[*]` or `.*` steps.
struct PathStep {
  enum Kind { Key, Index, Wild } kind = Key;
  std::string key;
  std::int64_t index = 0;
};
std::optional<std::vector<PathStep>> parse_json_path(std::string_view path);
std::vector<const ov::types::Value*> eval_json_path(const std::vector<PathStep>& path,
                                                    const ov::types::Value& root);
bool json_path_op_holds(const std::vector<PathStep>& path, const ov::types::Value& root,
                        const JsonPathOp& op);
bool json_contains(const ov::types::Value& a, const ov::types::Value& b);

// The operators of the later families.
ov::Result<Rows> execute_more(const Op& op, Rows rows, const PlanCtx& ctx);

}  // namespace detail
using detail::execute_more;
using detail::parse_json_path;
using detail::json_path_op_holds;
}  // namespace ov::plan
