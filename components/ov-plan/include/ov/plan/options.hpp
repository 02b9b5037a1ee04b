// What the planner takes from the server's settings, set once at start-up
// before the first plan runs (the defaults are the behaviour with no
// setting). The planner never reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::plan {

struct PlanOptions {
  bool cost_opt = true;                       // ORVANE_COST_OPT: optimizer and re-planning
  std::vector<std::string> federation_allow;  // ORVANE_FEDERATION_ALLOW: lower-case host names
};

// Replaces the options; not synchronised with running plans.
void set_plan_options(PlanOptions options);
const PlanOptions& plan_options();

// The settings' rules, from their text (nullopt: unset).
// Off only for exactly "0".
bool cost_opt_from(std::optional<std::string_view> text);
// Comma-separated host names, blanks around each dropped, lower-cased;
// unset or empty refuses every host.
std::vector<std::string> federation_allow_from(std::optional<std::string_view> text);

}  // namespace ov::plan
