// The per-graph embedding store: one flat arena of 32-bit floats, one row a
// node id, with the norm of each row. Only the core that the graph record
// needs lives here (construction, row insert and removal); search and the
// approximate index build on these fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/core/hash.hpp"

namespace ov::core {

// The approximate index of a store with its locks (defined with the index
// code). Every store owns a fresh one; a copied store starts without index.
struct SemanticAnnState;
std::shared_ptr<SemanticAnnState> new_semantic_ann_state();
struct SemanticAnnSlot {
  std::shared_ptr<SemanticAnnState> state = new_semantic_ann_state();
  SemanticAnnSlot() = default;
  SemanticAnnSlot(const SemanticAnnSlot&) {}
  SemanticAnnSlot& operator=(const SemanticAnnSlot&) {
    state = new_semantic_ann_state();
    return *this;
  }
};

struct SemanticStore {
  std::vector<float> data;          // row s is data[s*dim .. s*dim+dim-1]
  std::vector<std::string> ids;     // slot -> node id
  std::vector<float> norms;         // slot -> Euclidean norm of the row
  std::unordered_map<std::string, std::uint64_t, SeededStringHash, StringEq> slot_of;
  std::uint64_t dim = 0;            // 0 while no embedding was ever stored
  SemanticAnnSlot ann;

  std::size_t count() const { return ids.size(); }
};

// Square root of the sum of squares, accumulated in 32-bit floats.
float embedding_norm(const float* v, std::size_t n);

// Stores or replaces the row of `id`. An empty vector, or one holding a
// non-finite value, is not stored (a store must always be writable to a
// snapshot that loads back). A vector of another length than `dim` empties
// the store first, with a warning. Returns true when the store was emptied.
bool semantic_store_insert_row(SemanticStore& s, std::string id, std::vector<float> v);

// Builds a store by inserting every pair in the given order.
SemanticStore semantic_store_new(std::vector<std::pair<std::string, std::vector<float>>> embeddings);

// Takes ids and data over unchanged; dim 0 means ids.size() divides data.
SemanticStore semantic_store_from_parts(std::uint64_t dim, std::vector<std::string> ids,
                                        std::vector<float> data);

// Swap-removal of the row of `id`; false when it had none.
bool semantic_store_remove(SemanticStore& s, std::string_view id);

}  // namespace ov::core
