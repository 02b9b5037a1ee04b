// Embedding store operations beyond the core rows: similarity search (an
// exact data-parallel cosine scan, or the IVF-PQ index from 4,096 rows on),
// the index kept current under adds and removals, its directory form, the
// start-up warm-up and the persisted MessagePack form of a store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ov/ann/ivfpq.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/semantic_store.hpp"
#include "ov/util/result.hpp"

namespace ov::core::registry {

inline constexpr std::uint64_t kAnnMinEmbeddings = 4096;
inline constexpr const char* kSemanticLogTarget = "ov_core::compute::semantic::backend";

struct AnnIndex {
  ov::ann::IvfPqIndex index;
  std::vector<std::string> ids;                              // entry number -> node id
  std::unordered_map<std::string, std::uint64_t> entry_of;   // node id -> live entry
  std::uint64_t dim = 0;
};

using SearchHits = std::vector<std::pair<std::string, float>>;

// ---- index primitives (the caller holds the store's ann lock)
std::uint64_t ann_nlist_for(std::uint64_t n);
std::uint64_t ann_m_for(std::uint64_t dim);
std::optional<AnnIndex> ann_build(const std::vector<std::string>& ids, const std::vector<float>& data,
                                  std::uint64_t dim);
bool ann_add(AnnIndex& a, const std::string& id, const std::vector<float>& v);
bool ann_remove(AnnIndex& a, const std::string& id);
void ann_compact(AnnIndex& a);
SearchHits ann_search(const AnnIndex& a, const std::vector<float>& q, std::uint64_t k);
// The same search restricted to entries whose node id is in `candidates`
// (the filter runs inside the index, so the k nearest candidates come back).
SearchHits ann_search_among(const AnnIndex& a, const std::vector<float>& q, std::uint64_t k,
                            const std::unordered_set<std::string>& candidates);
ov::Status ann_save(const AnnIndex& a, const std::filesystem::path& dir);
ov::Result<AnnIndex> ann_load(const std::filesystem::path& dir);
std::uint64_t ann_tombstones(const AnnIndex& a);

}  // namespace ov::core::registry

namespace ov::core {

struct SemanticAnnState {
  mutable std::shared_mutex ann_lock;
  std::optional<registry::AnnIndex> ann;
  mutable std::shared_mutex count_lock;
  std::uint64_t indexed_count = 0;
  std::atomic<bool> ann_ready{false};
};

}  // namespace ov::core

namespace ov::core::registry {

// ---- store operations. The caller holds the graph's store lock: exclusive
// for add/remove, shared for the rest.

// Refuses an embedding whose length differs from the store's dimension
// (the store is left as it was); an empty embedding stores nothing.
ov::Status add_embedding(SemanticStore& s, std::string id, std::vector<float> v);
ov::Result<SemanticStore> add_embeddings(SemanticStore s,
                                         std::vector<std::pair<std::string, std::vector<float>>> list);
std::optional<std::vector<float>> semantic_store_get(const SemanticStore& s, std::string_view id);
bool remove_embedding(SemanticStore& s, std::string_view id);

// Searches refuse a query whose length differs from the store's dimension.
ov::Result<SearchHits> semantic_search(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k);
ov::Result<SearchHits> exact_search(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k);
ov::Result<SearchHits> exact_search_among(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k,
                                          const std::unordered_set<std::string>& candidates);
std::vector<float> normalize_embedding(const std::vector<float>& v);
SemanticStore copy_semantic_store(const SemanticStore& s);

// Graph-level hooks: they take the graph's store lock themselves.
void drop_removed_embeddings(DoxalGraph& g, const std::vector<std::string>& ids);
void compact_ann_index(DoxalGraph& g);

// ---- store-level index operations (shared access to the store)
void ann_index_build(const SemanticStore& s, std::string_view label);
ov::Status save_index(const SemanticStore& s, const std::filesystem::path& dir);
ov::Status load_ann_index(const SemanticStore& s, const std::filesystem::path& dir);
bool is_ann_ready(const SemanticStore& s);
std::uint64_t indexed_count(const SemanticStore& s);

// Digest of the rows an index is built from; saved beside the index so that
// a stored index is reopened only for the same vectors.
std::string semantic_store_fingerprint(const SemanticStore& s);

// ASCII letters, digits, '-', '.', '_' kept, everything else '_'.
std::string sanitize_file_component(std::string_view name);
// The index directory name of a graph: the sanitised name, a digest of the
// exact name (so names that sanitise alike never share one) and ".annidx".
std::string ann_index_dir_name(std::string_view graph_name);

// Builds or reopens the index of every graph holding more than 4,095
// embeddings; returns how many graphs ended with a ready index.
std::size_t warm_semantic_indexes(const std::vector<std::pair<std::string, std::shared_ptr<DoxalGraph>>>& graphs,
                                  const std::optional<std::filesystem::path>& base_dir);

// ---- persisted form (VectorIndexRecord)
Bytes encode_vector_index_record(std::uint64_t dim, const std::vector<std::string>& ids,
                                 const std::vector<float>& data);
Bytes encode_semantic_store(const SemanticStore& s);
ov::Result<SemanticStore> decode_semantic_store(ByteView bytes);

}  // namespace ov::core::registry
