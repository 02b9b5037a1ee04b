#include "ov/core/semantic_store.hpp"

#include <cmath>

#include "ov/util/log.hpp"

namespace ov::core {

float embedding_norm(const float* v, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += v[i + k] * v[i + k];
  float sum = 0;
  for (int k = 0; k < 8; ++k) sum += acc[k];
  for (; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

bool semantic_store_insert_row(SemanticStore& s, std::string id, std::vector<float> v) {
  if (v.empty()) return false;
  for (float x : v)
    if (!std::isfinite(x)) {
      ov::log::warn("ov_core::compute::semantic::backend",
                    "embedding of '{}' holds a non-finite value; not stored", id);
      return false;
    }
  bool reset = false;
  if (s.dim != 0 && v.size() != s.dim) {
    ov::log::warn("ov_core::compute::semantic::backend",
                  "embedding dimensionality changed — re-initializing the arena "
                  "(CONCEPT:OV-KG.storage.arena-row-append) old_dim={} new_dim={}",
                  s.dim, v.size());
    s.data.clear();
    s.ids.clear();
    s.slot_of.clear();
    s.norms.clear();
    s.dim = v.size();
    reset = true;
  }
  if (s.dim == 0) s.dim = v.size();
  float norm = embedding_norm(v.data(), v.size());
  auto it = s.slot_of.find(id);
  if (it != s.slot_of.end()) {
    std::size_t slot = it->second;
    std::copy(v.begin(), v.end(), s.data.begin() + std::ptrdiff_t(slot * s.dim));
    s.norms[slot] = norm;
    return reset;
  }
  std::uint64_t slot = s.ids.size();
  s.data.insert(s.data.end(), v.begin(), v.end());
  s.norms.push_back(norm);
  s.slot_of.emplace(id, slot);
  s.ids.push_back(std::move(id));
  return reset;
}

SemanticStore semantic_store_new(std::vector<std::pair<std::string, std::vector<float>>> embeddings) {
  SemanticStore s;
  for (auto& [id, v] : embeddings) semantic_store_insert_row(s, std::move(id), std::move(v));
  return s;
}

SemanticStore semantic_store_from_parts(std::uint64_t dim, std::vector<std::string> ids,
                                        std::vector<float> data) {
  SemanticStore s;
  if (dim == 0) dim = ids.empty() ? 0 : data.size() / ids.size();
  s.dim = dim;
  for (std::size_t i = 0; i < ids.size(); ++i) s.slot_of.insert_or_assign(ids[i], std::uint64_t(i));
  if (dim > 0)
    for (std::size_t r = 0; (r + 1) * dim <= data.size(); ++r)
      s.norms.push_back(embedding_norm(data.data() + r * dim, dim));
  s.ids = std::move(ids);
  s.data = std::move(data);
  return s;
}

bool semantic_store_remove(SemanticStore& s, std::string_view id) {
  auto it = s.slot_of.find(id);
  if (it == s.slot_of.end()) return false;
  std::size_t slot = it->second;
  s.slot_of.erase(it);
  if (s.ids.empty()) return true;
  std::size_t last = s.ids.size() - 1;
  // Stores taken over from a snapshot may have fewer rows or norms than ids;
  // never touch memory beyond what each array holds.
  auto row_ok = [&](std::size_t r) { return s.dim > 0 && (r + 1) * s.dim <= s.data.size(); };
  if (slot < last && slot < s.ids.size()) {
    if (row_ok(slot) && row_ok(last))
      std::copy_n(s.data.begin() + std::ptrdiff_t(last * s.dim), s.dim,
                  s.data.begin() + std::ptrdiff_t(slot * s.dim));
    if (last < s.norms.size() && slot < s.norms.size()) s.norms[slot] = s.norms[last];
    s.ids[slot] = s.ids[last];
    s.slot_of.insert_or_assign(s.ids[slot], std::uint64_t(slot));
  }
  if (s.data.size() > last * s.dim) s.data.resize(last * s.dim);
  if (s.norms.size() > last) s.norms.resize(last);
  s.ids.pop_back();
  return true;
}

}  // namespace ov::core
