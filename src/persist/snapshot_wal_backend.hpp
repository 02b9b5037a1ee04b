// The snapshot-and-log store behind the server's persistence interface.
// Start-up builds it with the log writer and a way to reach the registry
// and the persistence directory of the server state.
#pragma once

#include <functional>
#include <memory>

#include "persist/store.hpp"
#include "server/persistence/backend.hpp"

namespace ov::persist {

using HostFactory = std::function<std::unique_ptr<PersistHost>(const ov::server::StateHandle&)>;

class SnapshotWalBackend final : public ov::server::persistence::PersistenceBackend {
 public:
  SnapshotWalBackend(std::filesystem::path dir, std::shared_ptr<WalService> wal, HostFactory hosts);

  // Graph files are named by this key (never by sanitizing the name
  // directly): it keeps names that sanitize alike apart.
  std::string graph_key(const std::string& name) { return store_.graph_key(name); }
  SnapshotWalStore& store() { return store_; }

  ov::Result<std::uint64_t> load_all_graphs(const ov::server::StateHandle& state) override;
  ov::Result<std::uint64_t> load_graph_catalog(const ov::server::StateHandle& state) override;
  ov::Result<std::uint64_t> checkpoint(const ov::server::StateHandle& state) override;
  void record(std::string_view graph_key, const ov::server::persistence::Method& mutation) override;
  // Waits until the record is on stable storage.
  ov::Status record_durable(std::string_view graph_key, const ov::server::persistence::Method& mutation) override;
  ov::Status register_graph(std::string_view graph_key, std::string_view name,
                            ov::server::persistence::GraphType type) override;
  ov::Status purge_graph(std::string_view graph_key) override;
  ov::Result<std::optional<std::string>> read_node_async(std::string_view, std::string_view) override;
  ov::Result<std::optional<std::string>> read_node(std::string_view, std::string_view) override;
  ov::Result<std::optional<ov::server::persistence::GraphContent>> read_graph_dump(std::string_view) override;
  ov::Result<std::optional<ov::server::persistence::GraphPage>> read_graph_dump_page(
      std::string_view, const std::optional<ov::server::persistence::PageCursor>&, std::uint64_t) override;
  ov::Status commit_crossmodal(std::string_view graph_key,
                               const std::vector<const ov::server::persistence::Method*>& ops,
                               const std::vector<ov::server::persistence::CrossmodalEmbedding>& embeddings,
                               const std::vector<ov::server::persistence::CrossmodalBlobRef>& blob_refs,
                               const std::vector<ov::server::persistence::CrossmodalMeasurement>& measurements) override;
  void shutdown_shard_writers() override;
  ov::server::persistence::KvsBackend* as_kvs() override { return nullptr; }

  std::string graph_key_for(std::string_view graph_name) override { return store_.graph_key(std::string(graph_name)); }
  // A graph's log holds its records in ticket order.
  bool orders_records() const override { return store_.wal() != nullptr; }
  bool syncs_each_record() const override {
    return store_.wal() != nullptr && store_.wal()->policy().kind == WalFsyncKind::Each;
  }
  WalTicket take_ticket(std::string_view graph_name) override;
  std::optional<std::string> write_refusal(std::string_view graph_key) const override;
  void record_ordered(WalTicket ticket, std::string_view graph_key,
                      const ov::server::persistence::Method& mutation) override;
  ov::Status record_durable_ordered(WalTicket ticket, std::string_view graph_key,
                                    const ov::server::persistence::Method& mutation) override;
  void record_durable_ordered_then(WalTicket ticket, std::string_view graph_key,
                                   const ov::server::persistence::Method& mutation,
                                   std::function<void(ov::Status)> done) override;
  // The records one after another in the graph's log; a torn tail can still
  // cut them. Embeddings, blob references and measurements are refused.
  ov::Status record_txn_ordered(WalTicket ticket, std::string_view graph_key,
                                const std::vector<const ov::server::persistence::Method*>& ops,
                                const std::vector<ov::server::persistence::CrossmodalEmbedding>& embeddings,
                                const std::vector<ov::server::persistence::CrossmodalBlobRef>& blob_refs,
                                const std::vector<ov::server::persistence::CrossmodalMeasurement>& measurements,
                                bool durable) override;
  // Writes the graph's snapshot now and cuts its log.
  ov::Status commit_unjournaled(std::string_view graph_key, std::string_view graph_name,
                                ov::server::persistence::GraphType type,
                                const std::shared_ptr<ov::core::DoxalGraph>& graph,
                                const ov::server::persistence::Method& mutation) override;

 private:
  SnapshotWalStore store_;
  HostFactory hosts_;
};

}  // namespace ov::persist
