#include "server/persistence/shards/shard_migrate.hpp"
#include "ov/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "server/persistence/kvs_backend/kvs_backend.hpp"

namespace ov::server::shards {

namespace fs = std::filesystem;

namespace {

std::mutex live_mu;
std::set<std::string>& live_set() {
  static std::set<std::string> s;
  return s;
}

std::string canonical_text(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : c.string();
}

// Decimal shard number between "graph-" and ".kvs": optional '+', digits only,
// below 2^64.
std::optional<std::uint64_t> shard_number(std::string_view name) {
  if (name.size() <= 10 || name.substr(0, 6) != "graph-" || name.substr(name.size() - 4) != ".kvs") return std::nullopt;
  return ov::util::parse_unsigned_decimal(name.substr(6, name.size() - 10));
}

constexpr const char* kCopyOrder[6] = {"graph_meta", "nodes", "edges", "ledger", "semantic_store", "audit_chain"};

Result<std::string> graph_of_key(std::string_view key) {
  kvs::key::Reader r(key);
  auto g = r.str();
  if (!g.ok()) return Error(fmt::format("undecodable shard key: {}", g.message()));
  return std::move(*g);
}

}  // namespace

void register_live_shard_file(const std::string& path) {
  std::lock_guard l(live_mu);
  live_set().insert(canonical_text(path));
}
void register_live_shard_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) register_live_shard_file(p);
}
bool is_live_shard_file(const std::string& path) {
  std::lock_guard l(live_mu);
  return live_set().count(canonical_text(path)) > 0;
}

Result<std::vector<std::string>> find_shard_files(const std::string& dir) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto n = shard_number(name)) found.emplace_back(*n, it->path().string());
  }
  if (!found.empty()) {
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  fs::path single = fs::path(dir) / "graph.kvs";
  if (fs::exists(single, ec)) return std::vector<std::string>{single.string()};
  return Error(fmt::format("no kvs shard files (graph.kvs / graph-<n>.kvs) found under {}", dir));
}

Result<std::uint64_t> merge_global_tables(const std::vector<kvs::Store>& sources, kvs::WriteTxn& dest) {
  std::vector<kvs::Table> out;
  for (const char* t : kGlobalTables) {
    OV_ASSIGN_OR_RETURN(kvs::Table tab, dest.open_table(t, true));
    out.push_back(tab);
  }
  std::uint64_t count = 0;
  for (const auto& src : sources) {
    OV_ASSIGN_OR_RETURN(kvs::ReadTxn rt, src.begin_read());
    for (std::size_t i = 0; i < 4; ++i) {
      OV_ASSIGN_OR_RETURN(auto tab, rt.find_table(kGlobalTables[i]));
      if (!tab) continue;
      Status inner;
      OV_TRY(rt.scan(*tab, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
        inner = dest.put(out[i], k, v);
        if (!inner.ok()) return false;
        ++count;
        return true;
      }));
      OV_TRY(inner);
    }
  }
  return count;
}

Result<MigrationReport> migrate_shard_files(const std::string& source_dir, const std::string& dest_dir,
                                            std::uint64_t shard_count) {
  OV_ASSIGN_OR_RETURN(std::vector<std::string> sources, find_shard_files(source_dir));
  const std::uint64_t k = std::max<std::uint64_t>(shard_count, 1);
  std::vector<std::string> dests;
  for (std::uint64_t i = 0; i < k; ++i)
    dests.push_back((fs::path(dest_dir) / (shard_count >= 2 ? fmt::format("graph-{}.kvs", i) : "graph.kvs")).string());
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return Error(ec.message());
  for (const auto& d : dests) {
    if (fs::exists(fs::symlink_status(d, ec)))
      return Error(fmt::format("destination shard file already exists: {} (refusing to overwrite)", d));
    if (is_live_shard_file(d)) return Error(fmt::format("refusing to write the live shard file {}", d));
  }
  for (const auto& s : sources)
    if (is_live_shard_file(s)) return Error(fmt::format("refusing to read the live shard file {} (copy a backup bundle instead)", s));

  std::vector<kvs::Store> open;
  for (const auto& s : sources) {
    std::error_code e2;
    if (!fs::is_regular_file(s, e2)) return Error(fmt::format("open source {}: not a regular file", s));
    auto st = kvs::Store::open(s);
    if (!st.ok()) return Error(fmt::format("open source {}: {}", s, st.message()));
    open.push_back(std::move(*st));
  }

  MigrationReport rep;
  rep.source_shards = sources.size();
  rep.shards = k;
  std::set<std::string> graphs;
  for (std::uint64_t i = 0; i < k; ++i) {
    auto st = kvs::Store::open(dests[i]);
    if (!st.ok()) return Error(fmt::format("create dest {}: {}", dests[i], st.message()));
    kvs::Store dest = std::move(*st);
    OV_ASSIGN_OR_RETURN(kvs::WriteTxn wt, dest.begin_write());
    std::map<std::string, kvs::Table> out;
    for (const char* t : kGraphTablesCreate) {
      OV_ASSIGN_OR_RETURN(kvs::Table tab, wt.open_table(t, true));
      out.emplace(t, tab);
    }
    for (const auto& src : open) {
      OV_ASSIGN_OR_RETURN(kvs::ReadTxn rt, src.begin_read());
      for (const char* t : kCopyOrder) {
        OV_ASSIGN_OR_RETURN(auto tab, rt.find_table(t));
        if (!tab) continue;
        const std::string_view name = t;
        std::uint64_t* counter = name == "graph_meta" ? &rep.graphs
                                 : name == "nodes"    ? &rep.nodes
                                 : name == "edges"    ? &rep.edges
                                 : name == "ledger"   ? &rep.ledger
                                 : name == "semantic_store" ? &rep.semantic
                                                            : &rep.audit;
        Status inner;
        OV_TRY(rt.scan(*tab, kvs::Range::all(), [&](std::string_view key, std::string_view v) {
          auto g = graph_of_key(key);
          if (!g.ok()) {
            inner = g.error();
            return false;
          }
          std::uint64_t route = shard_count >= 2 ? persistence::shard_index_for_name(*g, k) : 0;
          if (route != i) return true;
          inner = wt.put(out.at(t), key, v);
          if (!inner.ok()) return false;
          if (name == "graph_meta")
            graphs.insert(std::move(*g));
          else
            ++*counter;
          return true;
        }));
        OV_TRY(inner);
      }
    }
    if (i == 0) {
      OV_ASSIGN_OR_RETURN(std::uint64_t g, merge_global_tables(open, wt));
      rep.global += g;
    }
    OV_TRY(wt.commit(kvs::Durability::Immediate));
  }
  rep.graphs = graphs.size();
  return rep;
}

}  // namespace ov::server::shards
