#include "ov/compute/mining/entity_resolution.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

constexpr std::int32_t kMaxPrecision = 65535;
constexpr double kSlack = 1e-12;

using Blocks = std::unordered_map<std::string, std::vector<std::uint64_t>>;

// Visits blocks in byte order of their keys and, within one, every pair
// (a before b in member order).
template <class Score>
std::vector<EntityMatch> match_blocks(const Blocks& blocks, double threshold, Score score) {
  std::vector<std::string_view> keys;
  keys.reserve(blocks.size());
  for (const auto& [k, members] : blocks) keys.push_back(k);
  sort_str_slices(keys);
  std::vector<EntityMatch> out;
  for (std::string_view key : keys) {
    const auto& members = blocks.find(std::string(key))->second;
    for (std::size_t x = 0; x < members.size(); ++x) {
      for (std::size_t y = x + 1; y < members.size(); ++y) {
        const std::uint64_t a = members[x], b = members[y];
        const double s = score(a, b);
        if (s + kSlack >= threshold)
          out.push_back({std::string(key), std::min(a, b), std::max(a, b), s});
      }
    }
  }
  sort_matches_by_similarity(out);
  return out;
}

}  // namespace

std::vector<EntityMatch> resolve_entities_jaccard(const std::vector<std::vector<std::string>>& records,
                                                  const std::vector<std::string>& block_keys, double threshold) {
  const std::size_t n = std::min(records.size(), block_keys.size());
  Blocks blocks;
  for (std::uint64_t i = 0; i < n; ++i) blocks[block_keys[i]].push_back(i);
  // Token sets as sorted distinct views; a pair's intersection is a merge.
  std::vector<std::vector<std::string_view>> sets(n);
  for (std::size_t i = 0; i < n; ++i) {
    sets[i].assign(records[i].begin(), records[i].end());
    std::sort(sets[i].begin(), sets[i].end());
    sets[i].erase(std::unique(sets[i].begin(), sets[i].end()), sets[i].end());
  }
  return match_blocks(blocks, threshold, [&](std::uint64_t a, std::uint64_t b) {
    const auto& sa = sets[a];
    const auto& sb = sets[b];
    if (sa.empty() && sb.empty()) return 0.0;
    std::size_t common = 0;
    for (std::size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
      if (sa[i] < sb[j]) ++i;
      else if (sb[j] < sa[i]) ++j;
      else ++common, ++i, ++j;
    }
    const std::size_t uni = sa.size() + sb.size() - common;
    return static_cast<double>(common) / static_cast<double>(uni);
  });
}

std::string vector_block_key(const std::vector<double>& row, std::int32_t bucket_precision) {
  const double scale = std::pow(10.0, static_cast<double>(bucket_precision));
  const int digits = std::max(bucket_precision, 0);
  std::string key;
  std::vector<char> buf(static_cast<std::size_t>(digits) + 400);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (c) key.push_back(',');
    const double v = std::round(row[c] * scale) / scale;
    if (std::isnan(v)) {
      key += "NaN";
    } else if (std::isinf(v)) {
      key += v < 0 ? "-inf" : "inf";
    } else {
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, digits);
      key.append(buf.data(), res.ptr);
    }
  }
  return key;
}

Result<std::vector<EntityMatch>> resolve_entities_cosine(const std::vector<std::vector<double>>& rows,
                                                         std::int32_t bucket_precision, double threshold) {
  if (bucket_precision > kMaxPrecision) return make_error("mining: bucket_precision must be at most 65535");
  Blocks blocks;
  for (std::uint64_t i = 0; i < rows.size(); ++i) blocks[vector_block_key(rows[i], bucket_precision)].push_back(i);
  std::vector<double> norm2(rows.size(), 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (double x : rows[i]) norm2[i] += x * x;
  return match_blocks(blocks, threshold, [&](std::uint64_t a, std::uint64_t b) {
    const auto& ra = rows[a];
    const auto& rb = rows[b];
    const std::size_t m = std::min(ra.size(), rb.size());
    double dot = 0.0;
    for (std::size_t i = 0; i < m; ++i) dot += ra[i] * rb[i];
    if (norm2[a] == 0.0 || norm2[b] == 0.0) return 0.0;
    return dot / (std::sqrt(norm2[a]) * std::sqrt(norm2[b]));
  });
}

}  // namespace ov::compute
