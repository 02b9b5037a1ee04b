#include "ov/util/float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace ov::util {
namespace {
template <class F>
FloatDigits digits_of(F v) {
  FloatDigits out;
  out.negative = std::signbit(v);
  if (v == 0) {
    out.digits = "0";
    out.exponent = 1;
    return out;
  }
  char buf[64];
  // Scientific shortest form: d[.ddd]e[+-]xx
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string mant(s.substr(0, e));
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  for (char c : mant)
    if (c != '.') out.digits.push_back(c);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exponent = exp10 + 1;
  return out;
}
template <class F>
std::string chars_of(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

FloatDigits shortest_digits(double v) { return digits_of(v); }
FloatDigits shortest_digits(float v) { return digits_of(v); }
std::string fixed_point_text(const FloatDigits& d) {
  std::string out = d.negative ? "-" : "";
  const std::string& D = d.digits;
  const int n = static_cast<int>(D.size());
  const int K = d.exponent;  // value = 0.D x 10^K
  if (D == "0") return out + "0.0";
  if (K >= n) {
    out += D;
    out.append(static_cast<size_t>(K - n), '0');
    out += ".0";
  } else if (K > 0) {
    out += D.substr(0, static_cast<size_t>(K));
    out += '.';
    out += D.substr(static_cast<size_t>(K));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-K), '0');
    out += D;
  }
  return out;
}

std::string shortest_chars(double v) { return chars_of(v); }
std::string shortest_chars(float v) { return chars_of(v); }
}  // namespace ov::util
