#include "server/persistence/shards/backup.hpp"
#include "ov/codec/json.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "ov/util/durable_file.hpp"
#include "ov/util/log.hpp"

namespace ov::server::shards {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvane::server::persistence::kvs_backend";
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

std::string json_string(std::string_view s) {
  std::string out;
  ov::codec::append_json_string(out, s);
  return out;
}

constexpr std::array<const char*, 12> kMembers = {"format_version", "engine_version", "shard_count", "timestamp",
                                                  "label",          "graphs",         "nodes",       "edges",
                                                  "ledger",         "semantic",       "audit",       "global"};

using Scalar = std::variant<std::uint64_t, std::string>;

// Collects the top-level members of the manifest; unknown members (any
// shape) are skipped, known ones must be scalars of the right kind.
class ManifestSax {
 public:
  std::array<std::optional<Scalar>, 12> values;
  std::string error;
  bool array_form = false;
  std::size_t array_pos = 0;

  bool null() { return scalar_bad("null"); }
  bool boolean(bool) { return scalar_bad("a boolean"); }
  bool number_integer(std::int64_t v) {
    if (v < 0) return scalar_bad("a negative integer");
    return put(Scalar(static_cast<std::uint64_t>(v)));
  }
  bool number_unsigned(std::uint64_t v) { return put(Scalar(v)); }
  bool number_float(double, const std::string&) { return scalar_bad("a number that is not an unsigned integer"); }
  bool string(std::string& s) { return put(Scalar(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return scalar_bad("binary data"); }
  bool start_object(std::size_t) { return open("an object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_array() {
    if (depth_ == 1 && array_form && array_pos != kMembers.size())
      return fail(fmt::format("invalid length {}, expected 12 elements", array_pos));
    return close();
  }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    current_ = -1;
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (k == kMembers[i]) current_ = static_cast<int>(i);
    if (current_ >= 0 && values[current_]) return fail(fmt::format("duplicate field `{}`", k));
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::json::exception& e) {
    if (error.empty()) error = fmt::format("{} at byte {}", e.what(), pos);
    return false;
  }

 private:
  int depth_ = 0;
  int current_ = -1;

  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  int slot() {
    if (depth_ != 1) return -1;
    if (array_form) {
      if (array_pos >= kMembers.size()) return -2;
      return static_cast<int>(array_pos++);
    }
    return current_;
  }
  bool put(Scalar v) {
    if (depth_ == 0) return fail("invalid type: expected a manifest object");
    int s = slot();
    if (s == -2) return fail("invalid length, expected 12 elements");
    if (s < 0) return true;
    const bool wants_text = s == 1 || s == 4;
    if (wants_text != std::holds_alternative<std::string>(v))
      return fail(fmt::format("invalid type for `{}`", kMembers[s]));
    if (s == 0 && std::get<std::uint64_t>(v) > UINT32_MAX)
      return fail(fmt::format("invalid value for `format_version`: {} does not fit u32", std::get<std::uint64_t>(v)));
    values[s] = std::move(v);
    return true;
  }
  bool scalar_bad(const char* what) {
    if (depth_ == 0) return fail("invalid type: expected a manifest object");
    int s = slot();
    if (s == -2) return fail("invalid length, expected 12 elements");
    if (s < 0) return true;
    return fail(fmt::format("invalid type: {} for `{}`", what, kMembers[s]));
  }
  bool open(const char* what) {
    if (depth_ == 0) {
      array_form = std::string_view(what) == "an array";
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      int s = slot();
      if (s == -2) return fail("invalid length, expected 12 elements");
      if (s >= 0) return fail(fmt::format("invalid type: {} for `{}`", what, kMembers[s]));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

}  // namespace

std::string manifest_json(const BackupManifest& m) {
  std::string out = "{\n";
  auto num = [&](const char* k, std::uint64_t v, bool last = false) {
    out += fmt::format("  \"{}\": {}{}", k, v, last ? "\n" : ",\n");
  };
  num("format_version", m.format_version);
  out += fmt::format("  \"engine_version\": {},\n", json_string(m.engine_version));
  num("shard_count", m.shard_count);
  num("timestamp", m.timestamp);
  out += fmt::format("  \"label\": {},\n", json_string(m.label));
  num("graphs", m.graphs);
  num("nodes", m.nodes);
  num("edges", m.edges);
  num("ledger", m.ledger);
  num("semantic", m.semantic);
  num("audit", m.audit);
  num("global", m.global, true);
  out += "}";
  return out;
}

Result<BackupManifest> parse_manifest(std::string_view text) {
  ManifestSax sax;
  bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (!sax.values[i]) return Error(fmt::format("missing field `{}`", kMembers[i]));
  auto u = [&](std::size_t i) { return std::get<std::uint64_t>(*sax.values[i]); };
  auto s = [&](std::size_t i) { return std::get<std::string>(*sax.values[i]); };
  BackupManifest m;
  m.format_version = static_cast<std::uint32_t>(u(0));
  m.engine_version = s(1);
  m.shard_count = u(2);
  m.timestamp = u(3);
  m.label = s(4);
  m.graphs = u(5);
  m.nodes = u(6);
  m.edges = u(7);
  m.ledger = u(8);
  m.semantic = u(9);
  m.audit = u(10);
  m.global = u(11);
  return m;
}

Result<std::uint64_t> copy_global_tables(const kvs::ReadTxn& snapshot, kvs::WriteTxn& bundle) {
  std::vector<kvs::Table> out;
  for (const char* t : kGlobalTables) {
    OV_ASSIGN_OR_RETURN(kvs::Table tab, bundle.open_table(t, true));
    out.push_back(tab);
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto tab = snapshot.find_table(kGlobalTables[i]);
    if (!tab.ok() || !*tab) continue;
    Status inner;
    OV_TRY(snapshot.scan(**tab, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
      inner = bundle.put(out[i], k, v);
      if (!inner.ok()) return false;
      ++count;
      return true;
    }));
    OV_TRY(inner);
  }
  return count;
}

Result<BackupSummary> online_backup(persistence::KvsBackend& backend, const std::string& bundle_dir,
                                    const std::string& engine_version, std::uint64_t timestamp,
                                    const std::string& label) {
  std::error_code ec;
  fs::create_directories(bundle_dir, ec);
  if (ec) return Error(ec.message());
  const std::size_t k = backend.shard_count();
  BackupSummary sum;
  sum.shards = k;
  for (std::size_t i = 0; i < k; ++i) {
    std::optional<kvs::Store> live = backend.shard_store(i);
    if (!live) return Error("kvs writer thread is gone");
    const std::string path = (fs::path(bundle_dir) / (k >= 2 ? fmt::format("graph-{}.kvs", i) : "graph.kvs")).string();
    if (fs::exists(fs::symlink_status(path, ec)))
      return Error(fmt::format("bundle shard file already exists: {} (refusing to overwrite)", path));
    if (is_live_shard_file(path)) return Error(fmt::format("refusing to write the live shard file {}", path));
    OV_ASSIGN_OR_RETURN(kvs::ReadTxn snap, live->begin_read());
    auto created = kvs::Store::open(path);
    if (!created.ok()) return Error(fmt::format("create {}: {}", path, created.message()));
    kvs::Store bundle = std::move(*created);
    OV_ASSIGN_OR_RETURN(kvs::WriteTxn wt, bundle.begin_write());
    std::map<std::string, kvs::Table> out;
    for (const char* t : kGraphTablesCreate) {
      OV_ASSIGN_OR_RETURN(kvs::Table tab, wt.open_table(t, true));
      out.emplace(t, tab);
    }
    std::map<std::string, std::uint64_t> counts;
    for (const char* t : {"graph_meta", "nodes", "edges", "ledger", "semantic_store", "audit_chain"}) {
      auto tab = snap.find_table(t);
      if (!tab.ok() || !*tab) continue;
      Status inner;
      std::uint64_t& n = counts[t];
      OV_TRY(snap.scan(**tab, kvs::Range::all(), [&](std::string_view key, std::string_view v) {
        inner = wt.put(out.at(t), key, v);
        if (!inner.ok()) return false;
        ++n;
        return true;
      }));
      OV_TRY(inner);
    }
    std::uint64_t global = 0;
    if (i == 0) {
      OV_ASSIGN_OR_RETURN(global, copy_global_tables(snap, wt));
    }
    OV_TRY(wt.commit(kvs::Durability::Immediate));
    snap.end();
    sum.graphs += counts["graph_meta"];
    sum.nodes += counts["nodes"];
    sum.edges += counts["edges"];
    sum.ledger += counts["ledger"];
    sum.semantic += counts["semantic_store"];
    sum.audit += counts["audit_chain"];
    sum.global += global;
  }
  BackupManifest m;
  m.engine_version = engine_version;
  m.shard_count = k;
  m.timestamp = timestamp;
  m.label = label;
  m.graphs = sum.graphs;
  m.nodes = sum.nodes;
  m.edges = sum.edges;
  m.ledger = sum.ledger;
  m.semantic = sum.semantic;
  m.audit = sum.audit;
  m.global = sum.global;
  // Written to a temporary file and renamed, so a crash never leaves a
  // half-written manifest that would mark a bundle complete.
  OV_TRY(ov::util::replace_file_durably(fs::path(bundle_dir) / "MANIFEST.json", manifest_json(m)));
  log::info(kTarget, "online backup complete: {} shards, {} graphs -> {}", k, sum.graphs, bundle_dir);
  return sum;
}

Result<BackupManifest> read_bundle_manifest(const std::string& bundle_dir) {
  const fs::path path = fs::path(bundle_dir) / "MANIFEST.json";
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Error(fmt::format("read bundle manifest {}: {}", path.string(), ec.message()));
  if (size > kMaxManifestBytes)
    return Error(fmt::format("read bundle manifest {}: file larger than {} bytes", path.string(), kMaxManifestBytes));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return Error(fmt::format("read bundle manifest {}: read error", path.string()));
  auto m = parse_manifest(text);
  if (!m.ok()) return Error(fmt::format("parse bundle manifest: {}", m.message()));
  if (m->format_version > BUNDLE_FORMAT_VERSION)
    return Error(fmt::format("bundle format version {} is newer than this build understands ({})", m->format_version,
                             BUNDLE_FORMAT_VERSION));
  return m;
}

Result<RestoreOutcome> restore_bundle(const std::string& bundle_dir, const std::string& dest_dir,
                                      std::optional<std::uint64_t> shard_override) {
  OV_ASSIGN_OR_RETURN(BackupManifest m, read_bundle_manifest(bundle_dir));
  std::uint64_t k = shard_override ? *shard_override : m.shard_count;
  if (k == 0) k = 1;
  OV_ASSIGN_OR_RETURN(MigrationReport rep, migrate_shard_files(bundle_dir, dest_dir, k));
  return RestoreOutcome{std::move(m), k, rep};
}

}  // namespace ov::server::shards
