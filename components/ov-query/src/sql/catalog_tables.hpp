// The fixed rows of pg_settings, shared by the table and by SHOW.
#pragma once

#include <string>
#include <vector>

namespace ov::query::sql {

struct PgSettingRow {
  std::string name;
  std::string setting;
  std::string vartype;
};

const std::vector<PgSettingRow>& pg_settings_rows();

}  // namespace ov::query::sql
