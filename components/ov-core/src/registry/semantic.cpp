#include "ov/core/registry/semantic.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "ov/ann/persist.hpp"
#include "ov/codec/engine.hpp"
#include "ov/core/registry_records.hpp"
#include "ov/util/crypto.hpp"
#include "ov/util/durable_file.hpp"
#include "ov/util/hex.hpp"
#include "ov/util/log.hpp"

namespace ov::core {

std::shared_ptr<SemanticAnnState> new_semantic_ann_state() { return std::make_shared<SemanticAnnState>(); }

}  // namespace ov::core

namespace ov::core::registry {

namespace {

constexpr const char* kFingerprintFile = "fingerprint.bin";

float dot8(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float sum = 0;
  for (int k = 0; k < 8; ++k) sum += acc[k];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<float> unit(const float* v, std::size_t n) {
  std::vector<float> out(v, v + n);
  float norm = embedding_norm(v, n);
  if (norm * norm == 0.0f) return out;
  for (auto& x : out) x /= norm;
  return out;
}

SemanticAnnState& st(const SemanticStore& s) { return *s.ann.state; }

bool tombstone_share_high(const AnnIndex& a) {
  std::uint64_t total = a.index.size();
  if (total == 0) return false;
  return float(ann_tombstones(a)) / float(total) >= 0.3f;
}

void set_indexed(SemanticAnnState& x, std::uint64_t n) {
  std::unique_lock lk(x.count_lock);
  x.indexed_count = n;
}

ov::Error dim_error(std::string_view what, std::size_t got, std::uint64_t want) {
  return ov::Error(fmt::format("{} has dimension {} but the store holds embeddings of dimension {}", what, got,
                               want));
}

// Selection key: NaN scores rank below everything, so the order stays strict.
float rank_key(float f) { return std::isnan(f) ? -std::numeric_limits<float>::infinity() : f; }

using Pairs = std::vector<std::pair<std::uint64_t, float>>;

SearchHits scan(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k,
                const std::unordered_set<std::string>* among) {
  SearchHits out;
  if (k == 0 || s.ids.empty() || s.dim == 0) return out;
  float sq = 0;
  {
    float acc = dot8(q.data(), q.data(), q.size());
    sq = acc;
  }
  if (sq == 0.0f) return out;
  const float inv = 1.0f / std::sqrt(sq);
  const std::size_t dim = s.dim;
  const std::size_t rows = std::min({s.data.size() / dim, s.norms.size(), s.ids.size()});
  Pairs pairs = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, rows, 256), Pairs{},
      [&](const tbb::blocked_range<std::size_t>& r, Pairs acc) {
        for (std::size_t row = r.begin(); row != r.end(); ++row) {
          float norm = s.norms[row];
          if (norm == 0.0f) continue;
          if (among && !among->contains(s.ids[row])) continue;
          float d = dot8(s.data.data() + row * dim, q.data(), dim);
          acc.emplace_back(row, (d * inv) / norm);
        }
        return acc;
      },
      [](Pairs a, Pairs b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
      });
  auto better = [](const auto& a, const auto& b) { return rank_key(a.second) > rank_key(b.second); };
  if (pairs.size() > k) {
    std::nth_element(pairs.begin(), pairs.begin() + std::ptrdiff_t(k - 1), pairs.end(), better);
    pairs.resize(k);
    // nth_element scrambles slot order; restore it so equal scores stay in slot order.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::stable_sort(pairs.begin(), pairs.end(), better);
  out.reserve(pairs.size());
  for (auto& [slot, score] : pairs) out.emplace_back(s.ids[slot], score);
  return out;
}

}  // namespace

// ------------------------------------------------------------ index primitives

std::uint64_t ann_nlist_for(std::uint64_t n) {
  auto r = std::uint64_t(std::floor(std::sqrt(double(n))));
  return std::clamp<std::uint64_t>(r, 16, 65536);
}

std::uint64_t ann_m_for(std::uint64_t dim) {
  if (dim % 4 == 0) return dim / 4;
  if (dim % 6 == 0) return dim / 6;
  return dim;
}

std::uint64_t ann_tombstones(const AnnIndex& a) {
  return std::uint64_t(std::count(a.index.deleted.begin(), a.index.deleted.end(), std::uint8_t(1)));
}

std::optional<AnnIndex> ann_build(const std::vector<std::string>& ids, const std::vector<float>& data,
                                  std::uint64_t dim) {
  const std::uint64_t n = ids.size();
  if (n == 0 || dim == 0 || dim > data.size()) return std::nullopt;
  const std::uint64_t rows = data.size() / dim;
  const std::uint64_t nlist = ann_nlist_for(n);
  const std::uint64_t target = std::min<std::uint64_t>(40 * nlist, n);
  const std::uint64_t stride = std::max<std::uint64_t>(1, n / target);
  std::vector<std::vector<float>> sample;
  for (std::uint64_t r = 0; r < rows && r < n; r += stride) sample.push_back(unit(data.data() + r * dim, dim));
  ov::ann::IvfPqParams p{dim, nlist, ann_m_for(dim), 25, 8, 42};
  auto trained = ov::ann::train(p, sample);
  if (!trained) {
    ov::log::warn(kSemanticLogTarget, "semantic ANN training failed: {}", trained.error().message);
    return std::nullopt;
  }
  AnnIndex a;
  a.index = std::move(*trained);
  a.dim = dim;
  std::vector<ov::ann::AnnItem> batch;
  const std::uint64_t take = std::min(n, rows);
  batch.reserve(take);
  for (std::uint64_t i = 0; i < take; ++i) {
    a.entry_of.insert_or_assign(ids[i], i);
    a.ids.push_back(ids[i]);
    batch.push_back({i, unit(data.data() + i * dim, dim)});
  }
  if (auto st = ov::ann::add(a.index, batch); !st) {
    ov::log::warn(kSemanticLogTarget, "semantic ANN add failed: {}", st.error().message);
    return std::nullopt;
  }
  return a;
}

bool ann_add(AnnIndex& a, const std::string& id, const std::vector<float>& v) {
  if (v.size() != a.dim) return false;
  if (auto it = a.entry_of.find(id); it != a.entry_of.end()) {
    for (std::size_t p = 0; p < a.index.ids.size(); ++p)
      if (a.index.ids[p] == it->second) a.index.deleted[p] = 1;
  }
  std::uint64_t e = a.index.size();
  ov::ann::AnnItem item{e, unit(v.data(), v.size())};
  if (!ov::ann::add(a.index, std::span<const ov::ann::AnnItem>(&item, 1))) return false;
  a.ids.push_back(id);
  a.entry_of.insert_or_assign(id, e);
  return true;
}

bool ann_remove(AnnIndex& a, const std::string& id) {
  auto it = a.entry_of.find(id);
  if (it == a.entry_of.end()) return false;
  std::uint64_t e = it->second;
  a.entry_of.erase(it);
  for (std::size_t p = 0; p < a.index.ids.size(); ++p)
    if (a.index.ids[p] == e) a.index.deleted[p] = 1;
  return true;
}

void ann_compact(AnnIndex& a) {
  ov::ann::IvfPqIndex kept = ov::ann::compact_index(a.index);
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::uint64_t> entry_of;
  ids.reserve(kept.ids.size());
  for (std::size_t j = 0; j < kept.ids.size(); ++j) {
    std::uint64_t e = kept.ids[j];
    if (e < a.ids.size()) {
      ids.push_back(a.ids[e]);
      entry_of.insert_or_assign(a.ids[e], j);
    } else {
      ids.emplace_back();
    }
    kept.ids[j] = j;
  }
  a.index = std::move(kept);
  a.ids = std::move(ids);
  a.entry_of = std::move(entry_of);
}

namespace {
SearchHits ann_search_filtered(const AnnIndex& a, const std::vector<float>& q, std::uint64_t k,
                               const std::unordered_set<std::string>* among) {
  SearchHits out;
  if (q.size() != a.dim || k == 0) return out;
  std::vector<float> uq = unit(q.data(), q.size());
  ov::ann::IvfPqSearchParams sp;
  sp.nprobe = std::min<std::uint64_t>(32, std::max<std::uint64_t>(1, a.index.nlist));
  sp.refine_factor = 16;
  sp.refine = true;
  const std::uint64_t limit = a.ids.size();
  auto res = ov::ann::ivfpq_search(a.index, uq, k, sp, [&](std::uint64_t e) {
    if (e >= limit) return false;
    return !among || (!a.ids[e].empty() && among->contains(a.ids[e]));
  });
  if (!res) return out;
  for (const auto& nb : *res)
    if (nb.id < limit) out.emplace_back(a.ids[nb.id], 1.0f - nb.distance / 2.0f);
  return out;
}
}  // namespace

SearchHits ann_search(const AnnIndex& a, const std::vector<float>& q, std::uint64_t k) {
  return ann_search_filtered(a, q, k, nullptr);
}

SearchHits ann_search_among(const AnnIndex& a, const std::vector<float>& q, std::uint64_t k,
                            const std::unordered_set<std::string>& candidates) {
  if (candidates.empty()) return {};
  return ann_search_filtered(a, q, k, &candidates);
}

ov::Status ann_save(const AnnIndex& a, const std::filesystem::path& dir) {
  OV_TRY(ov::ann::save_index_files(a.index, dir));
  return ov::ann::write_ids_file(dir / "ids.bin", a.ids);
}

ov::Result<AnnIndex> ann_load(const std::filesystem::path& dir) {
  OV_ASSIGN_OR_RETURN(ov::ann::IvfPqIndex idx, ov::ann::load_index_files(dir));
  OV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ov::ann::read_ids_file(dir / "ids.bin"));
  AnnIndex a;
  a.dim = idx.dim;
  a.index = std::move(idx);
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (!ids[k].empty()) a.entry_of.insert_or_assign(ids[k], k);
  a.ids = std::move(ids);
  return a;
}

