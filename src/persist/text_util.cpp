#include "persist/text_util.hpp"

#include "ov/util/text.hpp"

namespace ov::persist {

bool valid_utf8(std::string_view s) { return ov::util::valid_utf8(s); }

std::string trim_lower(std::string_view s) {
  std::string out(ov::util::trim_unicode_ws(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Digits with an optional leading '+', no overflow.


}  // namespace ov::persist
