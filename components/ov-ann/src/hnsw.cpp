#include "ov/ann/hnsw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>

#include "kernels.hpp"

namespace ov::ann {

namespace {

// Key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float f) {
  std::int32_t b = std::bit_cast<std::int32_t>(f);
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

// Open-addressing set of positions; sized up front, grows when half full.
class VisitedSet {
 public:
  explicit VisitedSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }
  // True when p was not yet present.
  bool insert(std::uint32_t p) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    return place(p + 1ull);
  }

 private:
  bool place(std::uint64_t key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    while (true) {
      if (slots_[i] == 0) {
        slots_[i] = key;
        ++count_;
        return true;
      }
      if (slots_[i] == key) return false;
      i = (i + 1) & mask;
    }
  }
  void grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    shift_ -= 1;
    count_ = 0;
    for (std::uint64_t k : old)
      if (k != 0) place(k);
  }
  std::vector<std::uint64_t> slots_;
  unsigned shift_ = 60;
  std::size_t count_ = 0;
};

struct CandGreater {
  bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return candidate_less(b, a); }
};
struct CandLess {
  bool operator()(const HnswCandidate& a, const HnswCandidate& b) const { return candidate_less(a, b); }
};

}  // namespace

bool candidate_less(const HnswCandidate& a, const HnswCandidate& b) {
  if (std::isnan(a.distance) || std::isnan(b.distance)) {
    const std::int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka < kb;
  } else {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  }
  return a.id < b.id;
}

std::uint64_t hnsw_level(std::uint64_t id, std::uint64_t seed, double level_mult) {
  std::uint64_t z = id + seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  const double u = static_cast<double>((z >> 11) + 1) * 0x1p-53;
  const double l = std::floor(-std::log(u) * level_mult);
  std::uint64_t level;
  if (!(l > 0.0)) level = 0;  // negative and NaN both give 0
  else if (l >= 0x1p64) level = std::numeric_limits<std::uint64_t>::max();
  else level = static_cast<std::uint64_t>(l);
  return level > 32 ? 32 : level;
}

HnswIndex::HnswIndex(const HnswParams& p)
    : dim_(p.dim),
      max_connections_(p.max_connections),
      max_connections0_(p.max_connections0),
      ef_construction_(p.ef_construction),
      seed_(p.seed),
      level_mult_(p.level_mult),
      metric_(p.metric) {}

float HnswIndex::dist(const float* a, const float* b) const { return detail::dist(metric_, a, b, dim_); }

namespace {

// The walks are instantiated per metric so the kernel inlines into the loops.
template <AnnMetric M>
std::uint32_t greedy_impl(const std::vector<HnswNode>& nodes_, const float* store, std::size_t dim, const float* q, std::uint32_t start,
                          std::size_t layer) {
  auto dist = [dim](const float* a, const float* b) { return detail::dist_t<M>(a, b, dim); };
  std::uint32_t cur = start;
  float best = dist(q, store + cur * dim);
  std::uint64_t bestid = nodes_[cur].id;
  while (true) {
    const auto& list = nodes_[cur].neighbors[layer];
    if (list.empty()) return cur;
    bool changed = false;
    for (std::uint32_t p : list) {
      const float dp = dist(q, store + p * dim);
      if (best > dp || (best == dp && nodes_[p].id < bestid)) {
        cur = p;
        best = dp;
        bestid = nodes_[p].id;
        changed = true;
      }
    }
    if (!changed) return cur;
  }
}

template <AnnMetric M>
std::vector<HnswCandidate> search_layer_impl(const std::vector<HnswNode>& nodes_, const float* store, std::size_t dim, const float* q,
                                             std::uint32_t entry, std::size_t ef, std::size_t layer) {
  auto dist = [dim](const float* a, const float* b) { return detail::dist_t<M>(a, b, dim); };
  if (ef == 0) ef = 1;
  const std::size_t bytes = std::min<std::size_t>(dim * sizeof(float), 512);
  VisitedSet visited(4 * ef);
  std::vector<HnswCandidate> cbuf, rbuf;
  cbuf.reserve(ef * 2);
  rbuf.reserve(ef + 1);
  std::priority_queue<HnswCandidate, std::vector<HnswCandidate>, CandGreater> cand(CandGreater{}, std::move(cbuf));
  std::priority_queue<HnswCandidate, std::vector<HnswCandidate>, CandLess> res(CandLess{}, std::move(rbuf));

  const HnswCandidate first{entry, nodes_[entry].id, dist(q, store + entry * dim)};
  visited.insert(entry);
  cand.push(first);
  res.push(first);
  while (!cand.empty()) {
    const HnswCandidate c = cand.top();
    cand.pop();
    if (!res.empty() && res.size() >= ef && c.distance > res.top().distance) break;
    const auto& list = nodes_[c.pos].neighbors[layer];
    for (std::uint32_t p : list) {
      const char* v = reinterpret_cast<const char*>(store + p * dim);
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(v + off);
    }
    for (std::uint32_t p : list) {
      if (!visited.insert(p)) continue;
      const float dp = dist(q, store + p * dim);
      if (res.empty() || res.size() < ef || dp < res.top().distance) {
        const HnswCandidate e{p, nodes_[p].id, dp};
        cand.push(e);
        res.push(e);
        if (res.size() > ef) res.pop();
      }
    }
  }
  std::vector<HnswCandidate> out;
  out.reserve(res.size());
  while (!res.empty()) {
    out.push_back(res.top());
    res.pop();
  }
  return out;
}

}  // namespace

