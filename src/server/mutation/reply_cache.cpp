#include "server/mutation/reply_cache.hpp"

#include <functional>
#include <mutex>
#include <random>

namespace ov::server::mutation {

MutationReplyCache::MutationReplyCache(std::size_t capacity)
    : capacity_(capacity), seed_(std::random_device{}()), shards_(std::make_unique<Shard[]>(kShards)) {
  seed_ = (seed_ << 32) ^ std::random_device{}();
}

std::size_t MutationReplyCache::shard_of(const std::string& key) const {
  // Seeded so that outside input cannot aim every key at one shard.
  std::uint64_t h = std::hash<std::string>{}(key) ^ seed_;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h & (kShards - 1));
}

std::optional<transport::Response> MutationReplyCache::lookup(const std::string& key) const {
  const Shard& s = shards_[shard_of(key)];
  std::shared_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

std::size_t MutationReplyCache::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lk(shards_[i].mu);
    n += shards_[i].map.size();
  }
  return n;
}

void MutationReplyCache::insert(std::string key, transport::Response reply) {
  if (size() >= capacity_) return;
  Shard& s = shards_[shard_of(key)];
  std::unique_lock lk(s.mu);
  s.map.insert_or_assign(std::move(key), std::move(reply));
}

std::shared_ptr<MutationReplyCache> make_reply_cache() { return std::make_shared<MutationReplyCache>(); }

}  // namespace ov::server::mutation
