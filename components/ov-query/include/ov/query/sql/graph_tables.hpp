// The graph as the SQL tables `nodes` and `edges`: one batch each, built
// from a private copy of the graph (GraphView) on the caller's thread.
//
// `nodes`: `id` (Utf8, not null), then one nullable column per top-level
// property key found in any node (ascending byte order of the key; the keys
// "id" and "props" make no column), then `props` (Binary, not null: the
// stored MessagePack map byte for byte). A key's column type follows the
// merged kind of its values: only nulls -> Utf8; booleans -> Boolean;
// integers -> Int64; integers and floats -> Float64; anything else mixed,
// strings, arrays or maps -> Utf8 (non-strings as compact JSON text).
// `edges`: `src`, `dst`, `rel` (Utf8, not null) and `props` (Binary, the
// first blob stored for the (src, dst) pair, null when it has none), one
// row per live edge in slot order.
#pragma once

#include "ov/core/graph_view.hpp"
#include "ov/query/columnar.hpp"
#include "ov/util/result.hpp"

namespace ov::query::sql {

enum class PropertyKind : std::uint8_t { Null, Boolean, Integer, Float, Text };

// The kind of one decoded value, and the merge of a recorded kind with a
// further value's kind.
PropertyKind property_kind(const ov::types::Value& v);
PropertyKind merge_property_kind(PropertyKind old_kind, PropertyKind new_kind);

// Fails only when the batch cannot be assembled: "record batch: {}" and
// "edges batch: {}".
Result<RecordBatch> build_nodes_batch(const ov::core::GraphView& view);
Result<RecordBatch> build_edges_batch(const ov::core::GraphView& view);

}  // namespace ov::query::sql
