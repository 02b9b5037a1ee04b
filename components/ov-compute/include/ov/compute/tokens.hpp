// Word tokens of free text: maximal runs of alphabetic (the Unicode
// Alphabetic property) or numeric (general categories Nd, Nl, No)
// characters. Text is UTF-8; a malformed byte separates like punctuation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::compute {

// The state of one token walk over a text the caller keeps alive.
struct AlphanumericTokens {
  std::string_view text;
  std::size_t token_start = 0;  // where the current run began
  std::size_t pos = 0;          // read position
  bool done = false;
  explicit AlphanumericTokens(std::string_view t) : text(t) {}
};

// The next non-empty run, or nothing once the text is used up (and on every
// later call). Empty runs between separators are skipped.
std::optional<std::string> next_alphanumeric_token(AlphanumericTokens& it);

// Full Unicode lower-casing (with context rules such as the word-final
// sigma), then the runs of `next_alphanumeric_token` in order.
std::vector<std::string> tokenize_text(std::string_view text);

}  // namespace ov::compute
