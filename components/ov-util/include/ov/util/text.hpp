#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::util {
// Unsigned decimal: one optional leading "+", then ASCII digits only, the
// value fitting in 64 bits. No blanks, no sign, no other bases.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view s);
// Decodes one code point at s[i]; its length in bytes, 0 when malformed.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);
// Removes Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode_ws(std::string_view s);
// Removes ASCII white space (space, \t \n \v \f \r) from both ends.
std::string_view trim_ascii_ws(std::string_view s);
// ASCII letters folded; every other byte kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Debug quoting as log fields and decode errors show texts: in double quotes,
// with \" \\ \n \r \t \0 and other controls as \u{hex}.
std::string debug_quote(std::string_view s);
// The namespace of a class text ("<urn:ex:onto#A>" gives "urn:ex:onto#"):
// trimmed, without leading '<' and trailing '>', up to and including the last
// '#' or '/'; none unless it starts with "http" or holds a ':'.
std::optional<std::string> class_namespace(std::string_view text);
}  // namespace ov::util
