#include "persist/snapshot_wal_backend.hpp"

#include "ov/core/registry/access.hpp"
#include "ov/method/method.hpp"
#include "persist/replay.hpp"

namespace ov::persist {

SnapshotWalBackend::SnapshotWalBackend(std::filesystem::path dir, std::shared_ptr<WalService> wal, HostFactory hosts)
    : store_(std::move(dir), std::move(wal)), hosts_(std::move(hosts)) {}

ov::Result<std::uint64_t> SnapshotWalBackend::load_all_graphs(const ov::server::StateHandle& state) {
  auto host = hosts_(state);
  if (!host) return std::uint64_t{0};
  return store_.load(*host);
}

ov::Result<std::uint64_t> SnapshotWalBackend::load_graph_catalog(const ov::server::StateHandle& state) {
  return load_all_graphs(state);
}

ov::Result<std::uint64_t> SnapshotWalBackend::checkpoint(const ov::server::StateHandle& state) {
  auto host = hosts_(state);
  if (!host) return std::uint64_t{0};
  return store_.checkpoint(*host);
}

void SnapshotWalBackend::record(std::string_view graph_key, const ov::server::persistence::Method& mutation) {
  store_.record(graph_key, mutation);
}

ov::Status SnapshotWalBackend::record_durable(std::string_view graph_key,
                                              const ov::server::persistence::Method& mutation) {
  return store_.record_durable(graph_key, mutation);
}

ov::Status SnapshotWalBackend::register_graph(std::string_view, std::string_view name,
                                              ov::server::persistence::GraphType type) {
  return store_.register_graph(std::string(name), type);
}

ov::Status SnapshotWalBackend::purge_graph(std::string_view graph_key) {
  return store_.purge_graph(std::string(graph_key));
}

ov::Result<std::optional<std::string>> SnapshotWalBackend::read_node_async(std::string_view, std::string_view) {
  return std::optional<std::string>{};
}
ov::Result<std::optional<std::string>> SnapshotWalBackend::read_node(std::string_view, std::string_view) {
  return std::optional<std::string>{};
}
ov::Result<std::optional<ov::server::persistence::GraphContent>> SnapshotWalBackend::read_graph_dump(std::string_view) {
  return std::optional<ov::server::persistence::GraphContent>{};
}
ov::Result<std::optional<ov::server::persistence::GraphPage>> SnapshotWalBackend::read_graph_dump_page(
    std::string_view, const std::optional<ov::server::persistence::PageCursor>&, std::uint64_t) {
  return std::optional<ov::server::persistence::GraphPage>{};
}

ov::Status SnapshotWalBackend::commit_crossmodal(
    std::string_view graph_key, const std::vector<const ov::server::persistence::Method*>& ops,
    const std::vector<ov::server::persistence::CrossmodalEmbedding>& embeddings,
    const std::vector<ov::server::persistence::CrossmodalBlobRef>& blob_refs,
    const std::vector<ov::server::persistence::CrossmodalMeasurement>& measurements) {
  if (!embeddings.empty() || !blob_refs.empty() || !measurements.empty())
    return ov::Error(ov::server::persistence::kCrossmodalNeedsKvs);
  for (const auto* op : ops)
    if (op != nullptr && is_logged_write(*op)) store_.record(graph_key, *op);
  return {};
}

ov::Status SnapshotWalBackend::record_txn_ordered(
    WalTicket ticket, std::string_view graph_key, const std::vector<const ov::server::persistence::Method*>& ops,
    const std::vector<ov::server::persistence::CrossmodalEmbedding>& embeddings,
    const std::vector<ov::server::persistence::CrossmodalBlobRef>& blob_refs,
    const std::vector<ov::server::persistence::CrossmodalMeasurement>& measurements, bool durable) {
  if (!embeddings.empty() || !blob_refs.empty() || !measurements.empty())
    return ov::Error(ov::server::persistence::kCrossmodalNeedsKvs);
  const auto& wal = store_.wal();
  if (!wal) {
    if (durable) return ov::Error("no write-ahead log: the write cannot be made durable");
    return {};
  }
  std::vector<WalBytes> payloads;
  for (const auto* op : ops) {
    if (op == nullptr || !is_logged_write(*op)) continue;
    WalBytes payload = encode_wal_payload(*op);
    if (payload.empty()) return ov::Error("WAL serialize failed");
    payloads.push_back(std::move(payload));
  }
  if (!ticket.valid()) ticket = wal->take_ticket(std::string(graph_key));
  return wal->append_batch(std::move(ticket), std::move(payloads), durable);
}

void SnapshotWalBackend::shutdown_shard_writers() { store_.shutdown(); }

std::optional<std::string> SnapshotWalBackend::write_refusal(std::string_view graph_key) const {
  if (!store_.wal()) return std::nullopt;
  return store_.wal()->refused().reason(graph_key);
}

WalTicket SnapshotWalBackend::take_ticket(std::string_view graph_name) {
  return store_.take_ticket(store_.graph_key(std::string(graph_name)));
}

void SnapshotWalBackend::record_ordered(WalTicket ticket, std::string_view graph_key,
                                        const ov::server::persistence::Method& mutation) {
  if (!ticket.valid()) return store_.record(graph_key, mutation);
  store_.record(std::move(ticket), mutation);
}

ov::Status SnapshotWalBackend::record_durable_ordered(WalTicket ticket, std::string_view graph_key,
                                                      const ov::server::persistence::Method& mutation) {
  if (!ticket.valid()) return store_.record_durable(graph_key, mutation);
  return store_.record_durable(std::move(ticket), mutation);
}

void SnapshotWalBackend::record_durable_ordered_then(WalTicket ticket, std::string_view graph_key,
                                                     const ov::server::persistence::Method& mutation,
                                                     std::function<void(ov::Status)> done) {
  if (!ticket.valid()) return done(store_.record_durable(graph_key, mutation));
  store_.record_durable_then(std::move(ticket), mutation, std::move(done));
}

ov::Status SnapshotWalBackend::commit_unjournaled(std::string_view, std::string_view graph_name,
                                                  ov::server::persistence::GraphType type,
                                                  const std::shared_ptr<ov::core::DoxalGraph>& graph,
                                                  const ov::server::persistence::Method&) {
  if (!graph) return ov::Error("the graph is not resident: its state cannot be written");
  ov::Status st = store_.checkpoint_graph(CatalogGraph{std::string(graph_name), type, graph});
  // The write is in memory and not stored: a later record must not build on it.
  if (!st.ok() && store_.wal()) store_.wal()->refuse(store_.graph_key(std::string(graph_name)), st.message());
  return st;
}

}  // namespace ov::persist
