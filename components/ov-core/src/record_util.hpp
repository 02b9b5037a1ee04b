// Small helpers shared by the record kinds built from ordinary nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/graph.hpp"
#include "ov/util/siphash.hpp"

namespace ov::core::detail {

inline void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

inline std::string hex16(std::uint64_t d) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(d));
  return std::string(buf, 16);
}

inline void feed_u64(ov::util::SipHasher13& h, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xff);
  h.write(std::string_view(b, 8));
}

inline void feed_text(ov::util::SipHasher13& h, std::string_view s) {
  h.write(s);
  h.write(std::string_view("\xff", 1));
}

// A stored number as a signed 64-bit integer; nullopt when absent,
// not an integer, or an unsigned integer above 2^63 - 1.
inline std::optional<std::int64_t> i64_field(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const Value& v = it->second;
  if (v.is_int()) return v.as_int();
  if (v.is_uint() && v.as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(v.as_uint());
  return std::nullopt;
}

inline std::optional<std::uint64_t> u64_field(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

inline const std::string* text_field(const Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

inline PropBuf encode_buf(const Object& m) {
  auto e = encode_value(Value(m));
  if (!e) return nullptr;
  return make_buf(std::move(*e));
}

inline PropBuf relationship_buf(const char* rel) { return encode_buf(Object{{"relationship", Value(rel)}}); }

// Targets of the node's outgoing topology edges, one per edge, newest first;
// nullopt when the id names no node. Takes the topology read lock.
inline std::optional<std::vector<std::string>> outgoing_targets(const DoxalGraph& g, std::string_view id) {
  auto lk = g.lock_read();
  auto n = g.topology().index_of(id);
  if (!n) return std::nullopt;
  std::vector<std::string> out;
  const auto& tg = g.topology().graph;
  for (std::uint32_t e = tg.first_edge(*n, kOutgoing); e != kNoIndex; e = tg.next_edge(e, kOutgoing))
    out.push_back(tg.node_weight(tg.edge_target(e)));
  return out;
}

}  // namespace ov::core::detail
