#include "ov/geo/rtree.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ov::geo {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

bool intersects(const BBox& q, const BBox& b) {
  return q.max_x >= b.min_x && b.max_x >= q.min_x && q.max_y >= b.min_y && b.max_y >= q.min_y;
}

void widen(BBox& acc, const BBox& b) {
  acc.min_x = std::fmin(acc.min_x, b.min_x);
  acc.min_y = std::fmin(acc.min_y, b.min_y);
  acc.max_x = std::fmax(acc.max_x, b.max_x);
  acc.max_y = std::fmax(acc.max_y, b.max_y);
}

// Grid cell of a scaled centre ordinate: clamped to [0, 2^32 - 1], truncated,
// NaN to 0; only the low 16 bits are used.
std::uint32_t grid_cell(double v) {
  if (!(v > 0.0)) return 0;  // below zero, zero or NaN
  if (v > 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

// Positions 0..n-1 ordered by key, equal keys in input order. LSD radix
// sort: each byte pass is stable, so the whole sort is.
std::vector<std::size_t> sort_by_key(const std::vector<std::uint32_t>& keys) {
  const std::size_t n = keys.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (n < 256) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }
  std::vector<std::size_t> tmp(n);
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::size_t count[257] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[((keys[order[i]] >> shift) & 0xFFu) + 1];
    if (count[((keys[order[0]] >> shift) & 0xFFu) + 1] == n) continue;  // one bucket: nothing moves
    for (std::size_t b = 1; b <= 256; ++b) count[b] += count[b - 1];
    for (std::size_t i = 0; i < n; ++i) tmp[count[(keys[order[i]] >> shift) & 0xFFu]++] = order[i];
    order.swap(tmp);
  }
  return order;
}

}  // namespace

std::uint32_t rtree_hilbert_key(const RTreeEntry& entry, const BBox& extent, double width, double height) {
  const double cx = (entry.bbox.min_x + entry.bbox.max_x) * 0.5;
  const double cy = (entry.bbox.min_y + entry.bbox.max_y) * 0.5;
  std::uint32_t hx = grid_cell(((cx - extent.min_x) / width) * 65535.0) & 0xFFFFu;
  std::uint32_t hy = grid_cell(((cy - extent.min_y) / height) * 65535.0) & 0xFFFFu;
  std::uint32_t d = 0;
  // Branch-free form of the usual quadrant rotation: for 16-bit values
  // 65535 - v equals v ^ 0xFFFF, and the swap is a masked exchange.
  for (std::uint32_t s = 32768; s > 0; s >>= 1) {
    const std::uint32_t rx = (hx & s) ? 1u : 0u;
    const std::uint32_t ry = (hy & s) ? 1u : 0u;
    d += s * s * ((3u * rx) ^ ry);
    const std::uint32_t swap_mask = 0u - (ry ^ 1u);          // all ones when ry == 0
    const std::uint32_t flip_mask = (0u - (rx & (ry ^ 1u))) & 0xFFFFu;  // rx == 1 and ry == 0
    hx ^= flip_mask;
    hy ^= flip_mask;
    const std::uint32_t t = (hx ^ hy) & swap_mask;
    hx ^= t;
    hy ^= t;
  }
  return d;
}

RTree rtree_bulk_load(const std::vector<RTreeEntry>& entries, std::size_t node_capacity) {
  RTree tree;
  tree.node_capacity = node_capacity < 2 ? 2 : node_capacity;
  const std::size_t n = entries.size();
  if (n == 0) return tree;
  const std::size_t cap = tree.node_capacity;

  BBox extent = entries[0].bbox;
  for (std::size_t i = 1; i < n; ++i) widen(extent, entries[i].bbox);
  double width = extent.max_x - extent.min_x;
  double height = extent.max_y - extent.min_y;
  if (!(width > kMinNormal)) width = kMinNormal;
  if (!(height > kMinNormal)) height = kMinNormal;

  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = rtree_hilbert_key(entries[i], extent, width, height);
  const std::vector<std::size_t> order = sort_by_key(keys);

  tree.level_ends.push_back(n);
  std::size_t count = n;
  do {
    count = count / cap + (count % cap != 0 ? 1 : 0);  // ceil without overflow for any capacity
    tree.level_ends.push_back(tree.level_ends.back() + count);
  } while (count != 1);

  const std::size_t total = tree.level_ends.back();
  tree.boxes.reserve(total);
  tree.ids.reserve(total);
  for (const std::size_t i : order) {
    tree.boxes.push_back(entries[i].bbox);
    tree.ids.push_back(entries[i].id);
  }
  for (std::size_t level = 0; level + 1 < tree.level_ends.size(); ++level) {
    const std::size_t begin = level == 0 ? 0 : tree.level_ends[level - 1];
    const std::size_t end = tree.level_ends[level];
    for (std::size_t run = begin, run_end = 0; run < end; run = run_end) {
      run_end = end - run > cap ? run + cap : end;
      BBox box = tree.boxes[run];
      for (std::size_t c = run + 1; c < run_end; ++c) widen(box, tree.boxes[c]);
      tree.boxes.push_back(box);
      tree.ids.push_back(run);
    }
  }
  tree.item_count = n;
  return tree;
}

std::vector<std::uint64_t> rtree_search_bbox(const RTree& tree, const BBox& query) {
  std::vector<std::uint64_t> out;
  if (tree.item_count == 0 || tree.boxes.empty() || tree.level_ends.empty() || tree.ids.size() != tree.boxes.size()) {
    return out;
  }
  struct Frame {
    std::size_t pos;
    std::size_t level;
  };
  std::vector<Frame> stack;
  stack.push_back({tree.boxes.size() - 1, tree.level_ends.size() - 1});
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (!intersects(query, tree.boxes[f.pos])) continue;
    if (f.level == 0) {
      out.push_back(tree.ids[f.pos]);
      continue;
    }
    const std::size_t first = static_cast<std::size_t>(tree.ids[f.pos]);
    // Clamped to the lists so a hand-built, inconsistent tree cannot read past them.
    const std::size_t limit = std::min(tree.level_ends[f.level - 1], tree.boxes.size());
    if (first >= limit) continue;
    const std::size_t last = limit - first > tree.node_capacity ? first + tree.node_capacity : limit;
    for (std::size_t c = first; c < last; ++c) {
      if (intersects(query, tree.boxes[c])) stack.push_back({c, f.level - 1});
    }
  }
  return out;
}

}  // namespace ov::geo
