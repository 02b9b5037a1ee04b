// General-purpose key-value store: opaque byte values under a
// (namespace, key) pair of byte strings, ordered by namespace and then key,
// byte-wise. File-backed (`kv.kvs`, table `kv`, every write committed
// durably before it returns) or in memory. Handles are shared and safe to
// use from many threads without outer locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::stores {

class KvStore {
 public:
  struct Impl;
  KvStore() = default;
  explicit KvStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  bool valid() const { return impl_ != nullptr; }
  bool in_memory() const;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using KvEntries = std::vector<std::pair<std::string, std::string>>;

// Without a directory: an empty in-memory store. With one: creates it and
// its parents, opens or creates `kv.kvs` in it and makes sure table `kv`
// exists.
Result<KvStore> open_kv_store(const std::optional<std::string>& dir);

Result<std::optional<std::string>> kv_get(const KvStore& s, std::string_view ns, std::string_view key);
Status kv_put(const KvStore& s, std::string_view ns, std::string_view key, std::string value);
// True when the pair existed.
Result<bool> kv_delete_keys(const KvStore& s, std::string_view ns, std::string_view key);
// Entries of the namespace whose key starts with `prefix`, ascending, at
// most `limit` of them (0: no limit). Keys come back without the namespace.
Result<KvEntries> kv_scan_prefix(const KvStore& s, std::string_view ns, std::string_view prefix,
                                 std::uint64_t limit);
// Applies `new_value` (none: delete) only when the current state equals
// `expected` (none: absent); returns whether it applied.
Result<bool> kv_compare_and_set(const KvStore& s, std::string_view ns, std::string_view key,
                                std::optional<std::string_view> expected,
                                std::optional<std::string> new_value);

}  // namespace ov::stores
