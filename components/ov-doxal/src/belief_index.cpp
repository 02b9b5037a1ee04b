#include "ov/doxal/belief_index.hpp"
#include "ov/util/text.hpp"

#include "ov/core/graph_view.hpp"
#include "ov/core/value_codec.hpp"

namespace ov::doxal {
namespace {

using ov::types::Value;

using ov::util::ascii_upper;

std::optional<std::uint64_t> uint_entry(const ov::types::Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

std::optional<std::string> text_entry(const ov::types::Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

}  // namespace

std::string_view relation_kind_name(RelationKind k) {
  switch (k) {
    case RelationKind::Supports: return "Supports";
    case RelationKind::Contradicts: return "Contradicts";
    case RelationKind::Attacks: return "Attacks";
  }
  return "Supports";
}

std::optional<RelationKind> relation_kind(std::string_view text) {
  const std::string u = ascii_upper(text);
  if (u == "SUPPORTS" || u == "SUPPORTS_BELIEF" || u == "HAS_EVIDENCE" || u == "CORROBORATES")
    return RelationKind::Supports;
  if (u == "REFUTES" || u == "CONTRADICTS" || u == "CONTRADICTS_BELIEF") return RelationKind::Contradicts;
  if (u == "ATTACKS" || u == "DEFEATS" || u == "UNDERCUTS") return RelationKind::Attacks;
  return std::nullopt;
}

const std::vector<RelationRef>* BeliefIndex::relations_of(std::string_view id) const {
  auto it = relations.find(std::string(id));
  return it == relations.end() ? nullptr : &it->second;
}

BeliefIndex provenance_from_properties(const ov::core::GraphView& view) {
  BeliefIndex idx;
  const std::size_t n = view.node_properties.size();
  idx.confidence.reserve(n);
  idx.validity.reserve(n);
  idx.provenance.reserve(n);
  idx.access.reserve(n);

  for (const auto& [id, buf] : view.node_properties) {
    std::optional<Value> value;
    if (buf) value = ov::core::decode_value(ov::core::view_of(*buf));
    const ov::types::Object* m = (value && value->is_object()) ? &value->as_object() : nullptr;

    double conf = 1.0;
    if (m) {
      if (auto it = m->find("confidence"); it != m->end()) {
        if (auto x = it->second.number_f64()) conf = *x;
      }
    }
    idx.confidence.emplace(id, conf);

    ProvenanceRecord prov;
    if (m) {
      Validity v{uint_entry(*m, "valid_from"), uint_entry(*m, "valid_until"), uint_entry(*m, "tx_from"),
                 uint_entry(*m, "tx_to")};
      if (v.valid_from || v.valid_until || v.tx_from || v.tx_to) idx.validity.emplace(id, v);

      if (auto it = m->find("evidence_span"); it != m->end()) {
        auto a = anchor_from_property(it->second);
        if (a) prov.evidence_span = std::move(*a);
      }
      prov.occurrence_id = text_entry(*m, "occurrence_id");
      prov.blob_ref = text_entry(*m, "blob_ref");
    }
    idx.provenance.emplace(id, std::move(prov));
  }

  for (const auto& [key, list] : view.edge_properties) {
    for (const auto& buf : list) {
      if (!buf) continue;
      auto m = ov::core::decode_map(*buf);
      if (!m) continue;
      auto rt = text_entry(*m, "relationship_type");
      if (!rt) continue;
      auto kind = relation_kind(*rt);
      if (!kind) continue;
      idx.relations[key.target].push_back(RelationRef{key.source, *kind});
    }
  }

  for (const auto& [id, buf] : view.node_properties) {
    idx.access.emplace(id, buf ? parse_node_access_meta(ov::core::view_of(*buf)) : NodeAccessMeta{});
  }
  return idx;
}

}  // namespace ov::doxal
