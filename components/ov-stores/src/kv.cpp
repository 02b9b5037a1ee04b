#include "ov/stores/kv.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "ov/kvs/kvs.hpp"

namespace ov::stores {

namespace {

constexpr const char* kTable = "kv";

using MemKey = std::pair<std::string, std::string>;

// std::string compares through char_traits<char>, which orders as unsigned
// bytes, so the map order equals the file's.
struct MemStore {
  std::mutex mu;
  std::map<MemKey, std::string, std::less<>> map;
};

struct FileStore {
  kvs::Store db;
  kvs::Table table;
};

std::string pair_key(std::string_view ns, std::string_view key) {
  return kvs::key::Builder(ns.size() + key.size() + 8).str(ns).str(key).take();
}

// The encoded form of every pair of `ns` whose key starts with `prefix`
// begins with this (a text component without its terminator).
std::string scan_prefix_key(std::string_view ns, std::string_view prefix) {
  std::string out = kvs::key::encode_str(ns);
  for (char c : prefix) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The store limits key length, while pairs may be of any length. A pair
// whose encoded key is longer than kDirectMax is kept in a bucket row under
// its first kDirectMax bytes plus one 0x00 byte, holding every such pair
// with that beginning, sorted. No direct key has the bucket keys' length,
// and comparing a bucket key with any other row key gives the same order as
// comparing the full keys, so scans stay in pair order.
constexpr std::size_t kDirectMax = 500;

bool is_bucket_key(std::string_view k) { return k.size() == kDirectMax + 1; }

std::string bucket_key(std::string_view full) {
  std::string k(full.substr(0, kDirectMax));
  k.push_back('\0');
  return k;
}

using Bucket = std::vector<std::pair<std::string, std::string>>;  // (full key, value), sorted

void put_u32(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::string encode_bucket(const Bucket& b) {
  std::string out;
  for (const auto& [k, v] : b) {
    put_u32(out, k.size());
    out += k;
    put_u32(out, v.size());
    out += v;
  }
  return out;
}

Result<Bucket> decode_bucket(std::string_view s) {
  Bucket b;
  auto take = [&](std::string& dst) -> bool {
    if (s.size() < 4) return false;
    std::size_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s[i]);
    s.remove_prefix(4);
    if (s.size() < n) return false;
    dst.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  };
  while (!s.empty()) {
    std::string k, v;
    if (!take(k) || !take(v)) return Error("kv store: malformed long-key row in table kv");
    b.emplace_back(std::move(k), std::move(v));
  }
  return b;
}

Result<std::optional<std::string>> file_get(const kvs::Txn& t, const kvs::Table& tb, const std::string& full) {
  if (full.size() <= kDirectMax) return t.get(tb, full);
  OV_ASSIGN_OR_RETURN(std::optional<std::string> raw, t.get(tb, bucket_key(full)));
  if (!raw) return std::optional<std::string>();
  OV_ASSIGN_OR_RETURN(Bucket b, decode_bucket(*raw));
  auto it = std::lower_bound(b.begin(), b.end(), full, [](const auto& e, const std::string& k) { return e.first < k; });
  if (it == b.end() || it->first != full) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

// Stores (value) or removes (none) the pair; returns whether it existed.
Result<bool> file_set(kvs::WriteTxn& w, const kvs::Table& tb, const std::string& full,
                      const std::optional<std::string_view>& value) {
  if (full.size() <= kDirectMax) {
    if (value) {
      OV_TRY(w.put(tb, full, *value));
      return true;
    }
    return w.del(tb, full);
  }
  const std::string bk = bucket_key(full);
  OV_ASSIGN_OR_RETURN(std::optional<std::string> raw, w.get(tb, bk));
  Bucket b;
  if (raw) {
    OV_ASSIGN_OR_RETURN(b, decode_bucket(*raw));
  }
  auto it = std::lower_bound(b.begin(), b.end(), full, [](const auto& e, const std::string& k) { return e.first < k; });
  bool existed = it != b.end() && it->first == full;
  if (value) {
    if (existed) {
      it->second.assign(*value);
    } else {
      b.emplace(it, full, std::string(*value));
    }
  } else if (existed) {
    b.erase(it);
  } else {
    return false;
  }
  if (b.empty()) {
    OV_TRY(w.del(tb, bk));
  } else {
    OV_TRY(w.put(tb, bk, encode_bucket(b)));
  }
  return existed;
}

}  // namespace

struct KvStore::Impl {
  std::unique_ptr<MemStore> mem;
  std::unique_ptr<FileStore> file;
};

bool KvStore::in_memory() const { return impl_ && impl_->mem != nullptr; }

Result<KvStore> open_kv_store(const std::optional<std::string>& dir) {
  auto impl = std::make_shared<KvStore::Impl>();
  if (!dir) {
    impl->mem = std::make_unique<MemStore>();
    return KvStore(std::move(impl));
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Error(ec.message());
  kvs::Options opt;
  opt.tables.push_back({kTable, true});
  OV_ASSIGN_OR_RETURN(kvs::Store db, kvs::Store::open((std::filesystem::path(*dir) / "kv.kvs").string(), opt));
  OV_ASSIGN_OR_RETURN(kvs::Table t, db.table(kTable));
  impl->file = std::make_unique<FileStore>(FileStore{std::move(db), std::move(t)});
  return KvStore(std::move(impl));
}

Result<std::optional<std::string>> kv_get(const KvStore& s, std::string_view ns, std::string_view key) {
  auto& x = s.impl();
  if (x.mem) {
    std::lock_guard<std::mutex> g(x.mem->mu);
    auto it = x.mem->map.find(MemKey(ns, key));
    if (it == x.mem->map.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  auto k = pair_key(ns, key);
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, x.file->db.begin_read());
  return file_get(r, x.file->table, k);
}

Status kv_put(const KvStore& s, std::string_view ns, std::string_view key, std::string value) {
  auto& x = s.impl();
  if (x.mem) {
    std::lock_guard<std::mutex> g(x.mem->mu);
    x.mem->map.insert_or_assign(MemKey(ns, key), std::move(value));
    return {};
  }
  auto k = pair_key(ns, key);
  OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, x.file->db.begin_write());
  OV_TRY(file_set(w, x.file->table, k, std::string_view(value)));
  return w.commit(kvs::Durability::Immediate);
}

Result<bool> kv_delete_keys(const KvStore& s, std::string_view ns, std::string_view key) {
  auto& x = s.impl();
  if (x.mem) {
    std::lock_guard<std::mutex> g(x.mem->mu);
    auto it = x.mem->map.find(MemKey(ns, key));
    if (it == x.mem->map.end()) return false;
    x.mem->map.erase(it);
    return true;
  }
  auto k = pair_key(ns, key);
  OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, x.file->db.begin_write());
  OV_ASSIGN_OR_RETURN(bool existed, file_set(w, x.file->table, k, std::nullopt));
  OV_TRY(w.commit(kvs::Durability::Immediate));
  return existed;
}

Result<KvEntries> kv_scan_prefix(const KvStore& s, std::string_view ns, std::string_view prefix,
                                 std::uint64_t limit) {
  auto& x = s.impl();
  KvEntries out;
  if (x.mem) {
    std::lock_guard<std::mutex> g(x.mem->mu);
    for (auto it = x.mem->map.lower_bound(MemKey(ns, prefix)); it != x.mem->map.end(); ++it) {
      if (it->first.first != ns || !starts_with(it->first.second, prefix)) break;
      out.emplace_back(it->first.second, it->second);
      if (limit != 0 && out.size() >= limit) break;
    }
    return out;
  }
  OV_ASSIGN_OR_RETURN(kvs::ReadTxn r, x.file->db.begin_read());
  Status inner;
  // Appends one stored pair; false ends the scan.
  auto take = [&](std::string_view full, std::string_view v) {
    kvs::key::Reader rd(full);
    auto kns = rd.str();
    auto kkey = rd.str();
    if (!kns.ok() || !kkey.ok()) {
      inner = Error("kv store: malformed key in table kv");
      return false;
    }
    if (*kns != ns || !starts_with(*kkey, prefix)) return false;
    out.emplace_back(std::move(kkey).value(), std::string(v));
    return !(limit != 0 && out.size() >= limit);
  };
  auto row = [&](std::string_view k, std::string_view v) {
    if (!is_bucket_key(k)) return take(k, v);
    auto b = decode_bucket(v);
    if (!b.ok()) {
      inner = b.error();
      return false;
    }
    for (const auto& [full, val] : *b) {
      if (!take(full, val)) return false;
    }
    return true;
  };
  const std::string start = scan_prefix_key(ns, prefix);
  if (start.size() > kDirectMax) {
    // Only long pairs can match, and all of them share one bucket.
    OV_ASSIGN_OR_RETURN(std::optional<std::string> raw, r.get(x.file->table, bucket_key(start)));
    if (raw) {
      OV_ASSIGN_OR_RETURN(Bucket b, decode_bucket(*raw));
      for (const auto& [full, val] : b) {
        if (!starts_with(full, start)) continue;
        if (!take(full, val)) break;
      }
    }
    OV_TRY(inner);
    return out;
  }
  OV_TRY(r.scan(x.file->table, kvs::Range::with_prefix(start), row));
  OV_TRY(inner);
  return out;
}

Result<bool> kv_compare_and_set(const KvStore& s, std::string_view ns, std::string_view key,
                                std::optional<std::string_view> expected,
                                std::optional<std::string> new_value) {
  auto matches = [&](const std::string* cur) {
    if (!cur) return !expected.has_value();
    return expected.has_value() && *expected == *cur;
  };
  auto& x = s.impl();
  if (x.mem) {
    std::lock_guard<std::mutex> g(x.mem->mu);
    auto it = x.mem->map.find(MemKey(ns, key));
    if (!matches(it == x.mem->map.end() ? nullptr : &it->second)) return false;
    if (!new_value) {
      if (it != x.mem->map.end()) x.mem->map.erase(it);
    } else if (it != x.mem->map.end()) {
      it->second = std::move(*new_value);
    } else {
      x.mem->map.emplace(MemKey(ns, key), std::move(*new_value));
    }
    return true;
  }
  auto k = pair_key(ns, key);
  OV_ASSIGN_OR_RETURN(kvs::WriteTxn w, x.file->db.begin_write());
  OV_ASSIGN_OR_RETURN(std::optional<std::string> cur, file_get(w, x.file->table, k));
  if (!matches(cur ? &*cur : nullptr)) {
    w.abort();
    return false;
  }
  if (!new_value) {
    OV_TRY(file_set(w, x.file->table, k, std::nullopt));
  } else {
    OV_TRY(file_set(w, x.file->table, k, std::string_view(*new_value)));
  }
  OV_TRY(w.commit(kvs::Durability::Immediate));
  return true;
}

}  // namespace ov::stores
