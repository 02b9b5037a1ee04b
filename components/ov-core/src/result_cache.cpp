#include "ov/core/result_cache.hpp"

#include <cstdlib>

#include "ov/util/siphash.hpp"
#include "ov/core/options.hpp"

namespace ov::core {

std::optional<std::uint64_t> parse_cache_capacity(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t result_cache_capacity_from(std::optional<std::string_view> text) {
  if (!text) return 256;
  // Non-UTF-8 text cannot be all digits, so it falls back like any bad text.
  auto v = parse_cache_capacity(*text);
  return v ? *v : 256;
}

ResultCache::ResultCache() : ResultCache(core_options().result_cache_capacity) {}

std::optional<ov::codec::Bytes> ResultCache::get(const ResultCacheKey& key) {
  if (capacity_ == 0) {
    misses_.fetch_add(1);
    return std::nullopt;
  }
  std::optional<ov::codec::Bytes> out;
  {
    std::lock_guard g(lock_);
    ++clock_;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second.stamp = clock_;
      out = it->second.bytes;
    }
  }
  (out ? hits_ : misses_).fetch_add(1);
  return out;
}

void ResultCache::put(const ResultCacheKey& key, ov::codec::Bytes bytes) {
  if (capacity_ == 0) return;
  std::lock_guard g(lock_);
  std::uint64_t stamp = ++clock_;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.bytes = std::move(bytes);
    it->second.stamp = stamp;
    return;
  }
  if (entries_.size() >= capacity_) {
    auto oldest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->second.stamp < oldest->second.stamp) oldest = e;
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{std::move(bytes), stamp});
}

void ResultCache::clear() {
  std::lock_guard g(lock_);
  entries_.clear();
}

std::uint64_t ResultCache::clock() const {
  std::lock_guard g(lock_);
  return clock_;
}

std::size_t ResultCache::size() const {
  std::lock_guard g(lock_);
  return entries_.size();
}

std::optional<ov::codec::Bytes> result_cache_get(ResultCache& c, const ResultCacheKey& key) { return c.get(key); }
void result_cache_put(ResultCache& c, const ResultCacheKey& key, ov::codec::Bytes bytes) {
  c.put(key, std::move(bytes));
}
void result_cache_clear(ResultCache& c) { c.clear(); }

std::uint64_t result_cache_key_hash(std::uint64_t seed, std::string_view scope, std::string_view query) {
  ov::util::SipHasher13 h(0, 0);
  char le[8];
  auto put_le = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) le[i] = char((v >> (8 * i)) & 0xff);
    h.write(std::string_view(le, 8));
  };
  put_le(seed);
  h.write(scope);
  const char ff = char(0xff);
  h.write(std::string_view(&ff, 1));
  put_le(query.size());
  h.write(query);
  return h.finish();
}

std::pair<std::uint64_t, std::uint64_t> result_cache_key(std::string_view scope, std::string_view query) {
  return {result_cache_key_hash(0, scope, query), result_cache_key_hash(kResultCacheSeed2, scope, query)};
}

}  // namespace ov::core
