// The cache of replies to committed idempotent mutations, so a retried
// request is answered without being applied again. Each server state holds
// its own (ServerState::reply_cache). Thread-safe.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "server/transport/frame.hpp"

namespace ov::server::mutation {

class MutationReplyCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  explicit MutationReplyCache(std::size_t capacity = kDefaultCapacity);

  // A copy of the stored reply, or none.
  std::optional<transport::Response> lookup(const std::string& key) const;
  // Stores or replaces; once the cache holds `capacity` entries nothing more
  // is stored (not even a replacement). Concurrent inserts may overshoot the
  // cap by at most one entry each.
  void insert(std::string key, transport::Response reply);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, transport::Response> map;
  };
  std::size_t shard_of(const std::string& key) const;
  std::size_t capacity_;
  std::uint64_t seed_;
  std::unique_ptr<Shard[]> shards_;
};

// A cache of the default capacity, for a new server state.
std::shared_ptr<MutationReplyCache> make_reply_cache();

}  // namespace ov::server::mutation
