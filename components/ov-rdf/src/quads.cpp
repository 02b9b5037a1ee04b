#include "ov/rdf/quads.hpp"

#include <fmt/format.h>

#include "ov/codec/msgpack.hpp"
#include "ov/core/value_codec.hpp"

namespace ov::rdf {
namespace {

namespace key = ov::kvs::key;

constexpr std::string_view kLayoutTable = "rdf_quads.layout";
// Names the key fields and the value form; any change of either is a new text.
constexpr std::string_view kLayout = "key=str(graph),str(subject),str(predicate),u32(index);value=msgpack(json)";

std::string sp_prefix(std::string_view g, std::string_view s, std::string_view p) {
  key::Builder b(g.size() + s.size() + p.size() + 12);
  b.str(g).str(s).str(p);
  return b.take();
}

}  // namespace

ov::Result<QuadStore> QuadStore::open(const std::string& path) {
  OV_ASSIGN_OR_RETURN(auto store, ov::kvs::Store::open(path));
  QuadStore qs;
  {
    OV_ASSIGN_OR_RETURN(auto w, store.begin_write());
    OV_ASSIGN_OR_RETURN(auto existing, w.find_table(kQuadTable));
    OV_ASSIGN_OR_RETURN(auto layout, w.open_table(kLayoutTable));
    OV_ASSIGN_OR_RETURN(auto recorded, w.get(layout, kQuadTable));
    if (existing && (!recorded || *recorded != kLayout))
      return ov::Error(fmt::format("table {} was written under another layout ({}), expected {}", kQuadTable,
                                   recorded ? *recorded : std::string("none recorded"), kLayout));
    OV_ASSIGN_OR_RETURN(qs.table_, w.open_table(kQuadTable));
    if (!recorded) OV_TRY(w.put(layout, kQuadTable, kLayout));
    OV_TRY(w.commit());
  }
  qs.store_ = std::move(store);
  return qs;
}

ov::Status QuadStore::put(std::string_view graph, std::string_view subject, std::string_view predicate,
                          const ov::types::Value& value) {
  OV_ASSIGN_OR_RETURN(auto bytes, ov::core::encode_value(value));
  std::string prefix = sp_prefix(graph, subject, predicate);
  std::string last = key::Builder().tail(prefix).u32(UINT32_MAX).take();
  OV_TRY(ov::kvs::check_key(last));
  OV_ASSIGN_OR_RETURN(auto w, store_.begin_write());
  std::uint32_t index = 0;
  {
    OV_ASSIGN_OR_RETURN(auto c, w.cursor(table_));
    OV_ASSIGN_OR_RETURN(bool found, c.seek_last_at_or_before(last));
    if (found && c.key().size() == prefix.size() + 4 && c.key().substr(0, prefix.size()) == prefix) {
      key::Reader r(c.key().substr(prefix.size()));
      OV_ASSIGN_OR_RETURN(std::uint32_t top, r.u32());
      if (top == UINT32_MAX) return ov::Error("quad store: no index left for this subject and predicate");
      index = top + 1;
    }
  }
  std::string k = key::Builder().tail(prefix).u32(index).take();
  OV_TRY(w.put(table_, k, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return w.commit(ov::kvs::Durability::Immediate);
}

ov::Result<std::uint64_t> QuadStore::clear_graph(std::string_view graph) {
  std::string prefix = key::encode_str(graph);
  std::vector<std::string> keys;
  {
    OV_ASSIGN_OR_RETURN(auto r, store_.begin_read());
    OV_TRY(r.scan(table_, ov::kvs::Range::with_prefix(prefix), [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    }));
  }
  if (keys.empty()) return std::uint64_t{0};
  OV_ASSIGN_OR_RETURN(auto w, store_.begin_write());
  for (const auto& k : keys) OV_TRY(w.del(table_, k));
  OV_TRY(w.commit(ov::kvs::Durability::Immediate));
  return std::uint64_t(keys.size());
}

ov::Result<std::vector<StoredQuad>> QuadStore::scan_graph(std::string_view graph) const {
  std::string prefix = key::encode_str(graph);
  std::vector<StoredQuad> out;
  std::string fault;
  OV_ASSIGN_OR_RETURN(auto r, store_.begin_read());
  OV_TRY(r.scan(table_, ov::kvs::Range::with_prefix(prefix), [&](std::string_view k, std::string_view v) {
    key::Reader kr(k.substr(prefix.size()));
    auto s = kr.str();
    auto p = kr.str();
    if (!s.ok() || !p.ok()) {
      fault = "quad store: malformed key";
      return false;
    }
    ov::codec::Reader vr(v, ov::codec::kDefaultDepth);
    auto val = ov::core::read_value(vr);
    if (!val.ok()) {
      fault = val.message();
      return false;
    }
    out.push_back({std::move(s).value(), std::move(p).value(), std::move(val).value()});
    return true;
  }));
  if (!fault.empty()) return ov::Error(fault);
  return out;
}

}  // namespace ov::rdf
