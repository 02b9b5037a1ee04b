// The shortest round-trip digits of a float: the core that every float
// text layout of the system builds on (each layout decides exponent form,
// "inf"/"NaN" spelling and trailing ".0" on its own).
#pragma once
#include <string>

namespace ov::util {
struct FloatDigits {
  bool negative = false;
  std::string digits;  // significant decimal digits, no leading/trailing zeros ("0" for zero)
  int exponent = 0;    // value = 0.digits x 10^exponent, i.e. decimal point before digits[0] shifted
};
// For finite values only. Zero gives digits "0", exponent 1 (sign kept).
FloatDigits shortest_digits(double v);
FloatDigits shortest_digits(float v);

// The digits laid out without an exponent, sign included, always with a
// fractional part: "120.0", "0.0015", "-3.25", "0.0". The layouts that
// switch to an exponent outside some range share this for the rest.
std::string fixed_point_text(const FloatDigits& d);

// Plain shortest form via std::to_chars (general format): "1e+300", "0.1", "3".
std::string shortest_chars(double v);
std::string shortest_chars(float v);
}  // namespace ov::util
