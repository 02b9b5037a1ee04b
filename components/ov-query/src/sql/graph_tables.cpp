#include "ov/query/sql/graph_tables.hpp"

#include <limits>
#include <map>

#include "ov/core/value_codec.hpp"
#include "ov/types/value.hpp"

namespace ov::query::sql {

using ov::types::Value;
using K = Value::Kind;

PropertyKind property_kind(const Value& v) {
  switch (v.kind()) {
    case K::Null: return PropertyKind::Null;
    case K::Bool: return PropertyKind::Boolean;
    case K::UInt: case K::Int: return PropertyKind::Integer;
    case K::Float: return PropertyKind::Float;
    default: return PropertyKind::Text;
  }
}

PropertyKind merge_property_kind(PropertyKind old_kind, PropertyKind new_kind) {
  if (old_kind == PropertyKind::Null) return new_kind;
  if (new_kind == PropertyKind::Null || new_kind == old_kind) return old_kind;
  const bool numeric_pair = (old_kind == PropertyKind::Integer && new_kind == PropertyKind::Float) ||
                            (old_kind == PropertyKind::Float && new_kind == PropertyKind::Integer);
  return numeric_pair ? PropertyKind::Float : PropertyKind::Text;
}

namespace {

DataType column_type(PropertyKind k) {
  switch (k) {
    case PropertyKind::Boolean: return DataType::of(TypeId::Boolean);
    case PropertyKind::Integer: return DataType::of(TypeId::Int64);
    case PropertyKind::Float: return DataType::of(TypeId::Float64);
    default: return DataType::of(TypeId::Utf8);
  }
}

void append_cell(ArrayBuilder& b, const Value* v) {
  if (!v || v->is_null()) return b.append_null();
  switch (b.type().id) {
    case TypeId::Utf8:
      if (v->is_string()) return b.append_bytes(v->as_string());
      return b.append_bytes(ov::types::to_json_text(*v, false));
    case TypeId::Boolean:
      if (v->is_bool()) return b.append_bool(v->as_bool());
      return b.append_null();
    case TypeId::Int64:
      if (v->is_int()) return b.append_int(v->as_int());
      if (v->is_uint() && v->as_uint() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return b.append_int(std::int64_t(v->as_uint()));
      return b.append_null();
    case TypeId::Float64:
      if (auto f = v->number_f64()) return b.append_float(*f);
      return b.append_null();
    default: return b.append_null();
  }
}

struct NodeRow {
  const std::string* id;
  const ov::core::PropBuf* blob;
  std::optional<ov::types::Object> map;
};

}  // namespace

Result<RecordBatch> build_nodes_batch(const ov::core::GraphView& view) {
  std::vector<NodeRow> rows;
  rows.reserve(view.node_properties.size());
  std::map<std::string, PropertyKind, std::less<>> kinds;
  auto add_row = [&](const std::string& id, const ov::core::PropBuf& blob) {
    NodeRow row{&id, &blob, std::nullopt};
    if (blob) row.map = ov::core::decode_map(*blob);
    if (row.map)
      for (const auto& [k, v] : *row.map) {
        auto [it, fresh] = kinds.try_emplace(k, property_kind(v));
        if (!fresh) it->second = merge_property_kind(it->second, property_kind(v));
      }
    rows.push_back(std::move(row));
  };
  // Slot order keeps the row order stable from one statement to the next;
  // entries without a live slot (none in a consistent view) come last.
  const auto& topo = view.graph;
  for (std::uint32_t n = 0; n < topo.node_bound(); ++n) {
    if (!topo.contains_node(n)) continue;
    auto it = view.node_properties.find(topo.node_weight(n));
    if (it != view.node_properties.end()) add_row(it->first, it->second);
  }
  if (rows.size() < view.node_properties.size()) {
    for (const auto& [id, blob] : view.node_properties) {
      auto slot = view.node_map.find(id);
      if (slot == view.node_map.end() || !topo.contains_node(slot->second)) add_row(id, blob);
    }
  }

  auto schema = std::make_shared<Schema>();
  schema->fields.reserve(kinds.size() + 2);
  schema->fields.push_back({"id", DataType::of(TypeId::Utf8), false});
  std::vector<ArrayBuilder> builders;
  std::vector<const std::string*> keys;
  for (const auto& [k, kind] : kinds) {
    if (k == "id" || k == "props") continue;
    schema->fields.push_back({k, column_type(kind), true});
    builders.emplace_back(column_type(kind));
    keys.push_back(&k);
  }
  schema->fields.push_back({"props", DataType::of(TypeId::Binary), false});

  ArrayBuilder ids(DataType::of(TypeId::Utf8)), props(DataType::of(TypeId::Binary));
  ids.reserve(std::int64_t(rows.size()));
  props.reserve(std::int64_t(rows.size()));
  for (auto& b : builders) b.reserve(std::int64_t(rows.size()));
  for (const auto& row : rows) {
    ids.append_bytes(*row.id);
    const auto& blob = *row.blob;
    props.append_bytes(blob ? std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())
                            : std::string_view());
    for (std::size_t c = 0; c < keys.size(); ++c) {
      const Value* v = nullptr;
      if (row.map) {
        auto it = row.map->find(*keys[c]);
        if (it != row.map->end()) v = &it->second;
      }
      append_cell(builders[c], v);
    }
  }
  std::vector<ArrayRef> cols;
  cols.reserve(schema->fields.size());
  auto fail = [](const Error& e) { return Error("record batch: " + e.message); };
  auto a = ids.finish();
  if (!a.ok()) return fail(a.error());
  cols.push_back(std::move(a).value());
  for (auto& b : builders) {
    auto c = b.finish();
    if (!c.ok()) return fail(c.error());
    cols.push_back(std::move(c).value());
  }
  auto p = props.finish();
  if (!p.ok()) return fail(p.error());
  cols.push_back(std::move(p).value());
  auto batch = make_record_batch(std::move(schema), std::move(cols), std::int64_t(rows.size()));
  if (!batch.ok()) return fail(batch.error());
  return batch;
}

Result<RecordBatch> build_edges_batch(const ov::core::GraphView& view) {
  auto schema = std::make_shared<Schema>(Schema{{{"src", DataType::of(TypeId::Utf8), false},
                                                 {"dst", DataType::of(TypeId::Utf8), false},
                                                 {"rel", DataType::of(TypeId::Utf8), false},
                                                 {"props", DataType::of(TypeId::Binary), true}}});
  ArrayBuilder src(DataType::of(TypeId::Utf8)), dst(DataType::of(TypeId::Utf8)), rel(DataType::of(TypeId::Utf8)),
      props(DataType::of(TypeId::Binary));
  const auto& topo = view.graph;
  std::int64_t n = 0;
  for (std::uint32_t e = 0; e < topo.edge_bound(); ++e) {
    if (!topo.contains_edge(e)) continue;
    const std::string& s = topo.node_weight(topo.edge_source(e));
    const std::string& t = topo.node_weight(topo.edge_target(e));
    src.append_bytes(s);
    dst.append_bytes(t);
    rel.append_bytes(topo.edge_weight(e));
    auto it = view.edge_properties.find(ov::core::EdgeKeyView{s, t});
    if (it != view.edge_properties.end() && !it->second.empty() && it->second.front()) {
      const auto& blob = *it->second.front();
      props.append_bytes(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    } else {
      props.append_null();
    }
    ++n;
  }
  std::vector<ArrayRef> cols;
  for (ArrayBuilder* b : {&src, &dst, &rel, &props}) {
    auto c = b->finish();
    if (!c.ok()) return Error("edges batch: " + c.message());
    cols.push_back(std::move(c).value());
  }
  auto batch = make_record_batch(std::move(schema), std::move(cols), n);
  if (!batch.ok()) return Error("edges batch: " + batch.message());
  return batch;
}

}  // namespace ov::query::sql
