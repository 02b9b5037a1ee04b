#include "server/handlers/txn/txn.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>

#include "ov/core/graph.hpp"
#include "ov/util/siphash.hpp"
#include "ov/util/text.hpp"

namespace ov::server {

namespace txn {

namespace {

std::string_view trim(std::string_view s) { return ov::util::trim_unicode_ws(s); }

struct HashKeys {
  std::uint64_t k0 = 0, k1 = 0;
};

const HashKeys& hash_keys() {
  static const HashKeys keys = [] {
    if (sodium_init() < 0) std::abort();  // no random source: no keys to trust
    HashKeys k;
    randombytes_buf(&k.k0, sizeof k.k0);
    randombytes_buf(&k.k1, sizeof k.k1);
    return k;
  }();
  return keys;
}

std::string_view as_text(const ov::core::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

Result<TxnIsolation> parse_txn_isolation(const std::optional<std::string>& text) {
  const std::string_view whole = trim(text ? std::string_view(*text) : std::string_view());
  TxnIsolation out;
  if (whole.empty()) return out;
  std::string_view level = whole;
  std::optional<std::string_view> predicate;
  if (auto colon = whole.find(':'); colon != std::string_view::npos) {
    level = trim(whole.substr(0, colon));
    predicate = trim(whole.substr(colon + 1));
  }
  const std::string lower = ov::util::ascii_lower(level);
  if (lower.empty()) return Error("unknown isolation level ''");
  if (lower == "serializable") {
    out.serializable = true;
    if (!predicate || predicate->empty()) return out;
    constexpr std::string_view kLabel = "label=";
    std::string_view label;
    if (predicate->substr(0, kLabel.size()) == kLabel) label = trim(predicate->substr(kLabel.size()));
    if (label.empty())
      return Error("unsupported isolation predicate '" + std::string(*predicate) + "' (expected label=<L>)");
    out.predicate = std::string(label);
    return out;
  }
  if (lower == "snapshot") {
    if (predicate && !predicate->empty())
      return Error("isolation predicate '" + std::string(*predicate) + "' is only valid with serializable");
    return out;
  }
  return Error("unknown isolation level '" + lower + "'");
}

std::uint64_t txn_keyed_hash(std::string_view bytes) {
  const auto& k = hash_keys();
  return ov::util::siphash24(k.k0, k.k1, bytes);
}

std::uint64_t label_fingerprint(const ov::core::DoxalGraph& g, std::string_view label) {
  auto nodes = g.nodes_with_label(label, 0);
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& [id, props] : nodes) {
    const std::uint64_t a = txn_keyed_hash(id);
    std::uint64_t b = txn_keyed_hash(as_text(props));
    b ^= std::rotl(h ^ a, 13);
    h = std::rotl(b, 13);
  }
  return h;
}

std::unique_ptr<Txn> txn_new(const ov::core::DoxalGraph& g, std::string graph_name, std::uint64_t start_version,
                             bool serializable, const std::optional<std::string>& predicate, std::string agent,
                             std::uint64_t now) {
  auto t = std::make_unique<Txn>();
  if (serializable && predicate) t->predicate_locks.push_back({*predicate, label_fingerprint(g, *predicate)});
  t->graph = std::move(graph_name);
  t->agent = std::move(agent);
  t->serializable = serializable;
  t->start_version = start_version;
  t->last_activity_ms = now;
  return t;
}

void txn_record_read(Txn& t, const ov::core::DoxalGraph& g, const std::string& node_id) {
  if (t.read_set.count(node_id)) return;
  ReadSetEntry e;
  if (auto props = g.get_node_properties(node_id)) {
    e.existed = true;
    e.hash = txn_keyed_hash(as_text(*props));
  }
  t.read_set.emplace(node_id, e);
}

bool txn_validate(const Txn& t, const ov::core::DoxalGraph& g) {
  if (g.change_count() == t.start_version) return true;
  for (const auto& [id, seen] : t.read_set) {
    auto now = g.get_node_properties(id);
    if (now.has_value() != seen.existed) return false;
    if (now && txn_keyed_hash(as_text(*now)) != seen.hash) return false;
  }
  if (t.serializable)
    for (const auto& lock : t.predicate_locks)
      if (label_fingerprint(g, lock.label) != lock.fingerprint) return false;
  return true;
}

Status txn_charge(Txn& t, std::uint64_t items, std::uint64_t bytes) {
  if (t.staged_items + items > kMaxStagedItems || t.staged_bytes + bytes > kMaxStagedBytes)
    return Error("transaction staging limit reached: a transaction holds at most " + std::to_string(kMaxStagedItems) +
                 " staged items and " + std::to_string(kMaxStagedBytes) + " staged bytes");
  t.staged_items += items;
  t.staged_bytes += bytes;
  return {};
}

std::string txn_id_text(std::uint64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "txn-%016llx", static_cast<unsigned long long>(number));
  return buf;
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::uint64_t txn_sweep_expired(const StateHandle& state, std::uint64_t ttl_secs, std::uint64_t now) {
  const std::uint64_t ttl_ms =
      ttl_secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : ttl_secs * 1000;
  std::uint64_t n = 0;
  state->try_read([&](const ServerState& s) {
    if (s.txns) n = s.txns->sweep(ttl_ms, now);
  });
  return n;
}

}  // namespace txn

TxnTable::Shard& TxnTable::shard_of(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

TxnTable::TxnPtr TxnTable::find(const std::string& id, std::string_view agent) const {
  Shard& s = shard_of(id);
  std::lock_guard g(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end() || it->second->agent != agent) return nullptr;
  return it->second;
}

TxnTable::TxnPtr TxnTable::take(const std::string& id, std::string_view agent) {
  Shard& s = shard_of(id);
  std::lock_guard g(s.mu);
  auto it = s.map.find(id);
  if (it == s.map.end() || it->second->agent != agent) return nullptr;
  TxnPtr t = std::move(it->second);
  s.map.erase(it);
  std::lock_guard tg(t->mu);
  t->closed = true;
  return t;
}

Result<std::string> TxnTable::begin(const std::string& graph, const std::string& agent, std::uint64_t max_per_graph,
                                    std::uint64_t max_per_agent, std::atomic<std::uint64_t>& counter,
                                    const std::function<std::unique_ptr<txn::Txn>()>& make) {
  std::lock_guard begin_guard(begin_mu_);
  std::uint64_t on_graph = 0, of_agent = 0;
  for (auto& s : shards_) {
    std::lock_guard g(s.mu);
    for (const auto& [id, t] : s.map) {
      // graph and agent never change after creation: no need for the mutex.
      if (t->graph == graph) ++on_graph;
      if (t->agent == agent) ++of_agent;
    }
  }
  if (on_graph >= max_per_graph) return Error("too many open transactions for graph '" + graph + "'");
  if (of_agent >= max_per_agent) return Error("too many open transactions for agent");
  std::unique_ptr<txn::Txn> t = make();
  std::string id = txn::txn_id_text(counter.fetch_add(1) + 1);
  Shard& s = shard_of(id);
  std::lock_guard g(s.mu);
  s.map.emplace(id, TxnPtr(std::move(t)));
  return id;
}

std::uint64_t TxnTable::sweep(std::uint64_t ttl_ms, std::uint64_t now) {
  std::uint64_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard g(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      std::lock_guard tg(it->second->mu);
      const std::uint64_t last = it->second->last_activity_ms;
      const std::uint64_t idle = now > last ? now - last : 0;
      if (idle >= ttl_ms) {
        it->second->closed = true;
        it = s.map.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
  }
  return n;
}

std::size_t TxnTable::size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard g(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace ov::server
