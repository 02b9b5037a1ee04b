#include "sql/datetime.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "ov/util/text.hpp"

namespace ov::query::sql::dt {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days from civil and back, after H. Hinnant's public-domain algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

namespace {

std::string year_text(std::int64_t y) {
  char buf[32];
  if (y >= 0 && y <= 9999) std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  else std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  return buf;
}

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

struct Split {
  std::int64_t days;
  std::int64_t micros_of_day;
};
Split split(std::int64_t micros) {
  return {floor_div(micros, kMicrosPerDay), floor_mod(micros, kMicrosPerDay)};
}

std::string clock_text(std::int64_t micros_of_day, bool trim_fraction) {
  const auto secs = micros_of_day / kMicrosPerSecond;
  const auto frac = micros_of_day % kMicrosPerSecond;
  std::string out = two(unsigned(secs / 3600)) + ":" + two(unsigned(secs / 60 % 60)) + ":" + two(unsigned(secs % 60));
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(frac));
    std::string f = buf;
    if (trim_fraction) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    } else if (frac % 1000 == 0) {
      f.resize(3);
    }
    out += "." + f;
  }
  return out;
}

bool digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, std::int64_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i - start >= min;
}

Error bad_input(std::string_view type, std::string_view text) {
  return Error("invalid input syntax for type " + std::string(type) + ": \"" + std::string(text) + "\"");
}

}  // namespace

std::string iso_timestamp_text(std::int64_t micros) {
  auto [days, tod] = split(micros);
  Civil c = civil_from_days(days);
  return year_text(c.year) + "-" + two(c.month) + "-" + two(c.day) + "T" + clock_text(tod, false);
}

std::string date_text(std::int64_t days) {
  Civil c = civil_from_days(days);
  return year_text(c.year) + "-" + two(c.month) + "-" + two(c.day);
}

std::string pg_timestamp_text(std::int64_t micros) {
  auto [days, tod] = split(micros);
  Civil c = civil_from_days(days);
  if (c.year <= 0)
    return year_text(1 - c.year) + "-" + two(c.month) + "-" + two(c.day) + " " + clock_text(tod, true) + " BC";
  return year_text(c.year) + "-" + two(c.month) + "-" + two(c.day) + " " + clock_text(tod, true);
}

std::string pg_interval_text(const Interval& iv) {
  std::string out;
  auto part = [&](std::int64_t n, const char* one, const char* many) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + (n == 1 ? one : many);
  };
  part(iv.months / 12, "year", "years");
  part(iv.months % 12, "mon", "mons");
  part(iv.days, "day", "days");
  if (iv.micros != 0 || out.empty()) {
    const bool neg = iv.micros < 0;
    // |INT64_MIN| does not fit; the clock of such an interval is not shown exactly.
    const std::int64_t mag = neg ? (iv.micros == std::numeric_limits<std::int64_t>::min()
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : -iv.micros)
                                 : iv.micros;
    const std::int64_t secs = mag / kMicrosPerSecond;
    std::string clock = std::to_string(secs / 3600);
    if (clock.size() < 2) clock = "0" + clock;
    clock += ":" + two(unsigned(secs / 60 % 60)) + ":" + two(unsigned(secs % 60));
    if (auto frac = mag % kMicrosPerSecond) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(frac));
      std::string f = buf;
      while (!f.empty() && f.back() == '0') f.pop_back();
      clock += "." + f;
    }
    const bool earlier_negative = iv.days < 0 || iv.months < 0;
    if (!out.empty()) out += ' ';
    out += (neg ? "-" : (earlier_negative ? "+" : "")) + clock;
  }
  return out;
}

