#include "unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ov::rdf {

std::string unicode_case(const std::string& s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace ov::rdf