// ------------------------------------------------------------ store operations

ov::Status add_embedding(SemanticStore& s, std::string id, std::vector<float> v) {
  if (v.empty()) return {};
  if (s.dim != 0 && v.size() != s.dim) return dim_error("embedding", v.size(), s.dim);
  for (float x : v)
    if (!std::isfinite(x)) return ov::Error("embedding holds a non-finite value");
  semantic_store_insert_row(s, id, v);
  const std::uint64_t n = s.count();
  auto& x = st(s);
  std::unique_lock lk(x.ann_lock);
  if (!x.ann) return {};
  if (!ann_add(*x.ann, id, v)) {
    x.ann.reset();
    set_indexed(x, 0);
    x.ann_ready = false;
    return {};
  }
  set_indexed(x, n);
  if (tombstone_share_high(*x.ann)) ann_compact(*x.ann);
  return {};
}

ov::Result<SemanticStore> add_embeddings(SemanticStore s,
                                         std::vector<std::pair<std::string, std::vector<float>>> list) {
  for (auto& [id, v] : list) OV_TRY(add_embedding(s, std::move(id), std::move(v)));
  return s;
}

std::optional<std::vector<float>> semantic_store_get(const SemanticStore& s, std::string_view id) {
  auto it = s.slot_of.find(id);
  if (it == s.slot_of.end()) return std::nullopt;
  std::size_t slot = it->second;
  if (s.dim == 0 || (slot + 1) * s.dim > s.data.size()) return std::nullopt;
  return std::vector<float>(s.data.begin() + std::ptrdiff_t(slot * s.dim),
                            s.data.begin() + std::ptrdiff_t((slot + 1) * s.dim));
}