Result<std::int64_t> parse_timestamp(std::string_view text) {
  std::string_view s = ov::util::trim_ascii_ws(text);
  if (ov::util::ascii_lower(s) == "epoch") return std::int64_t(0);
  std::size_t i = 0;
  bool neg_year = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg_year = s[i++] == '-';
  std::int64_t y, mo, d;
  if (!digits(s, i, 1, 9, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 1, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !digits(s, i, 1, 2, d))
    return bad_input("timestamp", text);
  if (neg_year) y = -y;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, unsigned(mo)))
    return Error("date/time field value out of range: \"" + std::string(text) + "\"");
  std::int64_t h = 0, mi = 0, sec = 0, frac = 0;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T' || s[i] == 't')) {
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    if (!digits(s, i, 1, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, 2, mi))
      return bad_input("timestamp", text);
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, 2, sec)) return bad_input("timestamp", text);
      if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        std::int64_t scale = 100000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          if (scale > 0) frac += (s[i] - '0') * scale;
          else if (scale == 0 && s[i] >= '5' && i == start + 6) frac += 1;  // round at the seventh digit
          scale /= 10;
          ++i;
        }
        if (i == start) return bad_input("timestamp", text);
      }
    }
    if (h > 24 || mi > 59 || sec > 60 || (h == 24 && (mi || sec || frac)))
      return Error("date/time field value out of range: \"" + std::string(text) + "\"");
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size()) {
      std::int64_t offset = 0;
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        const bool minus = s[i++] == '-';
        std::int64_t oh = 0, om = 0;
        if (!digits(s, i, 1, 2, oh)) return bad_input("timestamp", text);
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (!digits(s, i, 2, 2, om)) return bad_input("timestamp", text);
        } else {
          digits(s, i, 0, 2, om);
        }
        offset = (oh * 60 + om) * 60 * kMicrosPerSecond;
        if (minus) offset = -offset;
      } else if (ov::util::ascii_lower(s.substr(i)) == "utc") {
        i = s.size();
      }
      if (i != s.size()) return bad_input("timestamp", text);
      frac -= offset;
    }
  } else if (i != s.size()) {
    return bad_input("timestamp", text);
  }
  const long double total = (long double)(days_from_civil(y, unsigned(mo), unsigned(d))) * kMicrosPerDay +
                            (long double)((h * 3600 + mi * 60 + sec) * kMicrosPerSecond + frac);
  if (total > (long double)std::numeric_limits<std::int64_t>::max() ||
      total < (long double)std::numeric_limits<std::int64_t>::min())
    return Error("timestamp out of range: \"" + std::string(text) + "\"");
  return days_from_civil(y, unsigned(mo), unsigned(d)) * kMicrosPerDay +
         (h * 3600 + mi * 60 + sec) * kMicrosPerSecond + frac;
}

Result<std::int64_t> parse_date(std::string_view text) {
  auto ts = parse_timestamp(text);
  if (!ts.ok()) {
    std::string m = ts.message();
    auto at = m.find("type timestamp");
    if (at != std::string::npos) m.replace(at, 14, "type date");
    return Error(m);
  }
  return floor_div(*ts, kMicrosPerDay);
}

