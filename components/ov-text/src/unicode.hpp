// Character classes and word splitting shared by the analysers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::text::detail {

// Decodes one UTF-8 sequence at `pos`; malformed input yields U+FFFD and
// advances by one byte so that scanning always progresses.
char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len);

// An ASCII letter or digit, or a character with the Unicode Alphabetic
// property or in a numeric category (Nd, Nl, No).
bool is_word_char(char32_t c);

// Calls fn(start, end) for every maximal run of word characters, as byte
// offsets into `s`, in text order.
template <class Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t len = 1;
    char32_t c = decode_utf8(s, i, len);
    bool w = is_word_char(c);
    if (w && !in_word) {
      start = i;
      in_word = true;
    } else if (!w && in_word) {
      fn(start, i);
      in_word = false;
    }
    i += len;
  }
  if (in_word) fn(start, s.size());
}

void ascii_lower_in_place(std::string& s);
// Full Unicode lowercasing (root locale).
std::string unicode_lower(std::string_view s);
bool is_unicode_space(char32_t c);

}  // namespace ov::text::detail
