// The declared settings: well-formed rows, and the listings generated from
// them (--help and the README's "Settings" section) in step with the table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "server/config/args.hpp"
#include "server/config/settings_table.hpp"

namespace {
using namespace ov::server;

TEST(SettingsTable, RowsAreWholeAndNamesUnique) {
  const std::regex name_rule("[A-Z][A-Z0-9_]*");
  std::set<std::string_view> names;
  for (const auto& s : settings_table()) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_TRUE(std::regex_match(std::string(s.name), name_rule));
    EXPECT_TRUE(names.insert(s.name).second) << "declared twice";
    EXPECT_FALSE(s.kind.empty());
    EXPECT_FALSE(s.default_value.empty());
    EXPECT_FALSE(s.doc.empty());
    EXPECT_EQ(s.doc.find('|'), std::string_view::npos) << "breaks the README table";
    EXPECT_EQ(find_setting(s.name), &s);
  }
  EXPECT_EQ(find_setting("ORVANE_NO_SUCH_SETTING"), nullptr);
  EXPECT_THROW(setting_text("ORVANE_NO_SUCH_SETTING"), std::logic_error);
}

TEST(SettingsTable, HelpListsEverySetting) {
  auto help = parse_args({"--help"});
  ASSERT_TRUE(help.exit_status);
  EXPECT_EQ(*help.exit_status, 0);
  EXPECT_NE(help.out.find(settings_help_text()), std::string::npos) << help.out;
}

TEST(SettingsTable, ReadmeSectionIsGeneratedFromTheTable) {
  std::ifstream in(std::string(OV_SOURCE_DIR) + "/README.md", std::ios::binary);
  ASSERT_TRUE(in) << "README.md not found";
  const std::string readme((std::istreambuf_iterator<char>(in)), {});
  const auto start = readme.find("## Settings\n");
  ASSERT_NE(start, std::string::npos) << "README has no \"## Settings\" section; it reads:\n" << settings_markdown();
  // The section runs to the blank line before the next heading.
  auto end = readme.find("\n## ", start + 1);
  if (end == std::string::npos) end = readme.size();
  EXPECT_EQ(readme.substr(start, end - start), settings_markdown())
      << "replace the README's Settings section with the text above (the \"Expected\" side)";
}
}  // namespace
