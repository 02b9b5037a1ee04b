// A persistence backend for tests: records what it is asked to record and
// can be made slow or failing.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/persistence/backend.hpp"

namespace transport_test {

namespace pe = ov::server::persistence;

class RecordingBackend final : public pe::PersistenceBackend {
 public:
  std::vector<std::pair<std::string, std::string>> records;  // (key, method name)
  std::optional<std::string> fail_durable;
  ov::Result<std::uint64_t> load_all_graphs(const ov::server::StateHandle&) override { return std::uint64_t(0); }
  ov::Result<std::uint64_t> load_graph_catalog(const ov::server::StateHandle&) override { return std::uint64_t(0); }
  std::chrono::milliseconds checkpoint_delay{0};
  ov::Result<std::uint64_t> checkpoint(const ov::server::StateHandle&) override {
    std::this_thread::sleep_for(checkpoint_delay);
    return std::uint64_t(3);
  }
  void record(std::string_view key, const pe::Method& m) override {
    records.emplace_back(std::string(key), std::string(ov::method::method_name(m.index())));
  }
  ov::Status record_durable(std::string_view key, const pe::Method& m) override {
    if (fail_durable) return ov::Error(*fail_durable);
    record(key, m);
    return {};
  }
  ov::Status register_graph(std::string_view, std::string_view, pe::GraphType) override { return {}; }
  ov::Status purge_graph(std::string_view) override { return {}; }
  ov::Result<std::optional<std::string>> read_node_async(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  ov::Result<std::optional<std::string>> read_node(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  ov::Result<std::optional<pe::GraphContent>> read_graph_dump(std::string_view) override {
    return std::optional<pe::GraphContent>{};
  }
  ov::Result<std::optional<pe::GraphPage>> read_graph_dump_page(std::string_view, const std::optional<pe::PageCursor>&,
                                                                std::uint64_t) override {
    return std::optional<pe::GraphPage>{};
  }
  ov::Status commit_crossmodal(std::string_view, const std::vector<const pe::Method*>&,
                               const std::vector<pe::CrossmodalEmbedding>&, const std::vector<pe::CrossmodalBlobRef>&,
                               const std::vector<pe::CrossmodalMeasurement>&) override {
    return {};
  }
  void shutdown_shard_writers() override {}
  pe::KvsBackend* as_kvs() override { return nullptr; }
};

}  // namespace transport_test