Result<Interval> parse_interval(std::string_view text) {
  std::string lower = ov::util::ascii_lower(ov::util::trim_ascii_ws(text));
  std::string_view s = lower;
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  long double months = 0, days = 0, micros = 0;
  bool any = false, ago = false;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  };
  skip_ws();
  while (i < s.size()) {
    std::size_t start = i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    std::size_t num_start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == num_start) {
      std::size_t w = i;
      while (w < s.size() && s[w] >= 'a' && s[w] <= 'z') ++w;
      if (s.substr(i, w - i) == "ago" && i == start) {
        ago = true;
        i = w;
        skip_ws();
        continue;
      }
      return bad_input("interval", text);
    }
    std::string_view num = s.substr(num_start, i - num_start);
    if (i < s.size() && s[i] == ':') {
      // A clock part: H:M[:S[.f]].
      std::int64_t parts[3] = {0, 0, 0};
      long double frac = 0;
      int n = 0;
      std::size_t p = num_start;
      while (n < 3) {
        std::int64_t v = 0;
        std::size_t d0 = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0');
        if (p == d0) return bad_input("interval", text);
        parts[n++] = v;
        if (p < s.size() && s[p] == '.' && n == 3) {
          std::size_t f0 = p;
          ++p;
          while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
          frac = std::strtold(std::string(s.substr(f0, p - f0)).c_str(), nullptr);
        }
        if (p < s.size() && s[p] == ':' && n < 3) {
          ++p;
          continue;
        }
        break;
      }
      long double us = ((long double)parts[0] * 3600 + parts[1] * 60 + parts[2] + frac) * kMicrosPerSecond;
      micros += neg ? -us : us;
      i = p;
      any = true;
      skip_ws();
      continue;
    }
    long double value = std::strtold(std::string(num).c_str(), nullptr);
    if (num == "." ) return bad_input("interval", text);
    if (neg) value = -value;
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t u0 = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view unit = s.substr(u0, i - u0);
    if (unit == "microsecond" || unit == "microseconds" || unit == "us" || unit == "usec" || unit == "usecs")
      micros += value;
    else if (unit == "millisecond" || unit == "milliseconds" || unit == "ms" || unit == "msec" || unit == "msecs")
      micros += value * 1000;
    else if (unit.empty() || unit == "second" || unit == "seconds" || unit == "s" || unit == "sec" || unit == "secs")
      micros += value * kMicrosPerSecond;
    else if (unit == "minute" || unit == "minutes" || unit == "m" || unit == "min" || unit == "mins")
      micros += value * 60 * kMicrosPerSecond;
    else if (unit == "hour" || unit == "hours" || unit == "h" || unit == "hr" || unit == "hrs")
      micros += value * 3600 * kMicrosPerSecond;
    else if (unit == "day" || unit == "days" || unit == "d")
      days += value;
    else if (unit == "week" || unit == "weeks" || unit == "w")
      days += value * 7;
    else if (unit == "month" || unit == "months" || unit == "mon" || unit == "mons")
      months += value;
    else if (unit == "year" || unit == "years" || unit == "y" || unit == "yr" || unit == "yrs")
      months += value * 12;
    else if (unit == "decade" || unit == "decades")
      months += value * 120;
    else if (unit == "century" || unit == "centuries")
      months += value * 1200;
    else if (unit == "millennium" || unit == "millennia" || unit == "millenniums")
      months += value * 12000;
    else
      return bad_input("interval", text);
    any = true;
    skip_ws();
  }
  if (!any) return bad_input("interval", text);
  // Fractions cascade down: a fraction of a month as 30 days, of a day as 24 hours.
  long double whole_months = std::trunc(months);
  days += (months - whole_months) * 30;
  long double whole_days = std::trunc(days);
  micros += (days - whole_days) * kMicrosPerDay;
  if (ago) {
    whole_months = -whole_months;
    whole_days = -whole_days;
    micros = -micros;
  }
  if (std::fabs(whole_months) > std::numeric_limits<std::int32_t>::max() ||
      std::fabs(whole_days) > std::numeric_limits<std::int32_t>::max() ||
      std::fabs(micros) > (long double)std::numeric_limits<std::int64_t>::max())
    return Error("interval out of range: \"" + std::string(text) + "\"");
  return Interval{std::int32_t(whole_months), std::int32_t(whole_days), std::int64_t(std::llroundl(micros))};
}

Result<std::int64_t> add_interval(std::int64_t ts, const Interval& iv) {
  auto [days, tod] = split(ts);
  if (iv.months != 0) {
    Civil c = civil_from_days(days);
    std::int64_t m0 = c.year * 12 + (c.month - 1) + iv.months;
    std::int64_t y = floor_div(m0, 12);
    unsigned m = unsigned(floor_mod(m0, 12) + 1);
    unsigned d = std::min(c.day, days_in_month(y, m));
    days = days_from_civil(y, m, d);
  }
  long double total = ((long double)days + iv.days) * kMicrosPerDay + tod + iv.micros;
  if (total > (long double)std::numeric_limits<std::int64_t>::max() ||
      total < (long double)std::numeric_limits<std::int64_t>::min())
    return Error("timestamp out of range");
  return (days + iv.days) * kMicrosPerDay + tod + iv.micros;
}

long double interval_sort_micros(const Interval& iv) {
  return ((long double)iv.months * 30 + iv.days) * kMicrosPerDay + iv.micros;
}

}  // namespace ov::query::sql::dt
