// Shared fixture: a durable backend in a scratch directory, with helpers to
// write and read nodes of a graph.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ov/method/method.hpp"
#include "server/persistence/kvs_backend/kvs_backend.hpp"
#include "server/persistence/shards/tenant_catalog.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace shards_test {

namespace fs = std::filesystem;
using ov::method::Method;
using ov::server::persistence::KvsBackend;

inline Method add_node(const std::string& id, std::string props = "\x80") {
  return Method::make_AddNode(ov::method::AddNodeParams{id, ov::codec::Bytes(props.begin(), props.end())});
}

// Graph names with known FNV-1a shards for K = 2.
inline std::string graph_on_shard(std::size_t shard, std::size_t k = 2, const std::string& stem = "g") {
  for (int i = 0;; ++i) {
    std::string n = stem + std::to_string(i);
    if (ov::server::persistence::shard_index_for_name(n, k) == shard) return n;
  }
}

class ShardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persist_ = root_ / "data";
  }
  void TearDown() override {
    close();
  }
  // Opens the backend over `persist_`, attaching the catalogue when asked.
  std::shared_ptr<KvsBackend> open(std::uint64_t k, bool catalog) {
    close();
    auto r = KvsBackend::open(persist_.string(), {}, 1024, k);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    b_ = *r;
    if (catalog) {
      EXPECT_TRUE(ov::server::shards::attach_tenant_catalog(*b_, "1"));
    }
    return b_;
  }
  void close() {
    if (b_) b_->shutdown_shard_writers();
    b_.reset();
  }
  void write(const std::string& graph, const std::string& node, std::string props = "\x80") {
    auto s = b_->record_durable(graph, add_node(node, std::move(props)));
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // Stored node ids of the graph on one shard.
  std::vector<std::string> nodes_on(std::size_t shard, const std::string& graph) {
    auto e = b_->export_graph(shard, graph);
    EXPECT_TRUE(e.ok());
    std::vector<std::string> out;
    if (e.ok())
      for (auto& n : e->nodes) out.push_back(n.first);
    return out;
  }

  ov::util::testing::TempDir tmp_{"ov-shards"};
  const fs::path root_ = tmp_.path;
  fs::path persist_;
  std::shared_ptr<KvsBackend> b_;
};

}  // namespace shards_test