std::uint32_t HnswIndex::greedy_closest(const float* q, std::uint32_t start, std::size_t layer) const {
  switch (metric_) {
    case AnnMetric::L2: return greedy_impl<AnnMetric::L2>(nodes_, vectors_.data(), dim_, q, start, layer);
    case AnnMetric::Cosine: return greedy_impl<AnnMetric::Cosine>(nodes_, vectors_.data(), dim_, q, start, layer);
    default: return greedy_impl<AnnMetric::InnerProduct>(nodes_, vectors_.data(), dim_, q, start, layer);
  }
}

std::vector<HnswCandidate> HnswIndex::search_layer(const float* q, std::uint32_t entry, std::size_t ef,
                                                   std::size_t layer) const {
  switch (metric_) {
    case AnnMetric::L2: return search_layer_impl<AnnMetric::L2>(nodes_, vectors_.data(), dim_, q, entry, ef, layer);
    case AnnMetric::Cosine: return search_layer_impl<AnnMetric::Cosine>(nodes_, vectors_.data(), dim_, q, entry, ef, layer);
    default: return search_layer_impl<AnnMetric::InnerProduct>(nodes_, vectors_.data(), dim_, q, entry, ef, layer);
  }
}

Status HnswIndex::insert(std::uint64_t id, std::span<const float> vector) {
  if (vector.size() != dim_) return Error("vector length must equal dim");
  // Positions are 32-bit.
  if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) return Error("index is full");
  const std::uint64_t level = hnsw_level(id, seed_, level_mult_);
  const auto n = static_cast<std::uint32_t>(nodes_.size());
  HnswNode node;
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  node.neighbors.resize(level + 1);
  node.id = id;
  nodes_.push_back(std::move(node));
  if (!entry_point_) {
    entry_point_ = n;
    max_level_ = level;
    return {};
  }
  const float* x = vector_of(n);
  std::uint32_t e = *entry_point_;
  for (std::uint64_t l = max_level_; l > level; --l) e = greedy_closest(x, e, l);

  std::vector<HnswCandidate> scratch;
  for (std::uint64_t l1 = std::min(max_level_, level) + 1; l1-- > 0;) {
    const std::size_t layer = l1;
    std::vector<HnswCandidate> w = search_layer(x, e, ef_construction_, layer);
    const std::size_t limit = layer == 0 ? max_connections0_ : max_connections_;
    std::stable_sort(w.begin(), w.end(), candidate_less);
    const std::size_t take = std::min(limit, w.size());
    auto& mine = nodes_[n].neighbors[layer];
    mine.clear();
    for (std::size_t i = 0; i < take; ++i) mine.push_back(w[i].pos);
    for (std::size_t i = 0; i < take; ++i) {
      const std::uint32_t p = w[i].pos;
      auto& plist = nodes_[p].neighbors[layer];
      plist.push_back(n);
      if (plist.size() > limit) {
        const float* pv = vector_of(p);
        scratch.clear();
        for (std::uint32_t r : plist) scratch.push_back({r, nodes_[r].id, dist(pv, vector_of(r))});
        std::stable_sort(scratch.begin(), scratch.end(), candidate_less);
        plist.clear();
        for (std::size_t j = 0; j < limit; ++j) plist.push_back(scratch[j].pos);
      }
    }
    if (!w.empty()) e = w.front().pos;
  }
  if (level > max_level_) {
    entry_point_ = n;
    max_level_ = level;
  }
  return {};
}

Status HnswIndex::insert_batch(std::span<const AnnItem> items) {
  for (const AnnItem& it : items) OV_TRY(insert(it.id, it.vector));
  return {};
}

Result<std::vector<Neighbor>> HnswIndex::search(std::span<const float> query, std::size_t k, std::size_t ef) const {
  if (query.size() != dim_) return Error("query length must equal dim");
  std::vector<Neighbor> out;
  if (k == 0 || !entry_point_) return out;
  std::uint32_t e = *entry_point_;
  for (std::uint64_t l = max_level_; l >= 1; --l) e = greedy_closest(query.data(), e, l);
  std::vector<HnswCandidate> w = search_layer(query.data(), e, std::max(ef, k), 0);
  std::stable_sort(w.begin(), w.end(), candidate_less);
  const std::size_t take = std::min(k, w.size());
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back({w[i].id, w[i].distance});
  return out;
}

}  // namespace ov::ann
