// Static R-tree over axis-aligned boxes: built once from all entries
// (Hilbert-ordered, packed bottom-up into full nodes) and then only searched.
// The whole tree is three flat lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ov/geo/geometry.hpp"

namespace ov::geo {

struct RTreeEntry {
  std::uint64_t id = 0;
  BBox bbox;
};

struct RTree {
  // Item boxes in Hilbert order, then the node boxes level by level upward;
  // the root's box is last.
  std::vector<BBox> boxes;
  // Parallel to boxes: the entry id at an item, the position of the first
  // child at a node.
  std::vector<std::uint64_t> ids;
  // level_ends[k] is the exclusive end of level k in boxes; level 0 is items.
  std::vector<std::size_t> level_ends;
  std::size_t node_capacity = 2;
  std::size_t item_count = 0;
};

// A requested capacity below 2 is raised to 2.
RTree rtree_bulk_load(const std::vector<RTreeEntry>& entries, std::size_t node_capacity);
// Ids of every entry whose (closed) box intersects the query, in decreasing
// packed position.
std::vector<std::uint64_t> rtree_search_bbox(const RTree& tree, const BBox& query);
std::uint32_t rtree_hilbert_key(const RTreeEntry& entry, const BBox& extent, double width, double height);

}  // namespace ov::geo
