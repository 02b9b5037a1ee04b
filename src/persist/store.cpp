#include "persist/store.hpp"

#include <fmt/format.h>

#include "ov/core/registry/access.hpp"
#include "ov/method/method.hpp"
#include "ov/util/log.hpp"

namespace ov::persist {
namespace {
constexpr std::string_view kRecordTarget = "orvane::server::persistence::snapshot_wal";

ov::method::GraphType to_method_type(GraphType t) {
  switch (t) {
    case GraphType::Agent: return ov::method::GraphType::Agent;
    case GraphType::Team: return ov::method::GraphType::Team;
    case GraphType::Commons: return ov::method::GraphType::Commons;
    default: return ov::method::GraphType::Global;
  }
}

std::optional<WalBytes> encode_or_warn(std::string_view key, const ov::method::Method& m,
                                       const std::string& trailer = {}) {
  WalBytes payload = encode_wal_payload(m);
  if (payload.empty()) {
    ov::log::warn(kRecordTarget, "WAL serialize failed for '{}': {}", key, "the request cannot be encoded");
    return std::nullopt;
  }
  payload += trailer;
  return payload;
}
}  // namespace

SnapshotWalStore::SnapshotWalStore(std::filesystem::path dir, std::shared_ptr<WalService> wal)
    : dir_(std::move(dir)), wal_(std::move(wal)) {}
SnapshotWalStore::~SnapshotWalStore() = default;

void SnapshotWalStore::record(std::string_view graph_key, const ov::method::Method& m) {
  wal_record_mutation(wal_, graph_key, m);
}

ov::Status SnapshotWalStore::record_durable(std::string_view graph_key, const ov::method::Method& m) {
  if (!wal_) return ov::Error("no write-ahead log: the write cannot be made durable");
  auto payload = encode_or_warn(graph_key, m);
  if (!payload) return ov::Error(fmt::format("WAL serialize failed for '{}'", graph_key));
  return wal_->append_durable(std::string(graph_key), std::move(*payload));
}

WalTicket SnapshotWalStore::take_ticket(const std::string& graph_key) {
  if (!wal_) return {};
  return wal_->take_ticket(graph_key);
}

void SnapshotWalStore::record(WalTicket ticket, const ov::method::Method& m) {
  if (!wal_ || !ticket.valid()) return;
  auto payload = encode_or_warn("", m, ticket.trailer());
  if (!payload) return;  // the ticket's destructor releases its place
  wal_->append(std::move(ticket), std::move(*payload));
}

ov::Status SnapshotWalStore::record_durable(WalTicket ticket, const ov::method::Method& m) {
  if (!wal_) return ov::Error("no write-ahead log: the write cannot be made durable");
  if (!ticket.valid()) return ov::Error("the write has no place in the log order");
  auto payload = encode_or_warn("", m, ticket.trailer());
  if (!payload) return ov::Error("WAL serialize failed");
  return wal_->append_durable(std::move(ticket), std::move(*payload));
}

void SnapshotWalStore::record_durable_then(WalTicket ticket, const ov::method::Method& m,
                                           std::function<void(ov::Status)> done) {
  if (!wal_ || !ticket.valid()) return done(record_durable(std::move(ticket), m));
  auto payload = encode_or_warn("", m, ticket.trailer());
  if (!payload) return done(ov::Error("WAL serialize failed"));
  wal_->append_durable_then(std::move(ticket), std::move(*payload), std::move(done));
}

ov::Status SnapshotWalStore::register_graph(const std::string& name, GraphType type) {
  const std::string key = keys_.key_for(name);
  if (!wal_) return {};
  ov::method::Method m =
      ov::method::Method::make_CreateGraph(ov::method::CreateGraphParams{.graph_name = name, .graph_type = to_method_type(type)});
  auto payload = encode_or_warn(key, m);
  ov::Status st = payload ? wal_->append_durable(key, std::move(*payload))
                          : ov::Status(ov::Error(fmt::format("WAL serialize failed for '{}'", key)));
  if (!st.ok()) {
    // A failed registration leaves no log behind: the graph was not created.
    std::lock_guard g(files_m_);
    if (ov::Status gone = wal_->purge(key); !gone.ok())
      ov::log::warn(kRecordTarget, "WAL purge after a failed registration of '{}' failed: {}", name, gone.message());
    keys_.forget(name);
  }
  return st;
}

ov::Status SnapshotWalStore::purge_graph(const std::string& key) {
  std::lock_guard g(files_m_);
  ov::Status st;
  if (wal_) {
    st = wal_->purge(key);
  } else {
    std::error_code ec;
    std::filesystem::remove(wal_path(dir_, key), ec);
    if (ec) st = ov::Error(ec.message());
  }
  OV_TRY(st);
  OV_TRY(purge_graph_files(dir_, key));
  if (auto name = keys_.name_of(key)) keys_.forget(*name);
  return {};
}

ov::Result<std::uint64_t> SnapshotWalStore::checkpoint(PersistHost& host) {
  std::lock_guard g(files_m_);
  return checkpoint_snapshots(host, wal_, keys_);
}

ov::Status SnapshotWalStore::checkpoint_graph(const CatalogGraph& graph) {
  std::lock_guard g(files_m_);
  return checkpoint_one_graph(dir_, graph, wal_, keys_);
}

ov::Result<std::uint64_t> SnapshotWalStore::load(PersistHost& host) {
  std::lock_guard g(files_m_);
  return load_snapshot(host, keys_);
}

void SnapshotWalStore::shutdown() {
  if (wal_) wal_->shutdown();
}

}  // namespace ov::persist