bool remove_embedding(SemanticStore& s, std::string_view id) {
  if (!semantic_store_remove(s, id)) return false;
  auto& x = st(s);
  std::unique_lock lk(x.ann_lock);
  if (x.ann) {
    ann_remove(*x.ann, std::string(id));
    set_indexed(x, s.count());
    if (tombstone_share_high(*x.ann)) ann_compact(*x.ann);
  }
  return true;
}

ov::Result<SearchHits> semantic_search(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k) {
  if (s.dim != 0 && q.size() != s.dim) return dim_error("query", q.size(), s.dim);
  auto& x = st(s);
  if (s.count() >= kAnnMinEmbeddings && x.ann_ready.load()) {
    std::shared_lock lk(x.ann_lock, std::try_to_lock);
    if (lk.owns_lock() && x.ann) {
      std::uint64_t ic;
      {
        std::shared_lock c(x.count_lock);
        ic = x.indexed_count;
      }
      if (ic == s.count()) return ann_search(*x.ann, q, k);
    }
  }
  return scan(s, q, k, nullptr);
}

ov::Result<SearchHits> exact_search(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k) {
  if (s.dim != 0 && q.size() != s.dim) return dim_error("query", q.size(), s.dim);
  return scan(s, q, k, nullptr);
}

ov::Result<SearchHits> exact_search_among(const SemanticStore& s, const std::vector<float>& q, std::uint64_t k,
                                          const std::unordered_set<std::string>& candidates) {
  if (s.dim != 0 && q.size() != s.dim) return dim_error("query", q.size(), s.dim);
  if (candidates.empty()) return SearchHits{};
  return scan(s, q, k, &candidates);
}

