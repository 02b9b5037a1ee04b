// Per-graph cache of encoded query results. The graph's change counter is
// part of every key, so a change makes older entries unreachable; they
// leave by least-recently-used eviction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ov/codec/msgpack.hpp"

namespace ov::core {

using ResultCacheKey = std::array<std::uint64_t, 4>;

inline constexpr std::uint64_t kResultCacheSeed2 = 0x9E3779B97F4A7C15ull;

// Parses the setting's text: optional '+', then decimal digits, 64 bits.
std::optional<std::uint64_t> parse_cache_capacity(std::string_view text);

class ResultCache {
 public:
  // The capacity of the result_cache_capacity option.
  ResultCache();
  explicit ResultCache(std::uint64_t capacity) : capacity_(capacity) {}

  std::optional<ov::codec::Bytes> get(const ResultCacheKey& key);
  void put(const ResultCacheKey& key, ov::codec::Bytes bytes);
  // Drops every entry; capacity, clock and counters stay.
  void clear();

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t clock() const;
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const ResultCacheKey& k) const {
      std::uint64_t h = 0x243F6A8885A308D3ull;
      for (auto w : k) h = (h ^ w) * 0x100000001B3ull + (h >> 29);
      return std::size_t(h);
    }
  };
  struct Entry {
    ov::codec::Bytes bytes;
    std::uint64_t stamp = 0;
  };

  mutable std::mutex lock_;
  std::unordered_map<ResultCacheKey, Entry, KeyHash> entries_;
  std::uint64_t clock_ = 0;
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

std::optional<ov::codec::Bytes> result_cache_get(ResultCache& c, const ResultCacheKey& key);
void result_cache_put(ResultCache& c, const ResultCacheKey& key, ov::codec::Bytes bytes);
void result_cache_clear(ResultCache& c);

// SipHash-1-3 (keys 0) over seed (8 bytes LE), scope, 0xFF, query length
// (8 bytes LE) and the query bytes.
std::uint64_t result_cache_key_hash(std::uint64_t seed, std::string_view scope, std::string_view query);
// Words 1 and 2 of a key: the hashes with seed 0 and with 0x9E3779B97F4A7C15.
std::pair<std::uint64_t, std::uint64_t> result_cache_key(std::string_view scope, std::string_view query);

}  // namespace ov::core
