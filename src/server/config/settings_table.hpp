// Every environment setting the server reads, declared once: its name,
// kind of value, default, accepted range and a one-line description.
//
// A new setting is one row in settings_table.cpp plus the code that uses
// it. Settings are read only through `setting_text` (start-up code in
// src/server); a name without a row is refused there, so the table, the
// --help text and the README's "Settings" section cannot fall behind.
// Components never read the environment: start-up parses the text with the
// setting's own rule and hands the component a typed options struct.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ov::server {

struct SettingDecl {
  std::string_view name;
  std::string_view kind;           // "flag", "count", "bytes", "seconds", "address", "path", "text", ...
  std::string_view default_value;  // as an operator reads it
  std::string_view range;          // accepted values; empty when any text
  std::string_view doc;            // one line
};

// The declared settings, in the order --help and the README list them.
std::span<const SettingDecl> settings_table();
// The row of a name; nullptr when it is not declared.
const SettingDecl* find_setting(std::string_view name);

// The raw text of a declared setting (nullopt when unset). Throws
// std::logic_error for an undeclared name: a programming error.
std::optional<std::string> setting_text(std::string_view name);

// The table as the "Settings" part of --help, and as the README section
// (a Markdown heading "## Settings" and a table).
std::string settings_help_text();
std::string settings_markdown();

}  // namespace ov::server
