#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/method/method.hpp"

namespace ovm_test {

// Bytes from a pattern of hex pairs and "quoted" texts, e.g.
// R"(81 A6 "method" A4 "Ping")": a quoted text adds its bytes only (the
// header is written out as hex like every other byte).
inline ov::method::Bytes B(std::string_view pat) {
  ov::method::Bytes out;
  for (std::size_t i = 0; i < pat.size();) {
    char c = pat[i];
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '"') {
      std::size_t j = pat.find('"', i + 1);
      for (std::size_t k = i + 1; k < j; ++k) out.push_back(std::uint8_t(pat[k]));
      i = j + 1;
      continue;
    }
    out.push_back(std::uint8_t(std::stoi(std::string(pat.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string hex(const ov::method::Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace ovm_test
