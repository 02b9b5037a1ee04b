#include "server/config/component_options.hpp"

#include "ov/codec/msgpack.hpp"
#include "ov/core/options.hpp"
#include "ov/doxal/invalidation.hpp"
#include "ov/plan/options.hpp"
#include "ov/rdf/reasoning_options.hpp"
#include "ov/stream/slow_query.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {
namespace {
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A count setting where unset, unreadable and 0 all keep the default.
std::size_t count_or(std::string_view name, std::size_t fallback) {
  const auto n = unsigned_setting(setting_text(name), true);
  return n && *n != 0 ? static_cast<std::size_t>(*n) : fallback;
}
}  // namespace

void configure_components(const std::optional<std::string>& persist_dir) {
  const auto incremental = setting_text("ORVANE_INCREMENTAL_INDEX");
  const auto max_indexed = setting_text("ORVANE_MAX_INDEXED_PROPERTIES");
  const auto indexed = setting_text("ORVANE_INDEXED_PROPERTIES");
  const auto cache_cap = setting_text("ORVANE_RESULT_CACHE_CAP");
  ov::core::set_core_options({
      .incremental_index = ov::core::incremental_index_from(view(incremental)),
      .max_indexed_properties = ov::core::max_indexed_properties_from(view(max_indexed)),
      .indexed_properties = ov::core::indexed_properties_from(view(indexed)),
      .result_cache_capacity = ov::core::result_cache_capacity_from(view(cache_cap)),
  });
  const auto cost_opt = setting_text("ORVANE_COST_OPT");
  const auto allow = setting_text("ORVANE_FEDERATION_ALLOW");
  ov::plan::set_plan_options({
      .cost_opt = ov::plan::cost_opt_from(view(cost_opt)),
      .federation_allow = ov::plan::federation_allow_from(view(allow)),
  });
  const auto slow = setting_text("ORVANE_SLOW_QUERY_MS");
  ov::stream::set_slow_query_threshold_ms(ov::stream::parse_slow_query_threshold(view(slow)));
  // Before any listener or replay decodes a byte.
  const auto decode_cap = unsigned_setting(setting_text("ORVANE_MAX_DECODE_BYTES"), true);
  ov::codec::set_decode_budget_cap(decode_cap && *decode_cap != 0 ? *decode_cap
                                                                  : ov::codec::DecodeBudget::kDefaultCap);
  const ov::rdf::ReasoningOptions reasoning;
  ov::rdf::set_reasoning_options({
      .rule_max_matches = count_or("ORVANE_RULE_MAX_MATCHES", reasoning.rule_max_matches),
      .rule_max_facts = count_or("ORVANE_RULE_MAX_FACTS", reasoning.rule_max_facts),
      .explanation_nodes = count_or("ORVANE_EXPLAIN_MAX_NODES", reasoning.explanation_nodes),
      .owl_max_subsumptions = count_or("ORVANE_OWL_MAX_SUBSUMPTIONS", reasoning.owl_max_subsumptions),
  });
  ov::doxal::set_tms_index_dir(persist_dir ? std::optional<std::filesystem::path>(*persist_dir) : std::nullopt);
}

ov::stores::BlobStoreSettings blob_store_settings() {
  const auto cache = setting_text("ORVANE_BLOB_CACHE_BYTES");
  const auto group = setting_text("ORVANE_BLOB_GROUP_CHUNKS");
  return ov::stores::blob_store_settings_from(view(cache), view(group));
}

ov::stream::BudgetInputs budget_inputs() {
  ov::stream::BudgetInputs in;
  in.memory_budget = setting_text("ORVANE_MEMORY_BUDGET");
  in.tenant_budget = setting_text("ORVANE_TENANT_BUDGET");
  in.interval = setting_text("ORVANE_BUDGET_INTERVAL");
  return in;
}

ov::stream::TelemetryEnv telemetry_env() {
  return {setting_text("ORVANE_OTLP_ENDPOINT"), setting_text("NO_COLOR")};
}

}  // namespace ov::server
