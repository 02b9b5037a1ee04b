#include "ov/sqltables/records.hpp"

#include "ov/codec/engine.hpp"

namespace ov::sqltables {

namespace {

namespace c = ov::codec;

// A row is a list of cells with no record around it.
const c::TypeDesc& row_type() {
  static const c::TypeDesc t{.kind = c::Kind::List,
                             .size = sizeof(std::vector<Cell>),
                             .inner = {&c::type_of<Cell>(), nullptr, nullptr},
                             .list = &c::kListOps<Cell>};
  return t;
}

Result<std::string> encode_as(const c::TypeDesc& t, const void* v) {
  c::Writer w;
  c::encode(w, t, v, /*named=*/true);
  if (!w.ok()) return w.status().error();
  const c::Bytes& b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

template <class T>
Result<T> decode_as(const c::TypeDesc& t, std::string_view bytes) {
  c::Reader r(bytes, c::kDefaultDepth);
  T v{};
  if (auto s = c::decode(r, t, &v); !s) return s.error();
  return v;
}

}  // namespace

Result<std::string> encode_table_schema(const TableSchema& s) { return encode_as(c::type_of<TableSchema>(), &s); }
Result<TableSchema> decode_table_schema(std::string_view b) {
  return decode_as<TableSchema>(c::type_of<TableSchema>(), b);
}
Result<std::string> encode_row(const Row& row) { return encode_as(row_type(), &row); }
Result<Row> decode_row(std::string_view b) { return decode_as<Row>(row_type(), b); }
Result<std::string> encode_stored_function(const StoredFunction& f) {
  return encode_as(c::type_of<StoredFunction>(), &f);
}
Result<StoredFunction> decode_stored_function(std::string_view b) {
  return decode_as<StoredFunction>(c::type_of<StoredFunction>(), b);
}
Result<std::string> encode_ann_index_plan(const AnnIndexPlan& p) {
  return encode_as(c::type_of<AnnIndexPlan>(), &p);
}
Result<AnnIndexPlan> decode_ann_index_plan(std::string_view b) {
  return decode_as<AnnIndexPlan>(c::type_of<AnnIndexPlan>(), b);
}

Column make_column(std::string name, ColumnType ty, bool nullable) {
  Column col;
  col.name = std::move(name);
  col.ty = std::move(ty);
  col.nullable = nullable;
  return col;
}

}  // namespace ov::sqltables
