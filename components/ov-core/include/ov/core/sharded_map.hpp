// A concurrent hash map split into shards, each an ordinary hash map behind
// its own reader-writer lock. A single lookup sees one key's value whole; a
// walk over the map holds one shard at a time, so it is not a snapshot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ov::core {

inline std::size_t default_shard_count() {
  std::size_t n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  n *= 4;
  std::size_t p = 16;
  while (p < n && p < 1024) p <<= 1;
  return p;
}

template <class K, class V, class Hash, class Eq, class Lock = std::shared_mutex>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  explicit ShardedMap(std::size_t shards = default_shard_count()) : hash_() { init(shards); }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Copy of the value under the shard's read lock.
  template <class Q>
  std::optional<V> get(const Q& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Runs f(const V&) under the shard's read lock; false when absent.
  template <class Q, class F>
  bool read(const Q& key, F&& f) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // Runs f(V&) under the shard's write lock; false when absent.
  template <class Q, class F>
  bool update(const Q& key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  // Runs f(V&) on the entry of key, creating it default-constructed first.
  template <class F>
  void upsert(K key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    f(s.map[std::move(key)]);
  }

  void insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(value));
  }

  template <class Q>
  bool erase(const Q& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Removes every entry for which pred(key, value) holds, one shard at a time.
  template <class P>
  std::size_t erase_if(P&& pred) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mu);
      n += std::erase_if(shards_[i].map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }

  // f(const K&, const V&) for every entry, one shard at a time under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      for (const auto& [k, v] : shards_[i].map) f(k, v);
    }
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    for_each([&](const K& k, const V&) { out.push_back(k); });
    return out;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mu);
      shards_[i].map.clear();
    }
  }

 private:
  struct alignas(64) Shard {
    mutable Lock mu;
    Map map;
    explicit Shard(const Hash& h) : map(0, h) {}
  };

  void init(std::size_t shards) {
    std::size_t p = 1;
    while (p < shards) p <<= 1;
    count_ = p;
    shift_ = 64;
    while ((std::size_t(1) << (64 - shift_)) < p) --shift_;
    auto* raw = static_cast<Shard*>(::operator new[](sizeof(Shard) * p, std::align_val_t(64)));
    for (std::size_t i = 0; i < p; ++i) new (&raw[i]) Shard(hash_);
    shards_ = std::unique_ptr<Shard[], Deleter>(raw, Deleter{p});
  }

  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[index_of(key)];
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[index_of(key)];
  }
  template <class Q>
  std::size_t index_of(const Q& key) const {
    if (count_ == 1) return 0;
    // The high bits pick the shard; the inner map uses the low bits.
    return std::size_t((std::uint64_t(hash_(key)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  struct Deleter {
    std::size_t n;
    void operator()(Shard* p) const {
      for (std::size_t i = 0; i < n; ++i) p[i].~Shard();
      ::operator delete[](p, std::align_val_t(64));
    }
  };

  Hash hash_;
  std::size_t count_ = 1;
  unsigned shift_ = 64;
  std::unique_ptr<Shard[], Deleter> shards_;
};

}  // namespace ov::core
