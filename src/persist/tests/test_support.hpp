#pragma once
#include "ov/util/testing/temp_dir.hpp"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "ov/core/graph.hpp"
#include "ov/core/registry/access.hpp"
#include "ov/method/method.hpp"
#include "persist/snapshot.hpp"

namespace ov::persist::testing {

using TempDir = ov::util::testing::TempDir;

// A registry stand-in: name → (type, graph).
class FakeHost : public PersistHost {
 public:
  explicit FakeHost(std::optional<std::string> dir) : dir_(std::move(dir)) {}
  std::optional<std::string> persist_dir() const override { return dir_; }
  std::vector<CatalogGraph> list_graphs() const override {
    std::vector<CatalogGraph> out;
    for (const auto& [n, e] : graphs) out.push_back({n, e.first, e.second});
    return out;
  }
  std::shared_ptr<ov::core::DoxalGraph> ensure_graph(const std::string& name, GraphType type) override {
    auto it = graphs.find(name);
    if (it == graphs.end()) it = graphs.emplace(name, std::make_pair(type, ov::core::DoxalGraph::create())).first;
    return it->second.second;
  }
  std::map<std::string, std::pair<GraphType, std::shared_ptr<ov::core::DoxalGraph>>> graphs;

 private:
  std::optional<std::string> dir_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void append_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

inline ov::method::Method add_node(std::string id, std::vector<std::uint8_t> props = {0x80}) {
  return ov::method::Method::make_AddNode(ov::method::AddNodeParams{.node_id = std::move(id), .properties_msgpack = std::move(props)});
}
inline ov::method::Method add_edge(std::string s, std::string t) {
  return ov::method::Method::make_AddEdge(
      ov::method::AddEdgeParams{.source_id = std::move(s), .target_id = std::move(t), .properties_msgpack = {0x80}});
}
// One framed record of a request.
inline std::string frame(std::string_view payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>(n >> 24)};
  out.append(payload);
  return out;
}

}  // namespace ov::persist::testing