std::vector<float> normalize_embedding(const std::vector<float>& v) {
  if (v.empty()) return {};
  return unit(v.data(), v.size());
}

SemanticStore copy_semantic_store(const SemanticStore& s) { return s; }

void drop_removed_embeddings(DoxalGraph& g, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto lk = g.embeddings_for_write();
  for (const auto& id : ids) remove_embedding(lk.value, id);
}

void compact_ann_index(DoxalGraph& g) {
  auto lk = g.embeddings();
  auto& x = st(lk.value);
  std::unique_lock a(x.ann_lock);
  if (x.ann) ann_compact(*x.ann);
}

// ------------------------------------------------------------ store-level index

namespace {
bool current(const SemanticStore& s) {
  auto& x = st(s);
  if (!x.ann) return false;
  std::shared_lock c(x.count_lock);
  return x.indexed_count == s.count();
}
}  // namespace

void ann_index_build(const SemanticStore& s, std::string_view label) {
  auto& x = st(s);
  {
    std::shared_lock lk(x.ann_lock);
    if (current(s)) return;
  }
  std::unique_lock lk(x.ann_lock);
  if (current(s)) return;
  const std::uint64_t n = s.count();
  auto start = std::chrono::steady_clock::now();
  x.ann = ann_build(s.ids, s.data, s.dim);
  const bool ready = x.ann.has_value();
  set_indexed(x, ready ? n : 0);
  x.ann_ready = ready;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ov::log::info(kSemanticLogTarget,
                "semantic ANN index build complete (CONCEPT:OV-KG.storage.semantic-index-directory) graph={} "
                "n_vectors={} build_ms={} ready={}",
                label, n, ms, ready);
}

std::string semantic_store_fingerprint(const SemanticStore& s) {
  ov::util::Sha256 h;
  std::uint64_t dim = s.dim;
  h.update(std::string_view(reinterpret_cast<const char*>(&dim), 8));
  for (const auto& id : s.ids) {
    std::uint64_t len = id.size();
    h.update(std::string_view(reinterpret_cast<const char*>(&len), 8));
    h.update(id);
  }
  h.update(std::string_view(reinterpret_cast<const char*>(s.data.data()), s.data.size() * sizeof(float)));
  auto d = h.finish();
  return ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

ov::Status save_index(const SemanticStore& s, const std::filesystem::path& dir) {
  ann_index_build(s, "save_index");
  auto& x = st(s);
  std::shared_lock lk(x.ann_lock);
  if (!x.ann) return ov::Error("no ANN index to persist (store empty or below build threshold)");
  OV_TRY(ann_save(*x.ann, dir));
  std::string fp = semantic_store_fingerprint(s);
  return ov::util::replace_file_durably(dir / kFingerprintFile, fp);
}

ov::Status load_ann_index(const SemanticStore& s, const std::filesystem::path& dir) {
  OV_ASSIGN_OR_RETURN(AnnIndex loaded, ann_load(dir));
  // An index over vectors of another length could never answer this store.
  if (s.dim != 0 && loaded.dim != s.dim)
    return ov::Error(fmt::format("stored index has dimension {} but the store holds dimension {}", loaded.dim,
                                 s.dim));
  std::uint64_t live = loaded.index.size() - ann_tombstones(loaded);
  auto& x = st(s);
  {
    std::unique_lock lk(x.ann_lock);
    x.ann = std::move(loaded);
  }
  set_indexed(x, live);
  x.ann_ready = true;
  return {};
}

bool is_ann_ready(const SemanticStore& s) {
  auto& x = st(s);
  std::shared_lock lk(x.ann_lock);
  return current(s);
}

std::uint64_t indexed_count(const SemanticStore& s) {
  auto& x = st(s);
  std::shared_lock c(x.count_lock);
  return x.indexed_count;
}

std::string sanitize_file_component(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (u < 0x80) && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
    if (!keep) c = '_';
  }
  return out;
}

