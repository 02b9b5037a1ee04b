#include "server/config/sql_settings.hpp"

#include "ov/core/options.hpp"
#include "ov/util/text.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server {

std::uint64_t sql_spill_rows_from(const std::optional<std::string>& text) {
  if (!text) return ov::query::sql::DEFAULT_SPILL_ROWS;
  auto n = ov::util::parse_unsigned_decimal(ov::util::trim_unicode_ws(*text));
  return n && *n != 0 ? *n : ov::query::sql::DEFAULT_SPILL_ROWS;
}

const ov::query::sql::SqlEngineOptions& sql_engine_options() {
  static const auto v = [] {
    ov::query::sql::SqlEngineOptions o;
    o.spill_rows = sql_spill_rows_from(setting_text("ORVANE_SQL_SPILL_ROWS"));
    o.max_indexed_properties = ov::core::core_options().max_indexed_properties;
    o.indexed_properties = ov::core::core_options().indexed_properties;
    const auto tmp = env_value("TMPDIR");
    o.temp_dir = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
    return o;
  }();
  return v;
}

}  // namespace ov::server
