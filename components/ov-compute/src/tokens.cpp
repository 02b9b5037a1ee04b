#include "ov/compute/tokens.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "ov/util/text.hpp"

namespace ov::compute {
namespace {

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(uc);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string full_lower(std::string_view s) {
  std::string out;
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii || s.size() > 0x7FFFFFFF) {
    out = ov::util::ascii_lower(s);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> next_alphanumeric_token(AlphanumericTokens& it) {
  while (!it.done) {
    if (it.pos >= it.text.size()) {
      it.done = true;
      if (it.pos > it.token_start) return std::string(it.text.substr(it.token_start, it.pos - it.token_start));
      return std::nullopt;
    }
    char32_t cp = 0;
    std::size_t len = ov::util::decode_utf8(it.text, it.pos, cp);
    const bool word = len != 0 && is_alphanumeric(cp);
    if (len == 0) len = 1;
    if (word) {
      it.pos += len;
      continue;
    }
    const std::size_t begin = it.token_start, end = it.pos;
    it.pos += len;
    it.token_start = it.pos;
    if (end > begin) return std::string(it.text.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::vector<std::string> tokenize_text(std::string_view text) {
  const std::string lowered = full_lower(text);
  AlphanumericTokens it(lowered);
  std::vector<std::string> out;
  while (auto tok = next_alphanumeric_token(it)) out.push_back(std::move(*tok));
  return out;
}

}  // namespace ov::compute
