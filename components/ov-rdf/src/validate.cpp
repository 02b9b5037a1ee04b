// The IRI, blank-node label and language-tag checks behind every term
// built from text.
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ov/rdf/term.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf {
namespace {

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }

bool is_ucschar(char32_t c) {
  if ((c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF)) return true;
  if (c >= 0x10000 && c <= 0xEFFFD) return (c & 0xFFFF) <= 0xFFFD;
  return false;
}
bool is_iprivate(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}
bool is_sub_delim(char32_t c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool is_iunreserved(char32_t c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || is_ucschar(c);
}

// A walk over one component of an IRI that accepts code points of a class
// and percent escapes, and remembers the first fault.
struct IriScan {
  std::string_view s;
  std::string fault;

  // Accepts s[from, to) when each code point passes `ok` or is "%XX".
  template <class Ok>
  bool chars(std::size_t from, std::size_t to, const char* what, Ok ok) {
    std::size_t i = from;
    while (i < to) {
      if (s[i] == '%') {
        if (i + 2 >= to) {
          fault = fmt::format("incomplete percent escape at byte {} of the {}", i, what);
          return false;
        }
        if (!is_hex(char32_t(s[i + 1])) || !is_hex(char32_t(s[i + 2]))) {
          fault = fmt::format("bad percent escape at byte {} of the {}", i, what);
          return false;
        }
        i += 3;
        continue;
      }
      char32_t c = static_cast<unsigned char>(s[i]);
      std::size_t n = 1;
      if (c >= 0x80) n = ov::util::decode_utf8(s, i, c);
      if (n == 0 || i + n > to) {
        fault = fmt::format("invalid UTF-8 at byte {}", i);
        return false;
      }
      if (!ok(c)) {
        fault = c < 0x20 || c == 0x7F ? fmt::format("control character U+{:04X} at byte {} in the {}", unsigned(c), i, what)
                                      : fmt::format("character {} at byte {} is not allowed in the {}",
                                                    ov::util::debug_quote(s.substr(i, n)), i, what);
        return false;
      }
      i += n;
    }
    return true;
  }
};

bool ipchar(char32_t c) { return is_iunreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

bool check_ip_literal(std::string_view h) {
  // h is the text between the brackets.
  if (h.empty()) return false;
  if (h[0] == 'v' || h[0] == 'V') {
    std::size_t dot = h.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= h.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!is_hex(char32_t(h[i]))) return false;
    for (std::size_t i = dot + 1; i < h.size(); ++i) {
      char32_t c = char32_t(static_cast<unsigned char>(h[i]));
      if (!(is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || is_sub_delim(c) || c == ':')) return false;
    }
    return true;
  }
  // IPv6: hex groups separated by ':', at most one "::", an optional
  // dotted IPv4 tail.
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (h.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  } else if (h[0] == ':') {
    return false;
  }
  while (i < h.size()) {
    std::size_t j = i;
    while (j < h.size() && is_hex(char32_t(h[j]))) ++j;
    if (j < h.size() && h[j] == '.') {
      // IPv4 tail: four decimal octets to the end.
      std::string_view tail = h.substr(i);
      int parts = 0;
      std::size_t k = 0;
      while (k <= tail.size()) {
        std::size_t e = tail.find('.', k);
        if (e == std::string_view::npos) e = tail.size();
        std::string_view oct = tail.substr(k, e - k);
        if (oct.empty() || oct.size() > 3) return false;
        int v = 0;
        for (char ch : oct) {
          if (!is_digit(char32_t(ch))) return false;
          v = v * 10 + (ch - '0');
        }
        if (v > 255 || (oct.size() > 1 && oct[0] == '0')) return false;
        ++parts;
        k = e + 1;
      }
      if (parts != 4) return false;
      groups += 2;
      i = h.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == h.size()) break;
    if (h[i] != ':') return false;
    if (i + 1 < h.size() && h[i + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i += 2;
    } else {
      ++i;
      if (i == h.size()) return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

}  // namespace

ov::Status check_absolute_iri(std::string_view s) {
  if (s.empty()) return ov::Error("empty IRI is not absolute");
  // scheme
  if (!is_alpha(char32_t(s[0]))) return ov::Error(fmt::format("IRI {} has no scheme", ov::util::debug_quote(s)));
  std::size_t i = 1;
  while (i < s.size() && (is_alnum(char32_t(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return ov::Error(fmt::format("IRI {} has no scheme", ov::util::debug_quote(s)));
  ++i;
  std::size_t hash = s.find('#', i);
  std::size_t end_of_frag = s.size();
  if (hash == std::string_view::npos) hash = s.size();
  std::size_t q = s.find('?', i);
  if (q > hash) q = hash;
  IriScan sc{s, {}};
  std::size_t path_from = i;
  if (s.substr(i, 2) == "//") {
    std::size_t a = i + 2;
    std::size_t a_end = a;
    while (a_end < q && s[a_end] != '/') ++a_end;
    std::string_view auth = s.substr(a, a_end - a);
    std::size_t at = auth.rfind('@');
    std::size_t host_from = a;
    if (at != std::string_view::npos) {
      if (!sc.chars(a, a + at, "user information",
                    [](char32_t c) { return is_iunreserved(c) || is_sub_delim(c) || c == ':'; }))
        return ov::Error(sc.fault);
      host_from = a + at + 1;
    }
    std::size_t host_end = a_end;
    if (host_from < a_end && s[host_from] == '[') {
      std::size_t close = s.find(']', host_from);
      if (close == std::string_view::npos || close >= a_end)
        return ov::Error("IRI host literal lacks its closing ']'");
      if (!check_ip_literal(s.substr(host_from + 1, close - host_from - 1)))
        return ov::Error(fmt::format("IRI host {} is not an IP literal",
                                     ov::util::debug_quote(s.substr(host_from, close + 1 - host_from))));
      host_end = close + 1;
      if (host_end < a_end && s[host_end] != ':') return ov::Error("IRI host literal is followed by text");
    } else {
      std::size_t colon = s.rfind(':', a_end - 1);
      if (colon != std::string_view::npos && colon >= host_from && a_end > 0) host_end = colon;
      if (!sc.chars(host_from, host_end, "host", [](char32_t c) { return is_iunreserved(c) || is_sub_delim(c); }))
        return ov::Error(sc.fault);
    }
    if (host_end < a_end) {  // ":" port
      for (std::size_t k = host_end + 1; k < a_end; ++k)
        if (!is_digit(char32_t(s[k]))) return ov::Error(fmt::format("IRI port at byte {} is not a number", host_end + 1));
    }
    path_from = a_end;
  }
  if (!sc.chars(path_from, q, "path", [](char32_t c) { return ipchar(c) || c == '/'; })) return ov::Error(sc.fault);
  if (q < hash && !sc.chars(q + 1, hash, "query",
                            [](char32_t c) { return ipchar(c) || is_iprivate(c) || c == '/' || c == '?'; }))
    return ov::Error(sc.fault);
  if (hash < end_of_frag &&
      !sc.chars(hash + 1, end_of_frag, "fragment", [](char32_t c) { return ipchar(c) || c == '/' || c == '?'; }))
    return ov::Error(sc.fault);
  return {};
}

namespace {
bool pn_chars_base(char32_t c) {
  return is_alpha(c) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool pn_chars(char32_t c) {
  return pn_chars_base(c) || c == '_' || c == '-' || is_digit(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}
}  // namespace

ov::Status check_blank_label(std::string_view label) {
  if (label.empty()) return ov::Error("blank node label is empty");
  std::size_t i = 0;
  char32_t last = 0;
  while (i < label.size()) {
    char32_t c = 0;
    std::size_t n = ov::util::decode_utf8(label, i, c);
    if (n == 0) return ov::Error(fmt::format("blank node label has invalid UTF-8 at byte {}", i));
    bool ok = i == 0 ? (pn_chars_base(c) || c == '_' || is_digit(c)) : (pn_chars(c) || c == '.');
    if (!ok)
      return ov::Error(fmt::format("character {} at byte {} is not allowed in a blank node label",
                                   ov::util::debug_quote(label.substr(i, n)), i));
    last = c;
    i += n;
  }
  if (last == '.') return ov::Error("blank node label ends with '.'");
  return {};
}

namespace {
constexpr std::array<std::string_view, 26> kGrandfathered = {
    "en-gb-oed", "i-ami",      "i-bnn",       "i-default", "i-enochian", "i-hak",     "i-klingon",
    "i-lux",     "i-mingo",    "i-navajo",    "i-pwn",     "i-tao",      "i-tay",     "i-tsu",
    "sgn-be-fr", "sgn-be-nl",  "sgn-ch-de",   "art-lojban", "cel-gaulish", "no-bok",  "no-nyn",
    "zh-guoyu",  "zh-hakka",   "zh-min",      "zh-min-nan", "zh-xiang"};

bool all_of(std::string_view s, bool (*f)(char32_t)) {
  for (char c : s)
    if (!f(char32_t(static_cast<unsigned char>(c)))) return false;
  return true;
}
bool alpha_(char32_t c) { return is_alpha(c); }
bool digit_(char32_t c) { return is_digit(c); }
bool alnum_(char32_t c) { return is_alnum(c); }
}  // namespace

bool is_well_formed_language_tag(std::string_view tag) {
  if (tag.empty()) return false;
  std::string lower = ov::util::ascii_lower(tag);
  for (auto g : kGrandfathered)
    if (lower == g) return true;
  std::vector<std::string_view> sub;
  std::size_t from = 0;
  while (true) {
    std::size_t dash = tag.find('-', from);
    std::string_view part = tag.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    if (part.empty() || part.size() > 8 || !all_of(part, alnum_)) return false;
    sub.push_back(part);
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  std::size_t i = 0;
  auto is_x = [](std::string_view p) { return p.size() == 1 && (p[0] == 'x' || p[0] == 'X'); };
  auto privateuse = [&](std::size_t k) {
    // "x" 1*("-" 1*8alphanum): every part already is 1..8 alphanumerics.
    return k + 1 < sub.size();
  };
  if (is_x(sub[0])) return privateuse(0);
  // language
  if (!all_of(sub[0], alpha_) || sub[0].size() < 2) return false;
  bool short_lang = sub[0].size() <= 3;
  i = 1;
  if (short_lang) {
    int ext = 0;
    while (i < sub.size() && ext < 3 && sub[i].size() == 3 && all_of(sub[i], alpha_)) {
      ++i;
      ++ext;
    }
  }
  if (i < sub.size() && sub[i].size() == 4 && all_of(sub[i], alpha_)) ++i;  // script
  if (i < sub.size() && ((sub[i].size() == 2 && all_of(sub[i], alpha_)) || (sub[i].size() == 3 && all_of(sub[i], digit_))))
    ++i;  // region
  while (i < sub.size() && ((sub[i].size() >= 5) || (sub[i].size() == 4 && is_digit(char32_t(sub[i][0])))))
    ++i;  // variants
  while (i < sub.size() && sub[i].size() == 1 && !is_x(sub[i])) {  // extensions
    std::size_t k = i + 1;
    while (k < sub.size() && sub[k].size() >= 2) ++k;
    if (k == i + 1) return false;
    i = k;
  }
  if (i < sub.size() && is_x(sub[i])) return privateuse(i);
  return i == sub.size();
}

}  // namespace ov::rdf