std::string ann_index_dir_name(std::string_view graph_name) {
  auto d = ov::util::sha256(graph_name);
  std::string tag = ov::util::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  return sanitize_file_component(graph_name) + "-" + tag + ".annidx";
}

namespace {
bool fingerprint_matches(const SemanticStore& s, const std::filesystem::path& dir) {
  auto bytes = ov::ann::read_mapped(dir / kFingerprintFile);
  if (!bytes) return false;
  return std::string(bytes->begin(), bytes->end()) == semantic_store_fingerprint(s);
}
}  // namespace

std::size_t warm_semantic_indexes(const std::vector<std::pair<std::string, std::shared_ptr<DoxalGraph>>>& graphs,
                                  const std::optional<std::filesystem::path>& base_dir) {
  std::size_t ready = 0;
  for (const auto& [name, g] : graphs) {
    if (!g) continue;
    auto lk = g->embeddings();
    const SemanticStore& s = lk.value;
    if (s.count() < kAnnMinEmbeddings) continue;
    std::optional<std::filesystem::path> dir;
    if (base_dir) dir = *base_dir / ann_index_dir_name(name);
    std::error_code ec;
    // A stored index is reused only for exactly the vectors it was built from.
    if (dir && std::filesystem::exists(*dir, ec) && fingerprint_matches(s, *dir) && load_ann_index(s, *dir) &&
        is_ann_ready(s)) {
      ov::log::info(kSemanticLogTarget, "semantic ANN index reopened (no rebuild) for graph '{}' ({} vectors)", name,
                    s.count());
      ++ready;
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    ann_index_build(s, name);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (st(s).ann_ready.load() && indexed_count(s) == s.count()) {
      ++ready;
      ov::log::info(kSemanticLogTarget, "semantic ANN index warmed for graph '{}' ({} vectors) in {}s", name,
                    s.count(), secs);
      if (dir)
        if (auto r = save_index(s, *dir); !r)
          ov::log::warn(kSemanticLogTarget, "semantic ANN index persist failed for graph '{}': {}", name,
                        r.error().message);
    }
  }
  if (ready > 0) ov::log::info(kSemanticLogTarget, "semantic ANN warm-on-start complete: {} graph(s) ready", ready);
  return ready;
}

// ------------------------------------------------------------ persisted form

Bytes encode_vector_index_record(std::uint64_t dim, const std::vector<std::string>& ids,
                                 const std::vector<float>& data) {
  // The given members are the record's first three fields (dim, ids, data):
  // they are written by the record's descriptors in place, since a copy of
  // the arena would cost as much as writing it.
  const auto& rd = *ov::codec::type_of<VectorIndexRecord>().record;
  const void* members[3] = {&dim, &ids, &data};
  ov::codec::Writer w;
  w.write_map_header(3);
  for (int i = 0; i < 3; ++i) {
    w.write_str(rd.fields[i].key);
    ov::codec::encode(w, *rd.fields[i].type->inner[0], members[i]);
  }
  return w.ok() ? w.take() : Bytes{};
}

Bytes encode_semantic_store(const SemanticStore& s) { return encode_vector_index_record(s.dim, s.ids, s.data); }

ov::Result<SemanticStore> decode_semantic_store(ByteView bytes) {
  OV_ASSIGN_OR_RETURN(VectorIndexRecord rec, ov::codec::from_msgpack<VectorIndexRecord>(bytes));
  // A stored vector holding a non-finite value could never be searched.
  auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
  };
  if (rec.data && !finite(*rec.data)) return ov::Error("invalid value in \"data\": non-finite float");
  if (rec.ids && rec.data) return semantic_store_from_parts(rec.dim.value_or(0), std::move(*rec.ids), std::move(*rec.data));
  if (rec.embeddings) {
    std::vector<std::pair<std::string, std::vector<float>>> rows;
    rows.reserve(rec.embeddings->size());
    for (auto& [id, v] : *rec.embeddings) {
      if (!finite(v)) return ov::Error("invalid value in \"data\": non-finite float");
      rows.emplace_back(id, std::move(v));
    }
    return semantic_store_new(std::move(rows));
  }
  return SemanticStore{};
}

}  // namespace ov::core::registry
